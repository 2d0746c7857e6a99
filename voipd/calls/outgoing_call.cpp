// Placing the phone's own call and following its INVITE's answers.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <osipparser2/sdp_message.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_sip.h"
#include "calls/challenge.h"
#include "calls/media.h"
#include "calls/call_request.h"
#include "calls/line.h"
#include "calls/sdp.h"
#include "calls/transfer_request.h"
#include "sipmsg/sipmsg.h"

namespace {

// Passes over a call whose session was never opened or is already closed.
void close_media(phone *ph, call *c)
{
    if (c->session >= 0)
        phone_close_media(ph, c);
}

// The common way out when a call cannot be placed. It frees msg, if given, and destroys the call,
// so neither may be used afterwards. media_open says whether there is a session to close first.
void fail_call(phone *ph, line *l, call *c, osip_message_t *msg, bool media_open)
{
    if (msg)
        osip_message_free(msg);
    if (media_open)
        close_media(ph, c);
    // Unhooked before the call is destroyed, so the line does not point at freed memory. Another
    // call that is current by now is left in place.
    if (l->current_call == c)
        l->current_call = nullptr;
    call_destroy(c);
}

// Tells its two failures apart for the clean-up: -1 when the media did not open, -2 when it did
// but no SDP could be made. call_send_invite turns -2 into fail_call's media_open.
int attach_offer(phone *ph, line *l, call *c, osip_message_t *msg)
{
    // Has to come before the offer, which advertises the address and port of the opened channel.
    if (phone_open_media(ph, c) != 0) {
        vlog("open media error!");
        return -1;
    }
    // Stays with the call after sending, because phone_init_media can settle the codec from it
    // later.
    c->local_sdp = line_create_sdp_with_call(l, c);
    char *text = nullptr;
    if (!c->local_sdp || sdp_message_to_str(c->local_sdp, &text) != 0 || !text) {
        vlog("create local sdp error!");
        osip_free(text);
        return -2;
    }
    // osip copies the body, so the text can be freed at the end.
    osip_message_set_body(msg, text, strlen(text));
    osip_message_set_content_type(msg, "application/sdp");
    osip_message_set_content_length(msg, std::to_string(strlen(text)).c_str());
    osip_free(text);
    return 0;
}

} // namespace

// Builds the INVITE, adds the offer and starts the transaction. On -1 the call has already been
// destroyed and the caller must not touch it; `target` stays the caller's in both cases.
int call_send_invite(phone *ph, line *l, call *c, osip_to_t *target, bool anonymous)
{
    osip_message_t *msg = nullptr;
    if (build_invite_msg(&msg, ph, l, target, nullptr, nullptr, anonymous ? 1 : 0) != 0) {
        vlog("build invite message error!");
        fail_call(ph, l, c, nullptr, false);
        return -1;
    }
    if (int offer = attach_offer(ph, l, c, msg); offer != 0) {
        fail_call(ph, l, c, msg, offer == -2);
        return -1;
    }
    // Copied before the transaction starts, because msg is handed over there. The copy is a
    // convenience: if cloning fails, the INVITE is sent all the same and transfer_invite becomes
    // null.
    osip_message_t *kept = nullptr;
    if (osip_message_clone(msg, &kept) != 0)
        kept = nullptr;
    osip_transaction_t *tr = agent_transaction_start(ph, ICT, msg);
    if (!tr) {
        vlog("transaction init error!");
        if (kept)
            osip_message_free(kept);
        // No message is passed, as msg went to agent_transaction_start; the media is open and has
        // to be closed.
        fail_call(ph, l, c, nullptr, true);
        return -1;
    }
    // The transaction is noted twice: the account's note lets an answer find the account, the
    // call's note lets own_line recognise the call.
    if (c->alias)
        c->alias->inv_trans = tr;
    c->invite_trans = tr;
    if (c->transfer_invite)
        osip_message_free(c->transfer_invite);
    c->transfer_invite = kept;
    return 0;
}

