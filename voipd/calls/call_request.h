// The phone's own call requests: the dial text, the account that places a
// call, keys sent as DTMF, and the bookkeeping of cancelled and redirected
// calls.
#pragma once

#include <string>

#include <osip2/osip.h>

struct phone;
struct group;
struct line;
struct call;
struct alias;

// The first account of the group whose i_id is id + 2; none otherwise.
alias *get_alias_by_id(group *g, int id);
// 1 when every character is a digit, '*', '#' or a blank (the empty text
// too), else 0.
int is_dtmf_string(const char *text);

// A dial text taken apart: the number to call, whether the caller's
// identity is hidden ('_' first), and the account or number id that a
// "#n" prefix names (0 without one).
struct dial_text {
    std::string number;
    bool anonymous = false;
    int id = 0;
};
// Trailing blanks (the front end's newline) are cut first. A "#n" prefix
// counts only when `take_prefix` is set, n is a digit 1 to 9 and text
// follows; "#n" names id n - 1.
dial_text dial_text_parse(const char *text, bool take_prefix);
// The number as the dial handler sends it: trailing blanks cut and, unless
// `keep_pound`, a text longer than one character cut at its last '#'.
std::string dial_text_cut(const char *text, bool keep_pound);
// The To of a dialled text: the text as a To value, else "sip:<text>";
// a URI without a user part becomes "sip:<host>@<proxy>". None when
// neither parses.
osip_to_t *dial_target(const std::string &number, const char *proxy);

// The account and number that place a call from the line's group for the
// parsed dial text, by the options mul-svr, mul-num and p2p; -2 (logged
// "Alias not found!") when there is no usable registered account.
int invite_choose_account(group *g, const dial_text &d, alias **a, struct contact **num);

// Keys typed during a call: the first key of the line's dtmf_keys, by the
// call's DTMF mode (else the global one): 1 a vgw RFC 2833 event, 2 SIP
// INFO application/dtmf-relay, 3 SIP INFO audio/telephone-event, other
// modes nothing (the keys travel in the audio).
int phone_dtmf(phone *ph, line *l);
int dtmf_with_sip_info(phone *ph, line *l, const char *content_type);

// Redirects of one dialled call: at most CALL_MAX_REDIRECTS, never to a
// target the call already tried. `redirect_start` begins a new dialled
// call on the line; `redirect_allowed` notes `from` (the target just
// redirected, or none) as tried and records `to` when it may be followed.
// Targets compare as "user@host:port" (see uri_target_key).
constexpr int CALL_MAX_REDIRECTS = 5;
void redirect_start(line *l, const char *target);
bool redirect_allowed(line *l, const char *from, const char *to);
// "user@host:port" of a URI, the host in lower case, port 5060 by default.
std::string uri_target_key(const osip_uri_t *uri);

// Hang-up of a call not yet answered. The call leaves its line at once;
// it lives on until its INVITE transaction ends. The CANCEL goes out once
// a provisional answer came (at once when one already did); a 2xx that
// crosses it is acknowledged and ended with BYE.
int phone_cancel(phone *ph, call *c);
// The cancelled call whose INVITE transaction this is; none otherwise.
call *cancelled_call_by_transaction(osip_transaction_t *tr);
// Answers and the end of a cancelled call's INVITE transaction: a
// provisional answer lets the CANCEL go, a 2xx is acknowledged and ended
// by BYE, a final failure or the transaction's end drops the call.
void cancelled_call_provisional(phone *ph, call *c);
void cancelled_call_answered(phone *ph, call *c, osip_message_t *answer);
// A 2xx that is not wanted: the dialog from it, its ACK, then BYE.
void call_ack_and_bye(phone *ph, call *c, osip_message_t *answer);
void cancelled_call_ended(phone *ph, call *c);
// Every cancelled call still waiting (the phone is going away).
void cancelled_calls_drop();

// Places a call from the line to the dial text: the call becomes the
// line's current call and its INVITE is sent with the line's offer.
// 0 sent; -2 no usable registered account; -1 other failure.
int phone_invite(phone *ph, line *l, const char *dial);
// Sends the INVITE of a new call `c` of the line (its account and number
// set) to `target` with the line's offer. On failure the call is
// destroyed (and is no longer the line's current call).
int call_send_invite(phone *ph, line *l, call *c, osip_to_t *target, bool anonymous);
// The INVITE of call `c` challenged by `answer` is sent again with
// credentials (by the rules of challenge_resend); false when not.
bool call_resend_challenged(phone *ph, call *c, osip_transaction_t *tr, osip_message_t *answer);

// The call's dialog from an answer to its INVITE: made from the first
// answer with a dialog, the remote tag taken again when `update_tag`, the
// route set and the remote contact kept; a 2xx confirms it.
void call_dialog_from_answer(call *c, osip_message_t *answer, bool update_tag);

// The own-call branches of the answers to the phone's INVITEs; each
// returns true when the answer belonged to an own or cancelled call.
bool own_call_1xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
bool own_call_2xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
bool own_call_3xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
bool own_call_4xx(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
bool own_call_err(phone *ph, osip_transaction_t *tr, osip_message_t *answer);

// The SIP stack's answer callbacks of INVITE client transactions.
void ict_status_1xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_2xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_3xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_4xx_received(int kind, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_err_received(int kind, osip_transaction_t *tr, osip_message_t *answer);
