// The SIP side of calls: answers sent in server transactions, the call
// requests of the line handlers, and the stack's callbacks for INVITE and
// the requests inside dialogs.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osipparser2/sdp_message.h>

struct phone;
struct line;
struct call;
struct alias;

// Internal result of invite_process: 180, then 486 (mode 5).
enum { RESP_RINGING_THEN_BUSY = 32948 };

// Extras of an answer built by call_answer.
struct answer_extra {
    const char *to_tag = nullptr;   // none: a fresh one when the To has none
    bool add_tag = true;
    alias *contact = nullptr;       // Contact of this account
    sdp_message_t *sdp = nullptr;   // body
    const char *header = nullptr;   // one more header
    const char *value = nullptr;
};
// Builds the answer `status` to `request` and sends it in `tr`; 0 or -1.
int call_answer(phone *ph, osip_transaction_t *tr, osip_message_t *request, int status,
                const answer_extra &extra = {});
osip_message_t *call_make_answer(phone *ph, osip_message_t *request, int status, const answer_extra &extra);
// Sends an answer in `tr` (which takes it); 0 or -1.
int call_send_answer(osip_transaction_t *tr, osip_message_t *answer);

// Call requests of the line's current call (0 sent, -1 not).
int phone_connect(phone *ph, line *l);
int phone_unanswer(phone *ph, line *l, int status);
int phone_bye(phone *ph, line *l);
int call_bye(phone *ph, call *c);
// Starts a client transaction for a request inside the call's dialog; the
// request's CSeq becomes the dialog's local number. None on failure (the
// message is freed).
osip_transaction_t *call_start_in_dialog(phone *ph, call *c, osip_fsm_type_t type, osip_message_t *msg);
// An answer to the phone's BYE: a challenge is answered for the BYE's
// own account (found by its transaction).
void call_bye_answered(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
// The account a call's requests use: its own, else its line's current one.
alias *call_account(call *c);
// mode 0 hold, 1 resume, 2 conference (as resume), 3 T.38
int phone_reinvite(phone *ph, line *l, int mode);
int call_reinvite(phone *ph, call *c, int mode);
// The timer that sends a re-INVITE refused with 491 again (once).
int call_reinvite_retry_timer(void *l);
int phone_ack(phone *ph, call *c, osip_message_t *answer);
int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *invite);

// Whether an offer's session-level address is the whole host of the
// phone's public address.
bool call_offer_is_local(phone *ph, sdp_message_t *offer);

// 0 an SDP body parsed into *out, 1 no SDP, -1 unreadable.
int get_sdp(osip_message_t *msg, sdp_message_t **out);

// Stack callbacks.
void ist_invite_received(int kind, osip_transaction_t *tr, osip_message_t *invite);
void nist_bye_received(int kind, osip_transaction_t *tr, osip_message_t *request);
void nist_cancel_received(int kind, osip_transaction_t *tr, osip_message_t *request);
void nist_info_received(int kind, osip_transaction_t *tr, osip_message_t *request);
void nist_options_received(int kind, osip_transaction_t *tr, osip_message_t *request);
void nist_notify_received(int kind, osip_transaction_t *tr, osip_message_t *request);
void nist_unknown_request_received(int kind, osip_transaction_t *tr, osip_message_t *request);
// The kind of a message's event header `name`: "refer" (its first five
// letters), "message-summary", or none.
enum { EVENT_NONE = -1, EVENT_REFER = 1, EVENT_MESSAGE_SUMMARY = 2 };
int get_header_byname(osip_message_t *msg, const char *name);
// Answers to the phone's re-INVITEs.
void ict_reinvite_answer(int kind, osip_transaction_t *tr, osip_message_t *answer);
void call_register_callbacks(osip_t *osip);

// The line's ring timers are cancelled and the call released: media
// closed, call destroyed, current_call cleared.
void line_release_call(line *l, call *c);

struct call_ack_info;
// The transport's view of a call an ACK belongs to, and the SDP an ACK
// brought (taken over).
int call_ack_state(phone *ph, call *c, call_ack_info *info);
int call_set_remote_sdp(phone *ph, call *c, sdp_message_t *sdp);
