// Message waiting: the "message-summary" subscription of each registered
// account, and the NOTIFYs that report the voicemail box.
#include "agent/message_waiting.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "links/uitrans.h"
#include "sipmsg/sipmsg.h"

namespace {

constexpr int kFirstAttemptMs = 2000;
constexpr int kNotRegisteredMs = 5000;
constexpr int kFailureStepMs = 10000;
// From this count on, retries become hourly. The 29th failure still waits 290000 ms, the 30th
// waits 3600000 ms.
constexpr int kMostFailures = 30;
constexpr int kSlowRetryMs = 3600 * 1000;
constexpr int kMostChallenges = 5;

// Keeps one subscription timer per account by resetting before setting. A negative time only
// cancels, which ends the attempts until someone arms the timer again.
void arm(alias *a, int ms)
{
    ktimer *t = agent_timers(a);
    ktimer_reset(t, alias_subscriber_timer, a);
    if (ms >= 0)
        ktimer_set(t, ms, alias_subscriber_timer, a);
}

// Null when the transaction is no longer the account's sub_trans, so late answers to an older
// SUBSCRIBE are ignored.
alias *subscribing_alias(osip_transaction_t *tr)
{
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    return ph ? phone_search_alias_by_sub_trans(ph, tr) : nullptr;
}

// The tag belongs to the message and is valid only as long as the message is.
const char *to_tag_of(osip_message_t *msg)
{
    osip_generic_param_t *tag = nullptr;
    if (!msg || !msg->to || osip_to_get_tag(msg->to, &tag) != 0 || !tag)
        return nullptr;
    return tag->gvalue;
}

// A challenge is answered at most kMostChallenges times in a row, and a
// nonce only once unless the server calls it stale.
bool challenge_answerable(alias *a, osip_message_t *answer)
{
    if (a->sub_challenges >= kMostChallenges) {
        vlog("SUBSCRIBE challenged %d times in a row: not answered", a->sub_challenges);
        return false;
    }
    const char *nonce = nullptr, *stale = nullptr;
    osip_proxy_authenticate_t *pa = nullptr;
    osip_www_authenticate_t *wa = nullptr;
    // The proxy challenge is read first and the server's only if there is none. Just the first
    // header of either kind counts.
    if (osip_message_get_proxy_authenticate(answer, 0, &pa) >= 0 && pa) {
        nonce = osip_proxy_authenticate_get_nonce(pa);
        stale = osip_proxy_authenticate_get_stale(pa);
    } else if (osip_message_get_www_authenticate(answer, 0, &wa) >= 0 && wa) {
        nonce = osip_www_authenticate_get_nonce(wa);
        stale = osip_www_authenticate_get_stale(wa);
    }
    bool is_stale = stale && strcasecmp(stale, "true") == 0;
    // The same nonce again means the credentials themselves were refused, and repeating them would
    // loop. A challenge without a nonce passes this test and is bounded by the count alone.
    if (nonce && a->sub_nonce && strcmp(nonce, a->sub_nonce) == 0 && !is_stale) {
        vlog("SUBSCRIBE credentials refused for the same nonce: not answered again");
        return false;
    }
    agent_set_text(&a->sub_nonce, nonce);
    a->sub_challenges++;
    return true;
}

// The number part of a Call-ID ("number@host").
std::string call_id_number(osip_message_t *msg)
{
    const char *n = msg && msg->call_id ? msg->call_id->number : nullptr;
    return n ? n : "";
}

// Whether the NOTIFY belongs to the account's subscription: its Call-ID and
// the From tag the phone gave the SUBSCRIBE.
bool matches_subscription(alias *a, osip_message_t *notify)
{
    // Only the account's first number is compared. The tag is taken from To because the server
    // sends the NOTIFY: the phone's own From tag of the SUBSCRIBE comes back there.
    contact *num = static_cast<contact *>(klist_first(&a->contacts));
    const char *tag = to_tag_of(notify);
    return num && num->call_id && a->sub_from_tag && tag && strcmp(tag, a->sub_from_tag) == 0 &&
           call_id_number(notify) == num->call_id;
}

bool from_account_server(alias *a)
{
    // The address comes from the transport, not from the NOTIFY, so this check belongs in the
    // handling of that very message.
    app *owner = agent_app(a);
    return owner && alias_is_source(a, reinterpret_cast<const sockaddr_in *>(&owner->transport.from));
}

// The value of a "Name: value" line after the colon and its blanks, or
// none when the line has no colon.
const char *line_value(const std::string &row)
{
    size_t colon = row.find(':');
    if (colon == std::string::npos)
        return nullptr;
    // The result points into row and must not outlive it. For "Voice-Message: 2/8" it is "2/8".
    const char *v = row.c_str() + colon + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    return v;
}

void answer_notify(phone *ph, osip_transaction_t *tr, osip_message_t *notify, int status)
{
    answer_extra x;
    // Declared outside the condition because x.value points into it until call_answer has
    // returned.
    std::string date = http_date(time(nullptr));
    if (status == 200) {
        x.header = "Date";
        x.value = date.c_str();
    }
    call_answer(ph, tr, notify, status, x);
}

} // namespace