// Returns 0 once the INVITE is under way, -2 when no account fits and -1 for other failures. The
// account and target are settled before a call exists, so those failures have no call to tear
// down. A followed redirect comes through here again.
int phone_invite(phone *ph, line *l, const char *dial)
{
    if (!ph || !l)
        return -1;
    gi_set_ptime = gi_ptime;
    dial_text d = dial_text_parse(dial, (gi_mul_svr || gi_mul_num) && gi_p2p != 2);
    alias *a = nullptr;
    contact *num = nullptr;
    if (invite_choose_account(agent_group(l), d, &a, &num) != 0)
        return -2;
    a->cur_contact = num;
    l->current_alias = a;
    l->invite_status = 0;
    osip_to_t *target = dial_target(d.number, a->s_proxy);
    if (!target)
        return -1;
    call *c = call_create(l);
    if (!c) {
        osip_to_free(target);
        return -1;
    }
    // Set before sending, since answers are matched through the line's current call, and fail_call
    // clears it again on failure.
    l->current_call = c;
    c->alias = a;
    c->contact = num;
    num->i_call++;
    int rc = call_send_invite(ph, l, c, target, d.anonymous);
    // Freed before rc is examined, which covers success and failure alike.
    osip_to_free(target);
    if (rc != 0)
        return -1;
    if (d.number != (dial ? dial : ""))
        vlog("dialled %s", d.number.c_str());
    return 0;
}

// ---- answers ----

namespace {

// Finding a line is not enough: the transaction must also be the INVITE of its current call.
// Answers to a re-INVITE therefore give null and go on to ict_reinvite_answer, as does anything
// that arrives once invite_trans has been cleared.
line *own_line(phone *ph, osip_transaction_t *tr)
{
    line *l = phone_search_line_by_transaction(ph, tr);
    return l && l->current_call && l->current_call->invite_trans == tr ? l : nullptr;
}


// Reads the first body, and only when the Content-Type is application/sdp in whatever case. A
// multipart answer thus counts as having no SDP. The caller frees the result.
sdp_message_t *answer_sdp(osip_message_t *answer)
{
    osip_body_t *body = static_cast<osip_body_t *>(osip_list_get(&answer->bodies, 0));
    osip_content_type_t *ct = osip_message_get_content_type(answer);
    if (!body || !body->body || !ct || !ct->type || !ct->subtype || osip_strcasecmp(ct->type, "application") != 0 ||
        osip_strcasecmp(ct->subtype, "sdp") != 0)
        return nullptr;
    return sdp_parse_text(body->body);
}

// Drops the account's note of a finished transaction; without a matching account nothing happens.
void forget_inv_trans(phone *ph, osip_transaction_t *tr)
{
    if (alias *a = phone_search_alias_by_inv_transaction(ph, tr))
        a->inv_trans = nullptr;
}

// The refusal: the line sees lne_remote_busy with the call still current,
// then the call goes.
void refuse(phone *ph, line *l, osip_transaction_t *tr)
{
    call *c = l->current_call;
    if (c) {
        close_media(ph, c);
        line_post_event(l, lne_remote_busy);
        // The event's handler may already have ended or replaced the call, so c is compared as a
        // pointer and not read until it proves to be still current.
        if (l->current_call == c) {
            l->current_call = nullptr;
            call_destroy(c);
        }
    }
    forget_inv_trans(ph, tr);
}

} // namespace

// The first usable answer creates the dialog, later ones refresh it. update_tag is set for the
// 200, which may come from another branch than the ringing did: after a 180 with tag A and a 200
// with tag B, the dialog must carry B. If creation fails, c->dialog stays null and callers have to
// test it.
void call_dialog_from_answer(call *c, osip_message_t *answer, bool update_tag)
{
    if (!c->dialog) {
        if (osip_dialog_init_as_uac(&c->dialog, answer) != 0) {
            c->dialog = nullptr;
            vlog("dialog init failed");
            return;
        }
    } else if (update_tag) {
        vlog("update tag!");
        sipmsg_dialog_update_tag_as_uac(c->dialog, answer);
    }
    osip_dialog_update_route_set_as_uac(c->dialog, answer);
    // Filled in when the dialog has no contact yet, for instance because an earlier answer carried
    // none; a contact already there is kept.
    if (!c->dialog->remote_contact_uri) {
        osip_contact_t *ct = static_cast<osip_contact_t *>(osip_list_get(&answer->contacts, 0));
        if (ct)
            osip_contact_clone(ct, &c->dialog->remote_contact_uri);
    }
    if (MSG_IS_STATUS_2XX(answer))
        osip_dialog_set_state(c->dialog, DIALOG_CONFIRMED);
}

