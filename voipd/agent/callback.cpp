// Send and kill callbacks of the SIP stack, and the answer callbacks of
// non-INVITE client transactions.
#include "agent/callback.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/message_waiting.h"
#include "calls/call.h"
#include "calls/call_request.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/transfer_request.h"
#include "agent/phone.h"
#include "sipmsg/sipmsg.h"
#include "links/uitrans.h"

namespace {

// The comparison is case-sensitive and covers only the length of the prefix. A missing message or
// method counts as no match, so callers may pass a null orig_request.
bool method_is(osip_message_t *msg, const char *prefix)
{
    return msg && msg->sip_method && strncmp(msg->sip_method, prefix, strlen(prefix)) == 0;
}

// Posts the registration failure event to every line of the group.
void post_failure(alias *a)
{
    // lne_registry_fail goes out only when gi_old_ui and gi_omode are both 2; with either one
    // different the lines get lne_disconnect.
    alias_post_event(a, gi_old_ui == 2 && gi_omode == 2 ? lne_registry_fail : lne_disconnect);
}

void register_killed(phone *ph, osip_transaction_t *tr)
{
    alias *a = phone_search_alias_by_transaction(ph, tr);
    if (!a) {
        phone_trans_finish(ph, tr);
        return;
    }
    // The number is looked up before alias_register_failed runs, because that call clears the
    // reg_trans this search compares. A null result is accepted there.
    contact *c = static_cast<contact *>(klist_search_ex(&a->contacts, tr, contact_transaction_cmp));
    alias_register_failed(a, c, tr->last_response ? osip_message_get_status_code(tr->last_response) : 0);
    phone_trans_finish(ph, tr);
}

// Handles the end of an INVITE transaction. The transfer code, the line and the cancelled calls
// are each looked up by the transaction pointer, so one step finding nothing does not stop the
// next.
void invite_killed(phone *ph, osip_transaction_t *tr)
{
    transfer_invite_ended(ph, tr);
    line *l = phone_search_line_by_transaction(ph, tr);
    if (!l) {
        vlog("line not found!");
    } else if (l->current_call && !l->current_call->dialog) {
        // A current call without a dialog ends as a timeout. The registered account is then marked
        // unregistered and registers again at once instead of waiting for its next renewal.
        line_post_event(l, lne_timeout);
        group *g = agent_group(l);
        // Without a server (peer-to-peer) there is nothing to register at.
        alias *a = gi_p2p == 2 ? nullptr : get_registered_alias(g);
        if (a) {
            ktimer *timers = agent_timers(ph);
            a->i_state = ALIAS_UNREGISTERED;
            // Reset comes before set, so a renewal already pending for the account does not fire
            // besides the immediate one.
            ktimer_reset(timers, alias_register_timer, a);
            ktimer_set(timers, 0, alias_register_timer, a);
            alias *next = static_cast<alias *>(klist_next(&g->aliases, a));
            if (next && next->i_state == ALIAS_UNREGISTERED) {
                ktimer_reset(timers, alias_register_timer, next);
                ktimer_set(timers, 0, alias_register_timer, next);
            }
            a->inv_trans = nullptr;
        }
    }
    if (call *c = cancelled_call_by_transaction(tr))
        cancelled_call_ended(ph, c);
    if (phone_search_call_by_inv_trans(ph, tr))
        vlog("remove call's inv trans!");
    else if (phone_search_call_by_reinv_trans(ph, tr))
        vlog("remove call's reinv trans!");
    // This comes last because every search above still needs the transaction pointer.
    phone_trans_finish(ph, tr);
}

void subscribe_killed(phone *ph, osip_transaction_t *tr)
{
    if (alias *a = phone_search_alias_by_sub_trans(ph, tr))
        alias_subscribe_ended(a, tr->last_response ? osip_message_get_status_code(tr->last_response) : 0);
    phone_trans_finish(ph, tr);
}

// With mwi_on off this is false even for a SUBSCRIBE, so the answer callbacks below pass its
// answers over and kill_transaction merely finishes the transaction.
bool subscribing(osip_transaction_t *tr)
{
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    return ph && ph->mwi_on && method_is(tr->orig_request, "SUBSCRIBE");
}

} // namespace