int subscribe_retry_ms(int failures)
{
    return failures >= kMostFailures ? kSlowRetryMs : failures * kFailureStepMs;
}

// A repeated call starts the 2000 ms anew instead of adding a second timer.
int alias_subscriber(void *item, void *timers)
{
    alias *a = as<alias>(item);
    ktimer_reset(static_cast<ktimer *>(timers), alias_subscriber_timer, a);
    ktimer_set(static_cast<ktimer *>(timers), kFirstAttemptMs, alias_subscriber_timer, a);
    return 0;
}

int alias_subscriber_timer(void *item)
{
    alias *a = as<alias>(item);
    ktimer_reset(agent_timers(a), alias_subscriber_timer, a);
    // Waiting for the registration does not count as a failure, so subscribe_failures and its
    // growing delay stay untouched.
    if (a->i_state != ALIAS_REGISTERED) {
        vlog("alias %s not registered (state %d): subscribe later", a->s_server ? a->s_server : "", a->i_state);
        arm(a, kNotRegisteredMs);
        return 0;
    }
    osip_message_t *msg = nullptr;
    if (build_subscribe_msg(&msg, a, "message-summary") != 0) {
        vlog("build subscribe message error!");
        return 0;
    }
    // The challenge limit and the remembered nonce apply to one SUBSCRIBE and its repeats; a new
    // one starts afresh.
    a->sub_challenges = 0;
    agent_set_text(&a->sub_nonce, nullptr);
    // The answer callbacks and subscribe_killed find the account through this pointer.
    a->sub_trans = agent_transaction_start(phone_of(a), NICT, msg);
    if (!a->sub_trans)
        vlog("transaction init error!");
    return 0;
}

void alias_subscribe_2xx(osip_transaction_t *tr, osip_message_t *answer)
{
    alias *a = subscribing_alias(tr);
    if (!a || osip_message_get_status_code(answer) != 200)
        return;
    phone *ph = phone_of(a);
    int granted = get_expires_in_response(ph, answer, a->subscribe_expires);
    if (const char *tag = to_tag_of(answer))
        agent_set_text(&a->sub_tag, tag);
    // A grant of 0 s would renew at once, for ever: the asked time stays.
    if (granted > 0)
        a->subscribe_expires = granted;
    a->subscribe_failures = 0;
    a->sub_challenges = 0;
    // Renews at half the granted time: seconds times 500 gives milliseconds, so 3600 s leads to
    // 1800000 ms.
    arm(a, a->subscribe_expires * 500);
    // Once this is cleared, a later kill of the same transaction finds no account and cannot arm
    // the timer a second time.
    a->sub_trans = nullptr;
    phone_trans_finish(ph, tr);
}

void alias_subscribe_4xx(osip_transaction_t *tr, osip_message_t *answer)
{
    alias *a = subscribing_alias(tr);
    if (!a)
        return;
    if (const char *tag = to_tag_of(answer))
        agent_set_text(&a->sub_tag, tag);
    int status = osip_message_get_status_code(answer);
    // challenge_answerable stands last because it stores the nonce and raises the count; it may
    // run only for a real challenge whose request can be repeated. On return sub_trans stays set,
    // so the end of the transaction still finds the account.
    if ((status != 401 && status != 407) || !tr->orig_request || !challenge_answerable(a, answer))
        return;  // left to the end of the transaction
    if (build_subscribe_msg_with_auth(tr->orig_request, answer, a) != 0)
        vlog("build subscribe message with auth error!");
}

