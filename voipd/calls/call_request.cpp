// The phone's own call requests: dial text, account choice, DTMF, and the
// calls that were cancelled or redirected.
#include "calls/call_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/line.h"
#include "links/vgwcli.h"
#include "rfc2833/rfc2833.h"
#include "agent/callback.h"
#include "calls/call_sip.h"
#include "calls/media.h"
#include "sipmsg/sipmsg.h"

// Turns dialled text into a number, a target and an account, sends typed keys, and keeps the books
// on redirected and cancelled calls. dial_text_parse yields the id that invite_choose_account uses
// to find the account, the number or both. Two tables outlive single requests: g_redirects holds
// the targets tried per line, and g_cancelled owns hung-up calls until their INVITE ends. A call
// enters g_cancelled in phone_cancel and leaves it through drop, which also destroys it, so
// callers must not use the call after that.
alias *get_alias_by_id(group *g, int id)
{
    return g ? group_get_alias_by_id(g, id + 2) : nullptr;
}

int is_dtmf_string(const char *text)
{
    if (!text)
        return 0;
    for (const char *p = text; *p; p++)
        if (!isdigit(static_cast<unsigned char>(*p)) && *p != '*' && *p != '#' && *p != ' ')
            return 0;
    return 1;
}

namespace {

std::string cut_trailing_blanks(const char *text)
{
    std::string s = text ? text : "";
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

} // namespace

dial_text dial_text_parse(const char *text, bool take_prefix)
{
    dial_text d;
    d.number = cut_trailing_blanks(text);
    // The '_' is looked for before the '#n'. With take_prefix, "_#2 555" gives anonymous, id 1 and
    // "555", while "#2_555" gives id 1 and the number "_555", not anonymous.
    if (!d.number.empty() && d.number[0] == '_') {
        d.anonymous = true;
        d.number.erase(0, 1);
    }
    // More than two characters are required, so "#2" alone stays a number to dial and does not
    // become a prefix with nothing after it.
    if (take_prefix && d.number.size() > 2 && d.number[0] == '#' && d.number[1] >= '1' && d.number[1] <= '9') {
        d.id = d.number[1] - '1';
        d.number.erase(0, 2);
    }
    // Blanks between the prefix and the number are dropped; if find_first_not_of finds no other
    // character, the whole rest goes.
    d.number.erase(0, d.number.find_first_not_of(' ') == std::string::npos ? d.number.size()
                                                                             : d.number.find_first_not_of(' '));
    return d;
}

std::string dial_text_cut(const char *text, bool keep_pound)
{
    std::string s = cut_trailing_blanks(text);
    // The last '#' is treated as the end-of-dialling key: "123#" becomes "123", and "#21#" becomes
    // "#21". A single "#" is kept as it is.
    if (!keep_pound && s.size() > 1) {
        size_t pound = s.rfind('#');
        if (pound != std::string::npos)
            s.erase(pound);
    }
    return s;
}

// A bare "1001" has no scheme and fails the first parse. As "sip:1001" it parses with 1001 as the
// host and no user, so the host moves to the user part and the proxy becomes the host. The caller
// owns the result.
osip_to_t *dial_target(const std::string &number, const char *proxy)
{
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0)
        return nullptr;
    if (osip_to_parse(to, number.c_str()) != 0 || !to->url || !to->url->host) {
        // The failed parse may have filled part of the object, so the second attempt starts with a
        // new one.
        osip_to_free(to);
        to = nullptr;
        vlog("add \"sip:\" (\"%s\")", number.c_str());
        std::string text = "sip:" + number;
        vlog("%s", text.c_str());
        if (osip_to_init(&to) != 0)
            return nullptr;
        if (osip_to_parse(to, text.c_str()) != 0 || !to->url || !to->url->host) {
            osip_to_free(to);
            vlog("contact error!");
            return nullptr;
        }
    }
    osip_uri_t *url = to->url;
    if (agent_empty(url->username)) {
        vlog("no host");
        std::string text = strf("sip:%s@%s", url->host, proxy ? proxy : "");
        vlog("%s", text.c_str());
        osip_to_t *full = nullptr;
        if (osip_to_init(&full) != 0 || osip_to_parse(full, text.c_str()) != 0) {
            osip_to_free(full);
            osip_to_free(to);
            vlog("contact error!");
            return nullptr;
        }
        // The first URI supplied the host for the new text, so it is released only once the full
        // form has parsed.
        osip_to_free(to);
        return full;
    }
    vlog("user = %s", url->username);
    vlog("host = %s", url->host);
    return to;
}