// Chooses the retry by the last status. A final refusal such as 503 retries this number alone
// after 5000 ms; status 0, 401 or 407 concerns the whole account. Reads i_state before overwriting
// it at the end, since an account that was unregistering must report LOGOUT and not be retried.
void alias_register_failed(alias *a, contact *c, int status)
{
    ktimer *timers = agent_timers(a);
    if (c && status && status != 401 && status != 407) {
        ktimer_reset(timers, contact_register_timer, c);
        ktimer_set(timers, 5000, contact_register_timer, c);
    } else if (a->i_state == ALIAS_UNREGISTERING) {
        ktimer_reset(timers, alias_register_timer, a);
        alias_send_ui(a, "LOGOUT");
    } else {
        ktimer_reset(timers, alias_register_timer, a);
        // The interval is in seconds and the timer in milliseconds: 30 becomes 30000.
        ktimer_set(timers, gi_register_retry_interval * 1000, alias_register_timer, a);
        group *g = agent_group(a);
        // Backup mode: the next account in the list takes over if it is unregistered, starting
        // from its full real_expires. The list does not wrap, so the lines hear of the failure
        // only when the last account has failed.
        if ((gi_backup_svr || gi_pmode == 2) && !gi_mul_svr) {
            alias *next = static_cast<alias *>(klist_next(&g->aliases, a));
            if (!next) {
                post_failure(a);
            } else if (next->i_state == ALIAS_UNREGISTERED) {
                next->register_expires = next->real_expires;
                ktimer_reset(timers, alias_register_timer, next);
                ktimer_set(timers, 0, alias_register_timer, next);
            }
        } else {
            // Slots 0 to 3 are reported as RSIP2 to RSIP5; with several servers the account's i_id
            // is used unchanged.
            if (gi_mul_num && c)
                alias_send_ui(a, strf("RSIP%d", c->id + 2).c_str());
            else if (gi_mul_svr)
                alias_send_ui(a, strf("RSIP%d", a->i_id).c_str());
            // The state changes before the count, so this account cannot be counted as registered.
            // The lines hear of the failure only when no account of the group is left.
            a->i_state = ALIAS_UNREGISTERED;
            int registered = 0;
            klist_do(&g->aliases, &registered, alias_registered_count);
            if (registered == 0)
                post_failure(a);
        }
    }
    vlog("%s register timedout", a->s_server ? a->s_server : "");
    if (c) {
        // After this, contact_transaction_cmp no longer matches the number to the ended
        // transaction.
        c->reg_trans = nullptr;
        c->retries = 0;
    }
    a->i_state = ALIAS_UNREGISTERED;
}

// Returns the length, or -1 on failure. The caller frees *text with osip_free in either case.
int cal_message_len(osip_message_t *msg, char **text)
{
    *text = nullptr;
    size_t len = 0;
    if (!msg)
        return -1;
    osip_content_type_t *ct = msg->content_type;
    // The subtype is compared on its first 15 characters without regard to case. Such a body takes
    // the str2 variant, which also returns its length through len.
    bool event_body = ct && ct->type && ct->subtype && strcasecmp(ct->type, "audio") == 0 &&
                      strncasecmp(ct->subtype, "telephone-event", 15) == 0;
    int rc = event_body ? vsip_message_to_str2_route(msg, text, &len, gi_disable_route_field)
                        : vsip_message_to_str_route(msg, text, &len, gi_disable_route_field);
    if (rc != 0 || !*text)
        return -1;
    return static_cast<int>(len);
}

// The length must not be negative, because it is converted to size_t; send_msg ensures this by
// refusing lengths below 1.
int msg_send(app *a, const char *data, int length, const char *host, int port)
{
    return transport_queue(a, data, static_cast<size_t>(length), host, port);
}