// True means the answer was dealt with, even if it changed nothing; false lets the callback log
// it.
bool own_call_1xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    if (call *c = cancelled_call_by_transaction(tr)) {
        cancelled_call_provisional(ph, c);
        return true;
    }
    line *l = own_line(ph, tr);
    if (!l)
        return false;
    int status = osip_message_get_status_code(answer);
    call *c = l->current_call;
    bool has_body = osip_list_size(&answer->bodies) > 0;
    // A bare 180 is plain ringing. A 180 with a body is handled like a 183, as progress with
    // media, and needs a readable SDP; without one the call stays as it was.
    if (status == 180 && !has_body) {
        call_dialog_from_answer(c, answer, false);
        line_post_event(l, lne_remote_ringing);
    } else if (status == 183 || status == 180) {
        sdp_message_t *sdp = answer_sdp(answer);
        if (!sdp) {
            vlog("sdp error!");
            return true;
        }
        call_dialog_from_answer(c, answer, false);
        if (c->dialog)
            c->ack_cseq = c->dialog->local_cseq;
        if (c->remote_sdp)
            sdp_message_free(c->remote_sdp);
        c->remote_sdp = sdp;
        // Posted last, so the handler finds the dialog and the new remote SDP in place.
        line_post_event(l, lne_remote_in_prog);
    } else if (status == 100) {
        vlog("100 received!");
    } else if (osip_generic_param_t *tag = nullptr; answer->to && osip_to_get_tag(answer->to, &tag) == 0) {
        // Any other provisional answer with a To tag makes the early
        // dialog too, which a Replaces may name.
        call_dialog_from_answer(c, answer, false);
    }
    return true;
}

bool own_call_2xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    // The far end can answer while the cancellation is still on its way. Such a call is looked up
    // by its transaction and handled apart from the line's current call.
    if (call *c = cancelled_call_by_transaction(tr)) {
        cancelled_call_answered(ph, c, answer);
        forget_inv_trans(ph, tr);
        return true;
    }
    line *l = own_line(ph, tr);
    if (!l)
        return false;
    call *c = l->current_call;
    if (osip_message_get_status_code(answer) == 200) {
        call_dialog_from_answer(c, answer, true);
        sdp_message_t *sdp = answer_sdp(answer);
        if (!sdp || !c->dialog) {
            // Nothing usable to talk to: acknowledged, ended, refused.
            vlog("no body");
            if (sdp)
                sdp_message_free(sdp);
            c->invite_trans = nullptr;
            forget_inv_trans(ph, tr);
            close_media(ph, c);
            line_post_event(l, lne_remote_busy);
            // A 2xx to an INVITE is not acknowledged by the transaction layer, so the ACK has to
            // be sent even for a call that is given up, or the far end would repeat its 200. The
            // BYE then ends the dialog. Both need the call, which is why it is destroyed
            // afterwards.
            call_ack_and_bye(ph, c, answer);
            if (l->current_call == c)
                l->current_call = nullptr;
            call_destroy(c);
            return true;
        }
        if (c->remote_sdp)
            sdp_message_free(c->remote_sdp);
        c->remote_sdp = sdp;
        if (is_t38(l, sdp))
            c->t38_pending = 1;  // the far end answered with fax
        // The ACK of a 2xx must repeat the INVITE's number: "2 INVITE" gives 2. This replaces the
        // value noted from the dialog at a 183.
        if (answer->cseq && answer->cseq->number)
            c->ack_cseq = atoi(answer->cseq->number);
        const char *addr = sdp_message_c_addr_get(sdp, -1, 0);
        line_post_event(l, addr && strcmp(addr, "0.0.0.0") == 0 ? lne_held : lne_remote_answer);
        // After this, own_line no longer matches the transaction.
        c->invite_trans = nullptr;
    }
    forget_inv_trans(ph, tr);
    return true;
}

bool own_call_3xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    if (cancelled_call_by_transaction(tr))
        return true;
    line *l = own_line(ph, tr);
    if (!l)
        return false;
    if (osip_message_get_status_code(answer) != 302)
        return true;
    osip_contact_t *ct = static_cast<osip_contact_t *>(osip_list_get(&answer->contacts, 0));
    char *target = nullptr;
    if (ct)
        osip_contact_to_str(ct, &target);
    // Both keys and the Contact text are taken before the old call is torn down, for the redirect
    // check and the new INVITE below.
    std::string from = tr->orig_request ? uri_target_key(tr->orig_request->req_uri) : "";
    std::string to = ct ? uri_target_key(ct->url) : "";
    call *c = l->current_call;
    // The transaction layer acknowledged the 302.
    close_media(ph, c);
    // The line must be free before phone_invite makes a new call its current one.
    l->current_call = nullptr;
    c->invite_trans = nullptr;
    call_destroy(c);
    forget_inv_trans(ph, tr);
    std::string next = target ? target : "";
    osip_free(target);
    // The order matters: phone_invite runs only when the Contact gave a target and
    // redirect_allowed accepted the step from the old target to the new one.
    if (to.empty() || !redirect_allowed(l, from.c_str(), to.c_str()) || phone_invite(ph, l, next.c_str()) != 0) {
        vlog("redirect not followed");
        // Set after the attempt, because phone_invite resets invite_status to 0.
        l->invite_status = 302;
        line_post_event(l, lne_remote_busy);
    }
    return true;
}