int invite_choose_account(group *g, const dial_text &d, alias **a, contact **num)
{
    *a = nullptr;
    *num = nullptr;
    // With gi_mul_svr on and gi_p2p not 2, the id names the account and there is no fallback: an
    // unregistered one ends in -2. "#3" gives id 2 and so the account whose i_id is 4. Otherwise
    // the id plays no part in choosing the account.
    if (gi_mul_svr && gi_p2p != 2) {
        alias *found = get_alias_by_id(g, d.id);
        if (found && found->i_state == ALIAS_REGISTERED)
            *a = found;
    } else {
        *a = get_registered_alias(g);
    }
    if (*a)
        *num = gi_mul_num && gi_p2p != 2 ? alias_get_contact_by_id(*a, d.id)
                                          : static_cast<contact *>(klist_first(&(*a)->contacts));
    // An account without a usable number counts as no account; both results are set together or
    // both are null.
    if (!*a || !*num) {
        vlog("Alias not found!");
        *a = nullptr;
        *num = nullptr;
        return -2;
    }
    return 0;
}

// ---- DTMF ----

namespace {

int send_info(phone *ph, osip_message_t *msg)
{
    // The message goes to the transaction layer, which frees it on failure, so it is not freed
    // here.
    if (!agent_transaction_start(ph, NICT, msg)) {
        vlog("Error:\n new out going sip message error!");
        return -1;
    }
    return 0;
}

// A mode of 0 on the call means that it has none of its own, and the global type applies.
int call_dtmf_mode(const call *c)
{
    return c && c->dtmf_mode != 0 ? c->dtmf_mode : gi_outband_dtmf_type;
}

} // namespace

int phone_dtmf(phone *ph, line *l)
{
    // The whole text must consist of keys although just the first is sent. The extra blank test is
    // needed because is_dtmf_string accepts blanks.
    if (!l || !l->dtmf_keys || !l->dtmf_keys[0] || !is_dtmf_string(l->dtmf_keys) || l->dtmf_keys[0] == ' ')
        return -1;
    call *c = l->current_call;
    switch (call_dtmf_mode(c)) {
    case 1: {
        if (!c || !l->vgwcli)
            return 0;
        // The event data is the payload type followed by the key as a character: payload type 101
        // and key '5' give the bytes 101 and 53.
        uint8_t data[2] = {static_cast<uint8_t>(c->dtmf_pt), static_cast<uint8_t>(l->dtmf_keys[0])};
        // The key itself is never written to the log.
        vlog("send a key to vgw,payload type=%d", c->dtmf_pt);
        if (l->vgwcli->ops->send_event(l->vgwcli, 6, c->session, static_cast<uint32_t>(c->channel), sizeof data,
                                       data) < 0)
            vlog("send key event to vgw failed");
        return 0;
    }
    case 2:
        return dtmf_with_sip_info(ph, l, nullptr);
    case 3:
        return dtmf_with_sip_info(ph, l, "audio/telephone-event");
    default:
        return 0;
    }
}

int dtmf_with_sip_info(phone *ph, line *l, const char *content_type)
{
    if (!l || !l->dtmf_keys || !l->dtmf_keys[0])
        return -1;
    osip_message_t *msg = nullptr;
    if (build_info_msg(&msg, l, content_type) != 0) {
        vlog("build info msg error!");
        return -1;
    }
    char key = l->dtmf_keys[0];
    // The content type also chooses the body: with one, the binary RFC 2833 event; without one,
    // the text form of dtmf-relay.
    if (content_type) {
        rfc2833_event *ev = rfc2833_create_event(key);
        uint8_t payload[RFC2833_PAYLOAD_SIZE];
        int len = 0;
        // The payload is binary and may hold zero bytes (the key 0 is event 0), so it is set with
        // an explicit size. The checks run in order, and the buffer is filled only when the event
        // exists.
        if (!ev || rfc2833_fill_buffer(ev, payload, &len) < 0 ||
            vsip_message_set_body2(msg, reinterpret_cast<const char *>(payload), RFC2833_PAYLOAD_SIZE) != 0) {
            rfc2833_destroy(ev);
            osip_message_free(msg);
            return -1;
        }
        rfc2833_destroy(ev);
        osip_message_set_content_length(msg, "4");
    } else {
        // For the key '5' the body is "Signal=5" and "Duration=160", each ended by CR LF, 24 bytes
        // in all.
        std::string body = strf("Signal=%c\r\nDuration=160\r\n", key);
        osip_message_set_body(msg, body.c_str(), body.size());
        osip_message_set_content_length(msg, std::to_string(body.size()).c_str());
    }
    // The message carries a key typed in a call: it is not logged.
    vlog("INFO: a key (%s)", content_type ? content_type : "application/dtmf-relay");
    return send_info(ph, msg);
}

// ---- redirects ----

namespace {

struct redirect_state {
    int count = 0;
    std::vector<std::string> tried;
};
// The line's address serves purely as a key and is not followed. An entry stays until
// redirect_start resets it for the next dialled call.
std::map<const line *, redirect_state> g_redirects;

} // namespace

void redirect_start(line *l, const char *target)
{
    redirect_state &r = g_redirects[l];
    r = redirect_state{};
    if (target)
        r.tried.emplace_back(target);
}