int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int)
{
    app *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!a)
        return -1;
    char *dest = host;
    int dest_port = port;
    if (sipmsg_get_destination(msg, &dest, &dest_port) != 0 || !dest) {
        vlog("get destination error!");
        return -1;
    }
    // Must precede cal_message_len: a change made to the message after its text is built would not
    // be sent.
    vsip_before_send(tr);
    char *text = nullptr;
    int len = cal_message_len(msg, &text);
    if (len < 1) {
        osip_free(text);
        return -1;
    }
    vlog_sip(strf("Sending Message to %s:%d:", dest, dest_port).c_str(), text, static_cast<size_t>(len));
    int rc = msg_send(a, text, len, dest, dest_port);
    osip_free(text);
    if (rc != 0)
        return -1;
    // Answers to an INVITE are kept for resending once they have been queued. The INVITE server
    // transaction ends at a 2xx, so the stack does not repeat that one itself. A 180 gets 60000
    // and unanswer_exp - 10000, a 2xx gets 500 and 10000, and a status from 300 up drops the
    // resends. Other provisional answers, such as 183, change nothing.
    if (method_is(tr->orig_request, "INVITE") && MSG_IS_RESPONSE(msg)) {
        int status = osip_message_get_status_code(msg);
        if (status == 180 || (status >= 200 && status <= 299))
            status == 180 ? transport_add_resend(a, msg, dest, dest_port, 60000, unanswer_exp - 10000)
                          : transport_add_resend(a, msg, dest, dest_port, 500, 10000);
        else if (status >= 300)
            transport_drop_resends(a, msg);
    }
    return 0;
}

// Sorts the ended transaction by the method of its original request. Each branch finishes the
// transaction itself, so a new branch must do so too.
void kill_transaction(int, osip_transaction_t *tr)
{
    vlog("transaction killed!state = %d,type = %d,transaction = %p", tr ? static_cast<int>(tr->state) : -1,
         tr ? static_cast<int>(tr->ctx_type) : -1, static_cast<void *>(tr));
    if (!tr || !osip_transaction_get_your_instance(tr)) {
        vlog("your intance is NULL.");
        return;
    }
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    osip_message_t *req = tr->orig_request;
    if (method_is(req, "REGISTER"))
        register_killed(ph, tr);
    else if (method_is(req, "INVITE"))
        invite_killed(ph, tr);
    else if (method_is(req, "SUBSCRIBE") && ph->mwi_on)
        subscribe_killed(ph, tr);
    else
        phone_trans_finish(ph, tr);
}

// Only the links and the challenge counts are cleared; the transactions themselves are not ended
// here.
void clear_alias_reg_trans(alias *a)
{
    for (contact *c = static_cast<contact *>(klist_first(&a->contacts)); c;
         c = static_cast<contact *>(klist_next(&a->contacts, c))) {
        c->reg_trans = nullptr;
        c->retries = 0;
    }
}

void nict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    if (method_is(tr->orig_request, "REGISTER"))
        alias_register_2xx(tr, answer);
    else if (subscribing(tr))
        alias_subscribe_2xx(tr, answer);
    else if (method_is(tr->orig_request, "REFER"))
        transfer_refer_answer(phone_of(osip_transaction_get_your_instance(tr)), tr, answer);
}

// A BYE answer is passed on only from here, and only while the transaction has an instance from
// which the phone can be found.
void nict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    if (method_is(tr->orig_request, "REGISTER"))
        alias_register_4xx(tr, answer);
    else if (subscribing(tr))
        alias_subscribe_4xx(tr, answer);
    else if (method_is(tr->orig_request, "REFER"))
        transfer_refer_answer(phone_of(osip_transaction_get_your_instance(tr)), tr, answer);
    else if (method_is(tr->orig_request, "BYE") && osip_transaction_get_your_instance(tr))
        call_bye_answered(phone_of(osip_transaction_get_your_instance(tr)), tr, answer);
}

void nict_status_err_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    // A REGISTER refused with 5xx or 6xx is retried when its transaction
    // ends (kill_transaction).
    if (method_is(tr->orig_request, "REFER"))
        transfer_refer_answer(phone_of(osip_transaction_get_your_instance(tr)), tr, answer);
}
