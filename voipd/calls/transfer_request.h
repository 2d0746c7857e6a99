// The SIP side of call transfer: the phone's own REFER and its answers,
// the REFER a far end sends (the phone calls the target itself), the
// NOTIFY that reports a transfer's progress either way, the answers to a
// transfer call's INVITE, a BYE on a call a transfer holds, and the hook
// flash sent to a softswitch.
#pragma once

#include <string>

#include <sys/time.h>

#include <osip2/osip.h>

struct phone;
struct line;
struct call;

// Sends REFER on `c` to `target` (a To value, a "sip:" text or a number,
// which then goes to the call's account's proxy). `replaces` (already
// escaped for a URI) becomes the target's Replaces header; `request_target`
// replaces the Request-URI ("sip:" and the text). 0 sent, -1 not.
int phone_refer(phone *ph, call *c, const char *target, const char *replaces, const char *request_target);
// The Replaces value naming the call's dialog, escaped for use inside a
// URI (letters, digits, '-' and '.' kept, every other byte "%XX").
std::string call_replaces_value(const call *c);
// Escapes a text for a URI header value as call_replaces_value does.
std::string uri_escape_value(const std::string &text);

// The phone is asked by REFER to call `refer_to` from the line's current
// call: the INVITE goes to the target through the account's proxy and a
// transfer session follows it. 0 sent; -1 failure; -3 the target is not a
// sip: URI.
int phone_transfer_invite(phone *ph, line *l, const char *refer_to);
// The flash of the hook sent to the softswitch as an INFO in the line's
// current call.
int phone_flashhook(phone *ph, line *l);

// A NOTIFY with Event "refer" in the transfer's first call: `sipfrag` is
// the body. 0 sent.
int transfer_notify(phone *ph, call *c, const char *sipfrag);

// The handlers the SIP callbacks hand to; each returns true when the
// message belonged to a transfer (and was dealt with).
// A REFER received: answered 202, 403 or (returning -1) to be refused.
int refer_process(phone *ph, osip_transaction_t *tr, osip_message_t *refer);
// A NOTIFY whose Event is "refer" (answered here).
bool transfer_notify_received(phone *ph, osip_transaction_t *tr, osip_message_t *notify);
// An answer to the phone's REFER.
bool transfer_refer_answer(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
// An answer to the INVITE of a transfer session's call.
bool transfer_invite_answer(phone *ph, osip_transaction_t *tr, osip_message_t *answer);
// The INVITE transaction of a transfer session's call ended without a
// final answer.
bool transfer_invite_ended(phone *ph, osip_transaction_t *tr);
// A BYE on a call that a transfer session holds (answered here).
bool transfer_bye_received(phone *ph, osip_transaction_t *tr, osip_message_t *bye);
