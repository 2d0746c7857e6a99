// Answers in server transactions and the call requests of the line
// handlers: answering, refusing, ending, holding and resuming a call.
#include "calls/call_sip.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/challenge.h"
#include "calls/line.h"
#include "calls/line_timer.h"
#include "calls/media.h"
#include "calls/sdp.h"
#include "runtime/transport.h"
#include "sipmsg/sipmsg.h"

namespace {

// Answers incoming INVITEs and sends the ACK, BYE and re-INVITEs of calls. Answers are built by
// call_make_answer and queued by call_send_answer into a server transaction, while BYE and
// re-INVITE start client transactions through call_start_in_dialog, which keeps the dialog's CSeq
// in step. The call is the shared state: its dialog gives the local tag, local_sdp the body to
// offer, and the reinvite fields tell what is under way. A message handed to a transaction is no
// longer owned here, so what is needed from it is read first.
void set_sdp_body(osip_message_t *msg, sdp_message_t *sdp)
{
    std::string text = sdp_text(sdp);
    if (text.empty())
        return;
    osip_message_set_body(msg, text.c_str(), text.size());
    osip_message_set_content_type(msg, "application/sdp");
    // The old length header goes first, so that the message ends up with one Content-Length and it
    // matches the new body.
    osip_content_length_free(msg->content_length);
    msg->content_length = nullptr;
    osip_message_set_content_length(msg, std::to_string(text.size()).c_str());
}

const char *dialog_local_tag(call *c) { return c && c->dialog ? c->dialog->local_tag : nullptr; }

} // namespace

// The request is sent inside the call's dialog: its CSeq becomes the
// dialog's local number.
osip_transaction_t *call_start_in_dialog(phone *ph, call *c, osip_fsm_type_t type, osip_message_t *msg)
{
    // The number is read before the start because the message belongs to the transaction
    // afterwards, and is already freed if the start failed.
    if (c->dialog && msg->cseq && msg->cseq->number)
        c->dialog->local_cseq = atoi(msg->cseq->number);
    return agent_transaction_start(ph, type, msg);
}

// The result is null when the call has no account of its own and no line, or a line without a
// current account; callers must allow for that.
alias *call_account(call *c)
{
    if (c->alias)
        return c->alias;
    line *l = call_get_line(c);
    return l ? l->current_alias : nullptr;
}

osip_message_t *call_make_answer(phone *ph, osip_message_t *request, int status, const answer_extra &x)
{
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, request, ph, status) != 0) {
        vlog("build response error!");
        return nullptr;
    }
    // A To that already has a tag keeps it, as in a request sent inside a dialog. Otherwise
    // x.to_tag wins over a random tag: phone_connect passes the dialog's local tag this way, so
    // that the 200 names the same dialog the call already holds.
    osip_generic_param_t *tag = nullptr;
    if (answer->to && osip_to_get_tag(answer->to, &tag) != 0) {
        if (x.to_tag)
            osip_to_set_tag(answer->to, osip_strdup(x.to_tag));
        else if (x.add_tag)
            osip_to_set_tag(answer->to, osip_call_id_new_random());
    }
    if (x.contact)
        set_contact_by_alias(answer, x.contact);
    if (x.header)
        osip_message_set_header(answer, x.header, x.value);
    if (x.sdp)
        set_sdp_body(answer, x.sdp);
    return answer;
}