// Decides what follows when the transaction ends. 403 and 405 stop the subscription; any other
// status but 200, including 0 for no answer, counts as a failure and lengthens the delay.
void alias_subscribe_ended(alias *a, int status)
{
    if (status == 200) {
        a->subscribe_failures = 0;
        arm(a, a->subscribe_expires * 500);
    } else if (status == 403 || status == 405) {
        a->subscribe_failures = 0;
        arm(a, -1);
    } else {
        a->subscribe_failures = std::min(a->subscribe_failures + 1, kMostFailures);
        int ms = subscribe_retry_ms(a->subscribe_failures);
        vlog("l_timeout=%d", ms);
        arm(a, ms);
    }
    a->sub_trans = nullptr;
}

// Returns -1 when a known line is malformed. An output still at -1 after success means that the
// body did not state it.
int read_message_summary(const char *body, int *waiting, int *count)
{
    *waiting = -1;
    *count = -1;
    if (!body)
        return -1;
    const char *p = body;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    for (const char *lf; (lf = strchr(p, '\n')); p = lf + 1) {
        std::string row(p, size_t(lf - p));
        if (!row.empty() && row.back() == '\r')
            row.pop_back();
        if (strncasecmp(row.c_str(), "Messages-Waiting", 16) == 0) {
            const char *v = line_value(row);
            if (!v)
                return -1;
            *waiting = strncasecmp(v, "yes", 3) == 0 ? 1 : 0;
        } else if (strncasecmp(row.c_str(), "Voice-Message", 13) == 0 ||
                   strncasecmp(row.c_str(), "Voicemail", 9) == 0) {
            const char *v = line_value(row);
            // The slash is required, and atoi stops at it: "2/8 (0/2)" gives 2, the new messages.
            if (!v || !strchr(v, '/'))
                return -1;
            *count = atoi(v);
            // Reading ends at the first count, so a Messages-Waiting line placed after it is not
            // seen.
            break;
        }
    }
    return 0;
}

// A known count outweighs the waiting flag. A count of 3 gives "MWI3" if mwi_on is set and nothing
// otherwise, 0 gives "MWI", and an unknown count gives "MWI1" or "MWI" by the flag. If neither is
// known the text is empty.
std::string mwi_text(int waiting, int count, int mwi_on, int index)
{
    std::string text;
    if (count > 0) {
        if (mwi_on)
            text = strf("MWI%d", count);
    } else if (count == 0 || (count == -1 && waiting == 0)) {
        text = "MWI";
    } else if (count == -1 && waiting == 1) {
        text = "MWI1";
    }
    // An empty text stays empty even with an index, so that the caller can tell there is nothing
    // to send. Index 1 turns "MWI3" into "LINE1 MWI3".
    if (text.empty() || index < 0)
        return text;
    return strf("LINE%d %s", index, text.c_str());
}

void notify_message_summary_received(phone *ph, osip_transaction_t *tr, osip_message_t *notify)
{
    const char *user = notify->req_uri ? notify->req_uri->username : nullptr;
    if (agent_empty(user)) {
        vlog("user name not found!");
        answer_notify(ph, tr, notify, 481);
        return;
    }
    // The first group owning the number is chosen, then searched again for the account, because
    // both are needed below.
    group *g = static_cast<group *>(klist_search_ex(&ph->groups, const_cast<char *>(user), group_search_by_alias));
    alias *a = g ? static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user), alias_cmp)) : nullptr;
    if (!a) {
        vlog("no group match the user name!");
        answer_notify(ph, tr, notify, 481);
        return;
    }
    // Anyone could light the indicator: only the account's own
    // subscription or its servers count.
    if (!matches_subscription(a, notify) && !from_account_server(a)) {
        vlog("message-summary NOTIFY from outside the subscription and the servers: refused");
        answer_notify(ph, tr, notify, 481);
        return;
    }
    // Answered before the body is read, so a missing or malformed body still gets 200 and merely
    // leaves the indicator as it was.
    answer_notify(ph, tr, notify, 200);
    osip_body_t *body = nullptr;
    osip_message_get_body(notify, 0, &body);
    int waiting = -1, count = -1;
    if (!body || !body->body || read_message_summary(body->body, &waiting, &count) != 0)
        return;
    vlog("msg count: %d", count);
    // Only the group's first line carries the indicator.
    line *first = static_cast<line *>(klist_first(&g->lines));
    if (!first || gi_old_ui != 0)
        return;
    // The index counts from 0 while i_id is reduced by one: i_id 1 with three messages gives
    // "LINE0 MWI3". Without several servers -1 leaves the prefix out.
    std::string text = mwi_text(waiting, count, ph->mwi_on, gi_mul_svr ? a->i_id - 1 : -1);
    if (!text.empty())
        line_ui_cmd(first, text.c_str());
}