// A challenge to a call's INVITE is answered on a new transaction that the
// call and its account keep.
bool call_resend_challenged(phone *ph, call *c, osip_transaction_t *tr, osip_message_t *answer)
{
    line *l = call_get_line(c);
    if (!l)
        return false;
    alias *a = phone_search_alias_by_inv_transaction(ph, tr);
    // When no account has noted this transaction, a registered one of the line's group answers the
    // challenge.
    if (!a)
        a = get_registered_alias(agent_group(l));
    osip_transaction_t *next = challenge_resend(ph, tr, answer, a, nullptr);
    if (!next)
        return false;
    if (alias *owner = challenge_account(next))
        owner->inv_trans = next;
    // Without this the answers to the new INVITE would not match own_line and would be taken for
    // those of a re-INVITE.
    c->invite_trans = next;
    c->auth_count++;
    return true;
}

namespace {

// A final failure ends a cancelled call (handled, no line); otherwise the
// line of the own call whose INVITE it answers, or none.
line *failed_call_line(phone *ph, osip_transaction_t *tr, bool *handled)
{
    *handled = true;
    if (call *c = cancelled_call_by_transaction(tr)) {
        cancelled_call_ended(ph, c);
        return nullptr;
    }
    line *l = own_line(ph, tr);
    *handled = l != nullptr;
    return l;
}

} // namespace

bool own_call_4xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    bool handled = false;
    line *l = failed_call_line(ph, tr, &handled);
    if (!l)
        return handled;
    if (!answer->cseq || !answer->cseq->method || strcmp(answer->cseq->method, "INVITE") != 0)
        return true;
    int status = osip_message_get_status_code(answer);
    // When the resend succeeds the call simply goes on and the line sees no event. When it fails,
    // the 401 or 407 is treated as a refusal like other statuses.
    if ((status == 401 || status == 407) && call_resend_challenged(ph, l->current_call, tr, answer))
        return true;
    // Stored before refuse() posts lne_remote_busy, so the line's handler can already read the
    // reason.
    l->invite_status = status;
    refuse(ph, l, tr);
    return true;
}

// Ends the call at once with the status kept on the line; unlike a 4xx, no second attempt is made.
bool own_call_err(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    bool handled = false;
    line *l = failed_call_line(ph, tr, &handled);
    if (!l)
        return handled;
    l->invite_status = osip_message_get_status_code(answer);
    refuse(ph, l, tr);
    return true;
}

// ---- the SIP stack's answer callbacks of INVITE client transactions ----

namespace {

// Null when the transaction has no app attached; the callbacks below then do nothing.
phone *phone_of_transaction(osip_transaction_t *tr)
{
    app *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    return a ? phone_of(a) : nullptr;
}

} // namespace

// Answers are offered in a fixed order: first to the transfer's INVITE, then to the line's own
// call. A provisional answer that neither claims is just logged, whereas final ones go on to the
// re-INVITE handler.
void ict_status_1xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    if (phone *ph = phone_of_transaction(tr); ph && !transfer_invite_answer(ph, tr, answer) && !own_call_1xx(ph, tr, answer))
        vlog("something wrong!");
}

// Answers that are not to an own call's INVITE go to the re-INVITEs.
void ict_status_2xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *ph = phone_of_transaction(tr);
    if (ph && !transfer_invite_answer(ph, tr, answer) && !own_call_2xx(ph, tr, answer)) {
        ict_reinvite_answer(kind, tr, answer);
        // Needed here because own_call_2xx clears the account's note only for the answers it
        // claims.
        forget_inv_trans(ph, tr);
    }
}

void ict_status_3xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer)
{
    if (phone *ph = phone_of_transaction(tr); ph && !transfer_invite_answer(ph, tr, answer) && !own_call_3xx(ph, tr, answer))
        ict_reinvite_answer(kind, tr, answer);
}

void ict_status_4xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer)
{
    if (phone *ph = phone_of_transaction(tr); ph && !transfer_invite_answer(ph, tr, answer) && !own_call_4xx(ph, tr, answer))
        ict_reinvite_answer(kind, tr, answer);
}

void ict_status_err_received(int kind, osip_transaction_t *tr, osip_message_t *answer)
{
    if (phone *ph = phone_of_transaction(tr); ph && !transfer_invite_answer(ph, tr, answer) && !own_call_err(ph, tr, answer))
        ict_reinvite_answer(kind, tr, answer);
}