// Takes the answer in every case: it is freed when no event can be made for it, else it travels
// with the event. A result of 0 means queued on the transaction, not yet sent.
int call_send_answer(osip_transaction_t *tr, osip_message_t *answer)
{
    osip_event_t *evt = osip_new_outgoing_sipmessage(answer);
    if (!evt) {
        vlog("something wrong!");
        osip_message_free(answer);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return 0;
}

int call_answer(phone *ph, osip_transaction_t *tr, osip_message_t *request, int status, const answer_extra &x)
{
    osip_message_t *answer = tr ? call_make_answer(ph, request, status, x) : nullptr;
    return answer ? call_send_answer(tr, answer) : -1;
}

int phone_connect(phone *ph, line *l)
{
    call *c = l ? l->current_call : nullptr;
    if (!c || !c->invite_trans || !c->invite_trans->orig_request) {
        vlog("no call to answer!");
        return -1;
    }
    answer_extra x;
    x.to_tag = dialog_local_tag(c);
    x.contact = call_account(c);
    x.sdp = c->local_sdp;
    // The call's state changes only after the 200 is queued; when that fails the dialog is not
    // confirmed and no media starts.
    if (call_answer(ph, c->invite_trans, c->invite_trans->orig_request, 200, x) != 0)
        return -1;
    if (c->dialog)
        osip_dialog_set_state(c->dialog, DIALOG_CONFIRMED);
    // Repeats of the INVITE after the 200 are absorbed, not taken as a
    // re-INVITE of the call.
    transport_add_rerecv(agent_app(ph), c->invite_trans->orig_request, nullptr, 0);
    // A plain call starts its media in one step. With T.38 pending, the channel info must be set
    // first, and media is enabled only if that succeeded. A media failure does not change the
    // result, since the 200 is already on its way.
    if (c->i_sdp_flag && !gi_is_stun) {
        if (!c->t38_pending)
            phone_start_media(ph, c);
        else if (phone_set_t38_channel_info(ph, c, 0) == 0)
            phone_enable_media(ph, c);
    }
    return 0;
}

// Sends the answer and nothing more: the call stays on its line with its media until something
// else releases it, for example line_release_call.
int phone_unanswer(phone *ph, line *l, int status)
{
    call *c = l ? l->current_call : nullptr;
    if (!c || !c->invite_trans || !c->invite_trans->orig_request)
        return -1;
    answer_extra x;
    x.to_tag = dialog_local_tag(c);
    return call_answer(ph, c->invite_trans, c->invite_trans->orig_request, status, x);
}

int call_bye(phone *ph, call *c)
{
    osip_message_t *bye = nullptr;
    if (!c || build_bye_msg(&bye, ph, c) != 0)
        return -1;
    call_add_authorization(c, bye);
    osip_transaction_t *tr = call_start_in_dialog(ph, c, NICT, bye);
    if (!tr)
        return -1;
    // The account is noted for the transaction because the call may be gone when the answer comes:
    // cancelled_call_answered destroys it right after the BYE. call_bye_answered then works from
    // the transaction alone.
    if (alias *a = call_account(c)) {
        a->bye_trans = tr;
        challenge_track(tr, a);
    }
    return 0;
}

void call_bye_answered(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    int status = osip_message_get_status_code(answer);
    if (status != 401 && status != 407)
        return;
    // No fallback account and no call are given, so a BYE that challenge_track never noted is not
    // repeated.
    osip_transaction_t *next = challenge_resend(ph, tr, answer, nullptr, nullptr);
    if (!next)
        return;
    alias *a = challenge_account(next);
    // The account has room for one BYE transaction. It moves on to the repeat only if it still
    // names the challenged one or is empty, so the BYE of another call on the same account is not
    // overwritten.
    if (a->bye_trans == tr || !a->bye_trans)
        a->bye_trans = next;
}

int phone_bye(phone *ph, line *l)
{
    return l ? call_bye(ph, l->current_call) : -1;
}

int phone_reinvite(phone *ph, line *l, int mode)
{
    return l ? call_reinvite(ph, l->current_call, mode) : -1;
}

int call_reinvite(phone *ph, call *c, int mode)
{
    if (!c || !c->local_sdp || !c->dialog)
        return -1;
    osip_message_t *invite = nullptr;
    if (build_reinvite_msg2(&invite, ph, c, call_account(c)) != 0)
        return -1;
    sdp_message_t *body = nullptr;
    // Each branch leaves in body a separate SDP that is freed below, while local_sdp stays with
    // the call. A body still null after the branches means failure.
    if (mode == 0) {
        body = line_create_hold_sdp(c->local_sdp);
    } else if (mode == 3) {
        // The fax switch: the T.38 offer becomes the call's SDP.
        phone_disable_media(ph, c);
        if (sdp_message_t *fax = call_create_t38_sdp(c)) {
            // The old SDP is an argument here, so it can be freed only after this step; the call
            // then owns the fax SDP and the INVITE gets a clone.
            sdp_follow_version(fax, c->local_sdp);
            sdp_message_free(c->local_sdp);
            c->local_sdp = fax;
            sdp_message_clone(fax, &body);
        }
    } else {
        // The resume carries the local SDP, whose version the hold form
        // raised past its own.
        sdp_message_clone(c->local_sdp, &body);
    }
    // For mode 2 the conference media must be enabled before the INVITE goes out; if it can't be,
    // nothing is sent and the unsent message is freed here.
    if (!body || (mode == 2 && phone_enable_media_conf(ph, c) != 0)) {
        sdp_message_free(body);
        osip_message_free(invite);
        return -1;
    }
    set_sdp_body(invite, body);
    sdp_message_free(body);
    call_add_authorization(c, invite);
    osip_transaction_t *tr = call_start_in_dialog(ph, c, ICT, invite);
    if (!tr)
        return -1;
    // Set only once the transaction exists, so a failed start does not leave the call marked as
    // having a re-INVITE under way.
    c->reinvite_trans = tr;
    c->reinvite_hold = mode == 0 ? 1 : 0;
    c->reinvite_active = 1;
    // A held call gives up the DSP at once: the call taken next (a waiting
    // call answered, a held one resumed) must find it free before the far
    // end's answer comes.
    if (mode == 0)
        phone_disable_media(ph, c);
    return 0;
}

// Returns 0 for a match, in the manner of a compare function. A reinvite_retry of 0 or more is the
// mode waiting to be sent again, and -1 means none.
static int retry_pending(const void *item, const void *) { return as<call>(item)->reinvite_retry >= 0 ? 0 : 1; }

int call_reinvite_retry_timer(void *obj)
{
    line *l = static_cast<line *>(obj);
    // The current call comes before the pending ones, and one expiry serves a single call.
    call *c = l->current_call && l->current_call->reinvite_retry >= 0
                  ? l->current_call
                  : static_cast<call *>(klist_search_ex(&l->pending_calls, nullptr, retry_pending));
    if (!c)
        return 0;
    // The mode is taken out before the field is cleared: a waiting 0 is sent again as a hold, and
    // the -1 keeps the next expiry from picking the same request. A failed repeat is logged and
    // not put back.
    int mode = c->reinvite_retry;
    c->reinvite_retry = -1;
    c->reinvite_retried = 1;
    if (call_reinvite(phone_of(l), c, mode) != 0)
        vlog("reinvite failed!");
    return 0;
}

int phone_ack(phone *ph, call *c, osip_message_t *answer)
{
    osip_message_t *ack = nullptr;
    // build_ack_msg is given just the call, so the CSeq number of the INVITE being acknowledged
    // has to be stored there first.
    if (answer && answer->cseq && answer->cseq->number)
        c->ack_cseq = atoi(answer->cseq->number);
    if (build_ack_msg(&ack, ph, c) != 0)
        return -1;
    char *host = nullptr;
    int port = 5060;
    int rc = -1;
    if (sipmsg_get_destination(ack, &host, &port) == 0 && host) {
        rc = transport_send_message(agent_app(ph), ack, host, port);
        // A repeated 2xx gets this ACK again.
        transport_add_rerecv(agent_app(ph), ack, host, port);
    }
    // The ACK of a 2xx has no transaction to take it over, so it is freed here whether or not it
    // was sent. Without a destination the result stays -1.
    osip_message_free(ack);
    return rc;
}

int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *invite)
{
    phone *ph = phone_of(a);
    osip_message_t *answer = nullptr;
    if (build_3xx_msg(&answer, invite, a, 302) != 0)
        return -1;
    osip_generic_param_t *tag = nullptr;
    // osip_to_get_tag fails when the To has no tag; an existing tag is kept.
    if (osip_to_get_tag(answer->to, &tag) != 0)
        osip_to_set_tag(answer->to, osip_call_id_new_random());
    (void)ph;
    return call_send_answer(tr, answer);
}

int get_sdp(osip_message_t *msg, sdp_message_t **out)
{
    *out = nullptr;
    osip_body_t *body = nullptr;
    // Only the first body is looked at, and the message's own Content-Type must be application/sdp
    // in any letter case. SDP inside a multipart body therefore counts as no SDP (1), not as
    // unreadable (-1).
    if (osip_message_get_body(msg, 0, &body) < 0 || !body || !body->body)
        return 1;
    osip_content_type_t *ct = msg->content_type;
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0)
        return 1;
    *out = sdp_parse_text(body->body);
    return *out ? 0 : -1;
}

void line_release_call(line *l, call *c)
{
    // The timers are cancelled even without a call, so neither can fire later for a call that is
    // gone.
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
    if (!c)
        return;
    call_close_media(c);
    // A call that is not the current one, such as a pending one, leaves current_call alone. The
    // pointer is cleared before the call is destroyed, so the line never points to a dead call.
    if (l->current_call == c)
        l->current_call = nullptr;
    call_destroy(c);
}