bool redirect_allowed(line *l, const char *from, const char *to)
{
    redirect_state &r = g_redirects[l];
    auto tried = [&r](const char *t) { return std::find(r.tried.begin(), r.tried.end(), t) != r.tried.end(); };
    // The source is noted even if the redirect is then refused. After a start with A, A to B is
    // allowed and B back to A is refused, because A is already in the list.
    if (from && !tried(from))
        r.tried.emplace_back(from);
    if (!to || r.count >= CALL_MAX_REDIRECTS || tried(to))
        return false;
    r.count++;
    r.tried.emplace_back(to);
    return true;
}

std::string uri_target_key(const osip_uri_t *uri)
{
    if (!uri || !uri->host)
        return "";
    std::string host = uri->host;
    for (char &ch : host)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // SIP host names ignore case but user names do not, so the user is left as written: 1001 at
    // host PBX without a port gives "1001@pbx:5060".
    return strf("%s@%s:%s", uri->username ? uri->username : "", host.c_str(), uri->port ? uri->port : "5060");
}

// ---- cancelled calls ----

namespace {

// cancel_sent keeps repeated provisional answers from sending a second CANCEL.
struct cancelled {
    call *c;
    bool cancel_sent;
};
std::vector<cancelled> g_cancelled;

// The pointer leads into the vector and is valid only until an entry is added or removed.
cancelled *find_cancelled(const call *c)
{
    for (cancelled &k : g_cancelled)
        if (k.c == c)
            return &k;
    return nullptr;
}

int send_cancel(phone *ph, cancelled &k)
{
    osip_message_t *msg = nullptr;
    if (build_cancel_msg(&msg, ph, k.c) != 0) {
        vlog("build cancel message error!");
        return -1;
    }
    if (!agent_transaction_start(ph, NICT, msg)) {
        vlog("transaction init error!");
        return -1;
    }
    // Set only after the start succeeded, so after a failure the next provisional answer tries
    // again.
    k.cancel_sent = true;
    return 0;
}

// SIP allows a CANCEL only after a provisional answer to the INVITE; before that the entry waits
// for cancelled_call_provisional.
bool had_provisional(const call *c)
{
    osip_transaction_t *tr = c->invite_trans;
    return tr && tr->last_response && MSG_IS_STATUS_1XX(tr->last_response);
}

void drop(call *c)
{
    // The entry is removed before the call is destroyed, so the list never holds a dead call.
    g_cancelled.erase(std::remove_if(g_cancelled.begin(), g_cancelled.end(),
                                     [c](const cancelled &k) { return k.c == c; }),
                      g_cancelled.end());
    call_destroy(c);
}

} // namespace

int phone_cancel(phone *ph, call *c)
{
    if (!c)
        return -1;
    vlog("phone_cancel");
    line *l = reinterpret_cast<line *>(obj_find_parent(&c->header, "line"));
    if (l && l->current_call == c)
        l->current_call = nullptr;
    call_close_media(c);
    // Without an INVITE there is nothing to cancel or wait for, and the call is destroyed at once.
    if (!c->invite_trans) {
        call_destroy(c);
        return 0;
    }
    // The entry is added before the CANCEL is tried; if sending fails, -1 is returned but the call
    // stays listed until its transaction ends.
    g_cancelled.push_back({c, false});
    if (had_provisional(c))
        return send_cancel(ph, g_cancelled.back());
    return 0;
}

call *cancelled_call_by_transaction(osip_transaction_t *tr)
{
    for (cancelled &k : g_cancelled)
        if (k.c->invite_trans == tr)
            return k.c;
    return nullptr;
}

void cancelled_call_provisional(phone *ph, call *c)
{
    cancelled *k = find_cancelled(c);
    if (k && !k->cancel_sent && send_cancel(ph, *k) != 0)
        vlog("cancel not sent");
}

void call_ack_and_bye(phone *ph, call *c, osip_message_t *answer)
{
    // The 2xx may come from another far end than the provisional answer did, so the remote tag is
    // taken from it again. A dialog made just now passes through the update as well.
    if (!c->dialog && osip_dialog_init_as_uac(&c->dialog, answer) != 0)
        c->dialog = nullptr;
    else if (c->dialog)
        sipmsg_dialog_update_tag_as_uac(c->dialog, answer);
    if (!c->dialog)
        return;
    // The ACK goes first, and the BYE is tried even if the ACK could not be sent.
    phone_ack(ph, c, answer);
    if (call_bye(ph, c) != 0)
        vlog("bye not sent");
}

void cancelled_call_answered(phone *ph, call *c, osip_message_t *answer)
{
    if (!find_cancelled(c))
        return;
    call_ack_and_bye(ph, c, answer);
    c->invite_trans = nullptr;
    drop(c);
}

void cancelled_call_ended(phone *, call *c)
{
    if (find_cancelled(c)) {
        c->invite_trans = nullptr;
        drop(c);
    }
}

// Nothing is sent for these calls. drop removes the entry it is given, which is what ends the
// loop.
void cancelled_calls_drop()
{
    while (!g_cancelled.empty())
        drop(g_cancelled.back().c);
}
