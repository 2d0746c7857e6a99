// Accounts: lookups, the REGISTER cycle, un-registration and the OPTIONS
// keep-alive towards the registrar.
#include "agent/alias.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <initializer_list>

#include <arpa/inet.h>

#include "agent/agent.h"
#include "agent/callback.h"
#include "agent/message_waiting.h"
#include "calls/sdp.h"
#include "links/vgwmap.h"
#include "calls/line.h"
#include "agent/phone.h"
#include "sipmsg/sipmsg.h"
#include "links/uitrans.h"

namespace {

ktimer *timers_of(alias *a)
{
    return agent_timers(a);
}

contact *next_contact(alias *a, contact *c)
{
    return static_cast<contact *>(klist_next(&a->contacts, c));
}

// The next contact is read from c after the body has run, so a body must not remove or free c.
#define FOR_CONTACTS(a, c) \
    for (contact *c = static_cast<contact *>(klist_first(&(a)->contacts)); c; c = next_contact(a, c))

// When this holds, a successful registration makes alias_register_2xx unregister the accounts that
// follow in the group's list. Multi-server mode rules it out, since there the accounts are
// registered side by side.
bool in_backup_mode()
{
    return (gi_backup_svr || gi_pmode == 2) && !gi_mul_svr;
}

int send_to_line(void *item, void *text)
{
    line_ui_cmd(as<line>(item), static_cast<const char *>(text));
    return 0;
}

// Resetting first makes a new delay replace a pending one. When the timer fires,
// alias_register_timer sends for every contact of the account.
void arm_register_timer(alias *a, int ms)
{
    ktimer_reset(timers_of(a), alias_register_timer, a);
    ktimer_set(timers_of(a), ms, alias_register_timer, a);
}

// A share (per mille) of a registration time in seconds, as a timer
// delay: a registrar may grant more than the timers can count.
int expiry_share_ms(int32_t seconds, int per_mille)
{
    // Seconds times per mille is already milliseconds: 300 s at 500 per mille gives 150000 ms,
    // half the time. The 64-bit product matters for long grants: 5000000 s at 500 would be
    // 2500000000, which is cut to INT32_MAX.
    int64_t ms = int64_t(seconds) * per_mille;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Repeats the REGISTER of one number only, so a challenge to one contact does not make the others
// send again.
void arm_contact_timer(alias *a, contact *c, int ms)
{
    ktimer_reset(timers_of(a), contact_register_timer, c);
    ktimer_set(timers_of(a), ms, contact_register_timer, c);
}

// The longest Min-Expires taken from a 423, in seconds: a day.
constexpr int32_t kMinExpiresMax = 86400;

// 403 answers to REGISTER counted across the phone (PBX login mode)
int g_forbidden_count = 0;

} // namespace

// ---- objects ----

int alias_init(alias *a, group *owner)
{
    // Must come before the object and list are initialised, as it wipes them too. The zeroed
    // pointers let alias_destroy free fields that were never set.
    memset(a, 0, sizeof *a);
    kobject_init(&a->header, "alias", owner, alias_destroy);
    klist_init(&a->contacts, 0, contact_destroy, contact_cmp);
    // The lifetime asked for until a registrar grants or demands another. A value of 0 makes
    // alias_register skip the REGISTER altogether.
    a->real_expires = 300;
    a->subscribe_expires = 3600;
    a->i_call_wait = gi_is_waiting;
    return 0;
}

alias *alias_create(group *owner)
{
    alias *a = static_cast<alias *>(malloc(sizeof(alias)));
    if (!a) {
        vlog("malloc fail: %m");
        exit(-1);
    }
    alias_init(a, owner);
    // Marks the memory as malloc'ed, so that alias_destroy frees it. An account set up in place
    // with alias_init alone lacks the mark and only has its contents released.
    a->header.magic = KOBJ_MAGIC_HEAP;
    return a;
}

int alias_destroy(void *obj)
{
    alias *a = static_cast<alias *>(obj);
    if (!a)
        return -1;
    // The timers hold bare pointers to the account and its contacts. They are reset while the
    // contact list still exists, because a timer firing later would use freed memory.
    ktimer *t = timers_of(a);
    if (t) {
        ktimer_reset(t, alias_register_timer, a);
        ktimer_reset(t, alias_options_timer, a);
        ktimer_reset(t, alias_subscriber_timer, a);
        FOR_CONTACTS(a, c)
            ktimer_reset(t, contact_register_timer, c);
    }
    klist_destroy(&a->contacts);
    sdp_context_destroy(a->codecs);
    free(a->s_server);
    free(a->s_proxy);
    free(a->s_home_domain);
    free(a->s_forward_number);
    free(a->s_outbound_proxy);
    free(a->sub_tag);
    free(a->sub_from_tag);
    free(a->sub_nonce);
    if (a->header.magic == KOBJ_MAGIC_HEAP)
        free(a);
    return 0;
}

// ---- lookups ----

int alias_cmp(const void *item, const void *key)
{
    // An account matches when one of its contacts matches the key, so the key is whatever
    // contact_cmp accepts, such as a user name.
    alias *a = as<alias>(item);
    return klist_search_ex(&a->contacts, key, contact_cmp) ? 0 : 1;
}

int alias_search_by_dial_digits(const void *item, const void *key)
{
    return alias_cmp(item, key);
}

// Succeeds only for an account that owns the number and has both a forward type and a forward
// number set. A type without a target counts as no forwarding.
int alias_forward_cmp(const void *item, const void *key)
{
    alias *a = as<alias>(item);
    if (alias_cmp(item, key) != 0)
        return 1;
    return a->i_forward_type != 0 && !agent_empty(a->s_forward_number) ? 0 : 1;
}

int alias_id_cmp(const void *item, const void *key)
{
    return as<alias>(item)->i_id == *as<int32_t>(key) ? 0 : 1;
}

int alias_transaction_cmp(const void *item, const void *key)
{
    alias *a = as<alias>(item);
    return klist_search_ex(&a->contacts, key, contact_transaction_cmp) ? 0 : 1;
}

int alias_inv_transaction_cmp(const void *item, const void *key)
{
    return as<alias>(item)->inv_trans == key ? 0 : 1;
}

int alias_subtrans_cmp(const void *item, const void *key)
{
    return as<alias>(item)->sub_trans == key ? 0 : 1;
}

int alias_bye_transaction_cmp(const void *item, const void *key)
{
    return as<alias>(item)->bye_trans == key ? 0 : 1;
}

// A klist_do callback: it adds to the caller's counter, which must be set to 0 beforehand.
int alias_registered_count(void *item, void *counter)
{
    if (as<alias>(item)->i_state == ALIAS_REGISTERED)
        ++*static_cast<int *>(counter);
    return 0;
}

contact *alias_get_contact_by_id(alias *a, int32_t id)
{
    return static_cast<contact *>(klist_search_ex(&a->contacts, &id, contact_id_cmp));
}

// The result points into the message and must not be freed or used after the message is gone. It
// is null without a message, a From header or a URL.
char *get_username_from_msg(osip_message_t *msg)
{
    osip_from_t *from = msg ? osip_message_get_from(msg) : nullptr;
    return from && from->url ? from->url->username : nullptr;
}

// Finds the contact by the user name in From. In gi_cid_fw_mode a name that matches no contact
// falls back to the account's current contact, which may itself be null, so callers check the
// result.
contact *get_contact_from_msg(osip_message_t *msg, alias *a)
{
    const char *user = get_username_from_msg(msg);
    contact *c = user ? static_cast<contact *>(klist_search_ex(&a->contacts, const_cast<char *>(user), contact_cmp))
                      : nullptr;
    if (!c && gi_cid_fw_mode)
        c = a->cur_contact;
    return c;
}

// ---- UI texts and line events ----

int alias_ui_index(alias *a, contact *c)
{
    // With several numbers per account each contact has its own UI index, starting from its id
    // plus 2: id 0 is shown as 2, as in "SVRD2". Otherwise the account's id is used.
    if (gi_mul_num && c)
        return c->id + 2;
    return a->i_id;
}

void alias_send_ui(alias *a, const char *text)
{
    group *g = agent_group(a);
    if (g)
        klist_do(&g->lines, const_cast<char *>(text), send_to_line);
}

// Hands the event to each line of the group by address. The address is that of a local, so
// line_change_state must not keep it.
void alias_post_event(alias *a, int event)
{
    group *g = agent_group(a);
    if (g)
        klist_do(&g->lines, &event, line_change_state);
}

// ---- registration ----

int alias_register(void *item, void *)
{
    alias *a = as<alias>(item);
    // A lifetime of 0 means that no REGISTER is sent: the account counts as registered at once,
    // and the UI and lines are told here because no answer will arrive to do it.
    if (a->real_expires == 0) {
        a->i_state = ALIAS_REGISTERED;
        if (gi_mul_svr) {
            alias_send_ui(a, strf("SVRD%d", a->i_id).c_str());
        } else if (gi_mul_num) {
            FOR_CONTACTS(a, c)
                alias_send_ui(a, strf("SVRD%d", c->id + 2).c_str());
        }
        if (gi_mul_svr || gi_mul_num)
            alias_post_event(a, lne_connect);
        return 0;
    }
    // Tells the UI before the flag below is set, so repeated calls during the same attempt do not
    // announce it again.
    if (gi_mul_svr && a->i_registering == 0)
        alias_send_ui(a, strf("RSIP%d", a->i_id).c_str());
    a->i_registering = 1;
    a->register_expires = a->real_expires;
    // The delay of 0 leaves the sending to the timer callback instead of doing it inside this
    // call.
    arm_register_timer(a, 0);
    return 0;
}

// The state set here is what makes alias_register_2xx read the next 200 as a logout and not as a
// new registration. Like a registration, the request itself goes out from the timer.
int alias_unregister(void *item, void *)
{
    alias *a = as<alias>(item);
    a->i_state = ALIAS_UNREGISTERING;
    a->register_expires = 0;
    arm_register_timer(a, 0);
    return 0;
}

// Sends one REGISTER per contact. The UI is told about a number only when its flag was still 0, so
// refreshes stay silent.
int alias_register_timer(void *item)
{
    alias *a = as<alias>(item);
    FOR_CONTACTS(a, c) {
        if (gi_mul_num && c->i_registering == 0)
            alias_send_ui(a, strf("RSIP%d", c->id + 2).c_str());
        c->i_registering = 1;
        alias_register_send(a, nullptr, c);
    }
    return 0;
}

// The timer carries only the contact, so the account is found through the object tree. Without one
// nothing is sent.
int contact_register_timer(void *item)
{
    contact *c = as<contact>(item);
    alias *a = reinterpret_cast<alias *>(obj_find_parent(&c->header, "alias"));
    c->i_registering = 1;
    if (a)
        alias_register_send(a, nullptr, c);
    return 0;
}

// Builds the REGISTER, adds answers to the challenges kept by alias_register_4xx, and queues it on
// a new transaction. The order matters: every header must be in place before
// agent_transaction_start takes the message over. Returns -1 when nothing was queued.
int alias_register_send(alias *a, const char *registrar, contact *c)
{
    phone *ph = phone_of(a);
    if (!ph)
        return -1;
    // The Call-ID is made once and then kept for the contact's lifetime. The copy is needed
    // because osip_free releases the stack's string, while the contact's field is managed with
    // malloc and free.
    if (!c->call_id) {
        char *id = osip_call_id_new_random();
        agent_set_text(&c->call_id, id);
        osip_free(id);
    }
    osip_message_t *msg = nullptr;
    if (build_register_msg(&msg, a, registrar, c->number, c->from) != 0) {
        vlog("build registration message error!");
        return -1;
    }
    // This From was saved from a challenge and serves one request only. It is dropped after the
    // build has used it, so the next attempt does not repeat it. A failed build leaves it in
    // place.
    osip_from_free(c->from);
    c->from = nullptr;

    // Fresh credentials for every request: a new cnonce and the next nonce
    // count, never a replay of the last ones. Each challenge kept gets its
    // own answer.
    bool credentials = false;
    const char *failure = nullptr;
    if (c->sip_www_authen) {
        if (add_www_auth(msg, a, nullptr, c, c->sip_www_authen) != 0)
            failure = "add www authorization error!";
        credentials = true;
    }
    if (!failure && c->sip_proxy_authen) {
        if (add_proxy_auth(msg, a, nullptr, c, c->sip_proxy_authen) != 0)
            failure = "add proxy authorization error!";
        credentials = true;
    }
    if (failure) {
        vlog("%s", failure);
        // No transaction owns the message yet, so it is freed here. Further down,
        // agent_transaction_start frees it on failure and a second free would be wrong.
        osip_message_free(msg);
        // A challenge that cannot be answered is not tried again at once:
        // the next attempt starts without it, paced as a failed one.
        contact_clear_auth(c);
        alias_register_failed(a, c, 0);
        return -1;
    }
    // In SIP, Contact "*" with Expires 0 removes all bindings of the address. The first request
    // asks for that; once credentials go along, the real contact and lifetime are sent instead.
    // The option stays on until alias_register_2xx sees a registration succeed.
    if (gi_reg_send_star) {
        if (credentials) {
            osip_message_set_contact(msg, strf("<sip:%s@%s>", c->number ? c->number : "",
                                               ph->public_addr ? ph->public_addr : "").c_str());
            osip_message_set_expires(msg, strf("%d", a->real_expires).c_str());
        } else {
            osip_message_set_contact(msg, "*");
            osip_message_set_expires(msg, "0");
        }
    }
    osip_transaction_t *tr = agent_transaction_start(ph, NICT, msg);
    if (!tr) {
        vlog("transaction init error!");
        return -1;
    }
    // In mode 0 a challenge is answered once and then forgotten, so the next REGISTER starts
    // without credentials. Other modes keep it and answer it again in later requests.
    if (gi_auth_mode == 0)
        contact_clear_auth(c);
    // Links the transaction to the contact, so that an answer can be traced back to its account
    // and number through contact_transaction_cmp.
    c->reg_trans = tr;
    return 0;
}

// ---- answers to REGISTER ----

static bool parse_expiry(const char *text, int32_t *seconds)
{
    // Accepts decimal digits with blanks or tabs around them: " 3600 " gives 3600, while an empty
    // text, "-1" or "3600s" is refused. On failure *seconds is left unchanged.
    if (!text)
        return false;
    while (*text == ' ' || *text == '\t')
        ++text;
    uint64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The check after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot wrap however long the text is. 4294967295 still passes and is then
        // cut to INT32_MAX; 4294967296 is refused.
        value = value * 10 + uint64_t(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    if (p == text)
        return false;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p)
        return false;
    *seconds = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return true;
}

// Takes the Expires header first and then the expires parameter of a Contact. Returns -1 when
// neither gives a usable number, which callers must keep apart from a granted 0.
int get_expires_in_response(phone *ph, osip_message_t *answer, int requested)
{
    int32_t result = -1;
    osip_header_t *h = nullptr;
    // An expiry that is not a decimal number in range counts as not given.
    if (osip_message_get_expires(answer, 0, &h) < 0 || !h || !parse_expiry(h->hvalue, &result)) {
        result = -1;
        // An answer may list several bindings. The phone's own is recognised by port alone: a
        // public address ending in ":5062" looks for port "5062", and a missing port on either
        // side counts as "5060".
        const char *colon = ph->public_addr ? strchr(ph->public_addr, ':') : nullptr;
        std::string own_port = colon ? colon + 1 : "5060";
        int n = osip_list_size(&answer->contacts);
        for (int i = 0; i < n; i++) {
            osip_contact_t *ct = static_cast<osip_contact_t *>(osip_list_get(&answer->contacts, i));
            if (!ct->url)
                continue;
            std::string port = ct->url->port ? ct->url->port : "5060";
            if (port != own_port)
                continue;
            osip_generic_param_t *p = nullptr;
            if (osip_contact_param_get_byname(ct, const_cast<char *>("expires"), &p) >= 0 && p &&
                !parse_expiry(p->gvalue, &result))
                result = -1;
            break;
        }
    }
    // In this mode a registrar cannot lengthen the lifetime: 7200 granted for 3600 requested is
    // taken as 3600. Shorter grants and -1 pass unchanged.
    if (result >= 0 && gi_exp_mode && result > requested)
        result = requested;
    return result;
}

void set_tz()
{
    // The time zone is a setting of the whole process, so it is set on the first call only and
    // later calls return at once.
    static bool done = false;
    if (done)
        return;
    done = true;
    setenv("TZ", "GMT+0", 1);
    tzset();
}

// Fills the account's own codec set when that option is on, and reports success without doing
// anything when it is off. If no device information can be built, the existing codecs stay as they
// are.
int alias_media_init(alias *a)
{
    if (!gi_alias_codec)
        return 0;
    device_info *dev = build_vgw_info(a->i_id, "audio");
    if (!dev)
        return -1;
    // The context is created once and refilled on later calls. The device record is only a source
    // for the fill and is destroyed straight after it.
    if (!a->codecs)
        a->codecs = sdp_context_create();
    sdp_context_fill(a->codecs, &dev, 1);
    device_info_destroy(dev);
    return 0;
}

// Handles a 200 to a REGISTER. The account's state decides whether it confirms a logout or a
// registration; a registration then stores the granted time, arms the refresh and informs lines
// and UI. Other 2xx codes are ignored.
void alias_register_2xx(osip_transaction_t *tr, osip_message_t *answer)
{
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    if (!ph || osip_message_get_status_code(answer) != 200)
        return;
    if (gi_update_system_time)
        agent_update_systime(ph, answer);
    alias *a = phone_search_alias_by_transaction(ph, tr);
    if (!a) {
        vlog("crtical error: alias not found!");
        return;
    }
    contact *c = get_contact_from_msg(answer, a);
    // The user name in From may match no contact. The transaction that alias_register_send stored
    // then identifies the number.
    if (!c)
        c = static_cast<contact *>(klist_search_ex(&a->contacts, tr, contact_transaction_cmp));
    if (a->i_state == ALIAS_UNREGISTERING) {
        a->i_state = ALIAS_UNREGISTERED;
        // A register timer still pending would send another REGISTER after the logout has been
        // confirmed.
        ktimer_reset(timers_of(a), alias_register_timer, a);
        if (c) {
            c->reg_trans = nullptr;
            c->retries = 0;
        }
    } else {
        // The result can be -1 for no expiry given. That passes the zero check below and still
        // counts as success, but leaves the lifetimes as they were.
        int granted = get_expires_in_response(ph, answer, a->real_expires);
        if (granted == 0 && a->register_expires > 0) {
            // Nothing was granted: the attempt failed. The transaction ends
            // on its own and the number tries again after the pause of a
            // refused REGISTER.
            vlog("registrar granted 0 s for %d s: registration failed", a->register_expires);
            return;
        }
        a->i_state = ALIAS_REGISTERED;
        a->expiry_retries = 0;
        if (granted >= 0 && granted >= a->min_expires) {
            a->real_expires = granted;
            a->register_expires = granted;
        }
        vlog("register_expires=%d real_expires=%d", a->register_expires, a->real_expires);
        // The refresh comes well before the expiry, normally at half the time: 3600 s gives
        // 1800000 ms. In gi_exp_mode lifetimes of 300 s or more use 30 percent, so 3600 s gives
        // 1080000 ms.
        int share = gi_exp_mode && a->real_expires > 299 ? 300 : 500;
        arm_register_timer(a, expiry_share_ms(a->real_expires, share));
        phone_trans_finish(ph, tr);
        // One account is enough in this mode. Those after this one in the list lose their pending
        // timer and are unregistered, unless they already are or are on the way, which would only
        // send needless requests.
        if (in_backup_mode()) {
            group *g = agent_group(a);
            for (alias *b = static_cast<alias *>(klist_next(&g->aliases, a)); b;
                 b = static_cast<alias *>(klist_next(&g->aliases, b))) {
                ktimer_reset(timers_of(b), alias_register_timer, b);
                if (b->i_state != ALIAS_UNREGISTERED && b->i_state != ALIAS_UNREGISTERING)
                    alias_unregister(b, nullptr);
            }
        }
        // Success ends the run of challenges, so the next 401 or 407 is again answered without
        // delay.
        if (c) {
            c->reg_trans = nullptr;
            c->retries = 0;
        }
        alias_post_event(a, lne_connect);
        // The bindings have been replaced by now, so later refreshes must not send the "*" form
        // again.
        gi_reg_send_star = 0;
    }
    group *g = agent_group(a);
    // Only an account found in its group's list reports to the UI from here on.
    if (!g || !klist_search_ex(&g->aliases, a, agent_same_object))
        return;
    std::string text = a->i_state == ALIAS_UNREGISTERED ? std::string("logout")
                                                        : strf("SVRD%d", alias_ui_index(a, c));
    // A value of 0 sends the short text built above, 2 sends the full login state, and any other
    // value sends nothing.
    if (gi_old_ui == 0)
        alias_send_ui(a, text.c_str());
    else if (gi_old_ui == 2)
        alias_send_ui(a, build_register_state("LOGIN").c_str());
}

// The delay before the request is sent again after the `*retries`-th
// answer in a row asking for another try: at once the first time, then 4 s,
// then after four the retry interval.
static int paced_retry_ms(int32_t *retries)
{
    // The counter is raised before the second test. Starting from 0, the delays are 0, then 4000
    // ms four times, and from the sixth call on the configured interval. Callers keep separate
    // counters for challenges and for 423 answers, and success clears them.
    if ((*retries)++ == 0)
        return 0;
    int delay = *retries > 5 ? gi_register_retry_interval * 1000 : 4000;
    vlog("re-register expire is %d", delay);
    return delay;
}

// Sorts the refusals of a REGISTER: 401 and 407 store the challenge and try again, 403 counts
// towards a new login, 423 lengthens the lifetime and 409 follows an option. Other codes only drop
// stored credentials.
void alias_register_4xx(osip_transaction_t *tr, osip_message_t *answer)
{
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    alias *a = ph ? phone_search_alias_by_transaction(ph, tr) : nullptr;
    if (!a)
        return;
    int status = osip_message_get_status_code(answer);
    group *g = agent_group(a);
    if (status == 401 || status == 407) {
        contact *c = get_contact_from_msg(answer, a);
        if (!c)
            return;
        // Without a login there is nothing to answer the challenge with. The first line is asked
        // to obtain one, and the REGISTER is repeated after 120 s instead of at once.
        if ((gi_pmode == 2 || gi_login_logout) && agent_empty(c->s_login)) {
            line *first = static_cast<line *>(klist_first(&g->lines));
            if (first)
                line_post_event(first, lne_auth);
            arm_register_timer(a, 120000);
            phone_trans_finish(ph, tr);
            return;
        }
        // Old challenges go before new ones are cloned into the same fields. Otherwise the old
        // copies would leak, and one that this answer did not renew would be answered again.
        contact_clear_auth(c);
        osip_www_authenticate_t *wa = nullptr;
        osip_proxy_authenticate_t *pa = nullptr;
        bool kept = false;
        // Both challenges of an answer are kept: each gets its own header.
        if (osip_message_get_www_authenticate(answer, 0, &wa) >= 0 && wa) {
            if (osip_www_authenticate_clone(wa, &c->sip_www_authen) == 0) {
                if (!c->sip_www_authen->realm)
                    c->sip_www_authen->realm = osip_strdup("");
                kept = true;
            } else {
                vlog("www authen is null");
            }
        }
        if (osip_message_get_proxy_authenticate(answer, 0, &pa) >= 0 && pa &&
            osip_proxy_authenticate_clone(pa, &c->sip_proxy_authen) == 0)
            kept = true;
        // The From header of the answer is kept for the next REGISTER, where alias_register_send
        // uses it once and frees it.
        osip_from_free(c->from);
        c->from = nullptr;
        osip_from_clone(answer->from, &c->from);
        // The first challenge is answered with a delay of 0. If the credentials keep being
        // refused, the growing counter slows the attempts down.
        arm_contact_timer(a, c, paced_retry_ms(&c->retries));
        phone_trans_finish(ph, tr);
        if (kept)
            c->reg_trans = nullptr;
        return;
    }
    // Refusals matter here only in the login modes; elsewhere a 403 is left to the end of the
    // transaction.
    if (status == 403) {
        if (gi_pmode != 2 && !gi_login_logout)
            return;
        contact *c = get_contact_from_msg(answer, a);
        if (!c)
            return;
        // The old value is compared, so the first three refusals (0, 1, 2) only count and the
        // fourth (3) notifies the first line and starts over. The counter is shared by all
        // accounts. A contact that was challenged before gets lne_reauth, another lne_errid.
        if (g_forbidden_count++ > 2) {
            g_forbidden_count = 0;
            line *first = static_cast<line *>(klist_first(&g->lines));
            if (first)
                line_post_event(first, c->retries ? lne_reauth : lne_errid);
        }
        return;
    }
    if (status == 423) {
        osip_header_t *h = nullptr;
        // The wanted minimum is read from Min-Expires, or from Expires when that header is absent.
        // With neither, the lifetimes stay unchanged.
        if (osip_message_header_get_byname(answer, "min-expires", 0, &h) < 0 || !h)
            osip_message_get_expires(answer, 0, &h);
        int32_t v = 0;
        if (!h || !h->hvalue)
            return;
        // Only a longer time, up to a day, is tried again at once; any other
        // answer ends the attempt (the transaction's end paces the retry).
        if (!parse_expiry(h->hvalue, &v) || v <= a->register_expires || v > kMinExpiresMax) {
            vlog("min-expires=%s refused for a request of %d s", h->hvalue, a->register_expires);
            return;
        }
        // All three move together: after a request for 300 s and a minimum of 1800, the next
        // request asks for 1800. min_expires remains as the floor that alias_register_2xx holds
        // later grants against.
        a->real_expires = a->register_expires = a->min_expires = v;
        vlog("min-expires=%d", v);
        // A registrar that asks for more each time is not followed at once.
        arm_register_timer(a, paced_retry_ms(&a->expiry_retries));
        return;
    }
    if (status == 409) {
        // With the option on, a 409 is treated like a success for timing: at 300 s the next
        // REGISTER follows after 150000 ms. Otherwise the UI is told that the account is logged
        // out.
        if (gi_ignore_reg_409)
            arm_register_timer(a, expiry_share_ms(a->real_expires, 500));
        else
            alias_send_ui(a, "LOGOUT");
        return;
    }
    // The stored challenges are dropped, so the next attempt goes out without credentials and can
    // be challenged afresh.
    contact *c = get_contact_from_msg(answer, a);
    if (c)
        contact_clear_auth(c);
}

// ---- the accounts' servers ----

namespace {

// A place a message came from or went to: the host as written, its port,
// and its IPv4 address when known (dotted, or in the resolver's cache).
struct hop {
    std::string host;
    int port;
    in_addr_t ip;
};

// Dotted text is converted directly; a name is looked up in the application's resolver. The
// address is in network byte order, and 0 means unknown, which callers must not treat as a match.
in_addr_t known_address(phone *ph, const std::string &host)
{
    in_addr ip{};
    if (inet_pton(AF_INET, host.c_str(), &ip) == 1)
        return ip.s_addr;
    app *owner = agent_app(ph);
    return owner ? resolver_lookup(&owner->resolver, host.c_str()) : 0;
}

// The host of "host[:port]", and its port (5060 when absent).
std::string split_host(const char *text, int *port)
{
    const char *colon = strchr(text, ':');
    *port = colon ? atoi(colon + 1) : 5060;
    return colon ? std::string(text, size_t(colon - text)) : std::string(text);
}

// Whether "host[:port]" names `h`: the same port, and the same host name
// or the same known address.
bool names_hop(phone *ph, const char *text, const hop &h)
{
    if (agent_empty(text))
        return false;
    int port = 0;
    std::string host = split_host(text, &port);
    if (port != h.port)
        return false;
    if (strcasecmp(host.c_str(), h.host.c_str()) == 0)
        return true;
    // The test for a nonzero address is needed because two unresolved hosts would otherwise both
    // be 0 and seem equal.
    in_addr_t ip = known_address(ph, host);
    return ip && ip == h.ip;
}

bool is_phone_server(phone *ph, const hop &h)
{
    // A hop's port is in host byte order and the socket address's in network order, hence ntohs. A
    // hop with unknown address never matches.
    return h.ip && ph->server_addr.sin_addr.s_addr == h.ip && ntohs(ph->server_addr.sin_port) == h.port;
}

bool names_account_server(phone *ph, alias *a, const hop &h)
{
    // Servers that are not set are passed on as they are, since names_hop answers false for a null
    // or empty text.
    for (const char *server : {a->s_server, a->s_proxy, a->s_outbound_proxy})
        if (names_hop(ph, server, h))
            return true;
    return false;
}

// The host is the dotted form of the address, so a server configured as a number matches by text,
// and one configured by name matches through its known address.
hop hop_of(const sockaddr_in &from)
{
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    return {dotted, ntohs(from.sin_port), from.sin_addr.s_addr};
}

// The phone's server, or a server, proxy or outbound proxy of `a` (of any
// account when `a` is none).
bool is_own_server(phone *ph, alias *a, const hop &h)
{
    if (is_phone_server(ph, h))
        return true;
    // With an account given, the servers of other accounts do not count. Without one, every
    // account of every group is tried until one matches.
    if (a)
        return names_account_server(ph, a, h);
    for (group *g = static_cast<group *>(klist_first(&ph->groups)); g;
         g = static_cast<group *>(klist_next(&ph->groups, g)))
        for (alias *each = static_cast<alias *>(klist_first(&g->aliases)); each;
             each = static_cast<alias *>(klist_next(&g->aliases, each)))
            if (names_account_server(ph, each, h))
                return true;
    return false;
}

} // namespace

// Judges the source of a received packet, where the account is not known yet, so all accounts are
// searched. Anything but an IPv4 source gives 0.
int alias_trusted_source(phone *ph, const sockaddr_in *from)
{
    if (!ph || !from || from->sin_family != AF_INET)
        return 0;
    return is_own_server(ph, nullptr, hop_of(*from)) ? 1 : 0;
}

// Judges where a request of this account was sent, not where a packet came from. A destination
// that cannot be determined gives 0.
int alias_first_hop_trusted(phone *ph, alias *a, osip_message_t *sent)
{
    if (!ph || !a || !sent)
        return 0;
    char *host = nullptr;
    int port = 5060;
    if (sipmsg_get_destination(sent, &host, &port) != 0 || agent_empty(host))
        return 0;
    // The address may be 0 here when the host has not been resolved. The comparison then rests on
    // host name and port.
    hop h{host, port, known_address(ph, host)};
    return is_own_server(ph, a, h) ? 1 : 0;
}

namespace {

// The servers are tried in the order given, and both address and port must fit. The phone is
// needed to look up their names.
int names_one_of(alias *a, const sockaddr_in *from, std::initializer_list<const char *> servers)
{
    phone *ph = phone_of(a);
    if (!ph || !from || from->sin_family != AF_INET)
        return 0;
    for (const char *server : servers)
        if (names_hop(ph, server, hop_of(*from)))
            return 1;
    return 0;
}

} // namespace

int alias_is_source(alias *a, const sockaddr_in *from)
{
    return names_one_of(a, from, {a->s_server, a->s_proxy, a->s_outbound_proxy});
}

// Leaves out s_server, so a packet that comes straight from the registrar does not count unless
// the registrar is also set as a proxy.
int alias_proxy_is_source(alias *a, const sockaddr_in *from)
{
    return names_one_of(a, from, {a->s_proxy, a->s_outbound_proxy});
}

int alias_takes_calls_from(alias *a, const sockaddr_in *from)
{
    phone *ph = phone_of(a);
    if (!ph || agent_empty(a->s_server))
        return 1;  // no server: calls come straight from their callers
    if (!from || from->sin_family != AF_INET)
        return 0;
    if (ph->server_addr.sin_addr.s_addr == from->sin_addr.s_addr)
        return 1;
    // The port is split off only to get at the bare host; its value is not used.
    for (const char *server : {a->s_server, a->s_proxy, a->s_outbound_proxy}) {
        int port = 0;
        if (!agent_empty(server) && known_address(ph, split_host(server, &port)) == from->sin_addr.s_addr)
            return 1;
    }
    return 0;
}

// ---- OPTIONS keep-alive ----

int alias_options_send(alias *a, contact *c)
{
    phone *ph = phone_of(a);
    osip_message_t *msg = nullptr;
    if (!ph || build_options_msg(&msg, a, c) != 0) {
        vlog("build registration message error!");
        return -1;
    }
    if (!agent_transaction_start(ph, NICT, msg)) {
        vlog("transaction init error!");
        return -1;
    }
    return 0;
}

// Arms itself again on every run: 90 s after a round of OPTIONS, or 5 s while the account is not
// registered, so the keep-alive starts soon after registration succeeds. The cycle lasts until the
// timer is reset, as alias_destroy does.
int alias_options_timer(void *item)
{
    alias *a = as<alias>(item);
    ktimer_reset(timers_of(a), alias_options_timer, a);
    if (a->i_state == ALIAS_REGISTERED) {
        FOR_CONTACTS(a, c)
            alias_options_send(a, c);
        ktimer_set(timers_of(a), 90000, alias_options_timer, a);
    } else {
        vlog("Alias not registered! state=%d", a->i_state);
        ktimer_set(timers_of(a), 5000, alias_options_timer, a);
    }
    return 0;
}

// ---- option update-systime ----

bool alias_parse_date(const char *text, time_t *out)
{
    if (!text)
        return false;
    struct tm tm = {};
    // The whole text must fit the fixed form, as in "Sun, 06 Nov 1994 08:49:37 GMT". Trailing
    // characters are refused, and *out is written only on success.
    const char *end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0')
        return false;
    // timegm reads the fields as UTC whatever the process's time zone is; mktime would shift the
    // result by the local offset.
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    *out = t;
    return true;
}

// Sets the clock from the Date header, but only after the header has been found, parsed completely
// and the answer's origin confirmed. If one of these steps fails, the clock keeps its time.
void agent_update_systime(phone *ph, osip_message_t *answer)
{
    osip_header_t *date = nullptr;
    if (osip_message_get_date(answer, 0, &date) < 0 || !date || !date->hvalue)
        return;
    time_t t;
    if (!alias_parse_date(date->hvalue, &t)) {
        vlog("update-systime: Date not taken");
        return;
    }
    // The check is given only the phone, not the message, so it must run while the phone's state
    // still belongs to this answer.
    if (!agent_answer_from_server(ph)) {
        vlog("update-systime: answer not from the registrar, clock left alone");
        return;
    }
    agent_set_clock(t);
}
