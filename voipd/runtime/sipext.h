// voipd's layer over libosip2: settable transaction timers, a writer that
// can leave out Route headers and keep '#' unescaped, and a parse that
// keeps a message whose body is malformed. Names carry the vsip_ prefix so
// they never collide with the library's own.
#pragma once

#include <cstddef>
#include <sys/time.h>
#include <ctime>
#include <string>
#include <string_view>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

// Process-wide values, read when a transaction is created.
extern int retransmit_t1;      // T1, ms
extern int retransmit_t2;      // T2, ms
extern int invite_ts_exp;      // INVITE client transaction time-out, ms
extern int non_invite_ts_exp;  // non-INVITE client transaction time-out, ms
extern int vsip_pound_as_alphanum;
extern int gi_disable_route_field;

// Each value above 0 replaces the current one; prints the result.
void set_osip_timer_value(int t1, int t2, int non_invite_ms, int invite_ms);
int set_osip_pound_as_alphanum(int flag);
int vsip_is_alphanum(int c);
// 1 when both texts contain `pattern`.
int str_n_cmp(const char *a, const char *b, const char *pattern);

// Creates a client transaction for `request` with voipd's timer lengths.
int vsip_transaction_init(osip_transaction_t **tr, osip_fsm_type_t type, osip_t *osip,
                          osip_message_t *request);
// Creates the server transaction of an incoming request (as
// osip_create_transaction) with voipd's timer lengths.
osip_transaction_t *vsip_create_transaction(osip_t *osip, osip_event_t *evt);
// To be called by the send callback before each send: keeps the
// retransmission interval of a non-INVITE request doubling up to T2.
void vsip_before_send(osip_transaction_t *tr);
// Milliseconds to the stack's next timer, clamped to INT_MAX.
int vsip_timers_gettimeout(osip_t *osip);

// The branch parameter of `via`; none without one.
const char *vsip_via_branch(osip_via_t *via);

// Writers; the result is allocated with osip_malloc and belongs to the caller.
int vsip_message_to_str_route(osip_message_t *sip, char **dest, size_t *len, int omit_route);
int vsip_message_to_str(osip_message_t *sip, char **dest, size_t *len);
// For a message whose body is raw bytes (the 4-byte DTMF payload of INFO).
int vsip_message_to_str2_route(osip_message_t *sip, char **dest, size_t *len, int omit_route);
int vsip_message_to_str2(osip_message_t *sip, char **dest, size_t *len);

int vsip_message_set_body2(osip_message_t *sip, const char *data, size_t len);
int vsip_body_parse2(osip_body_t *body, const char *data, size_t len);
// Clones a message; the clone's cached text is rebuilt on its next write.
int vsip_message_clone(const osip_message_t *sip, osip_message_t **dest);

// Parses a datagram. A malformed start line or header fails; a body that
// cannot be taken is dropped and the message kept without it.
int vsip_message_parse(osip_message_t **sip, const char *buf, size_t len);
// As osip_parse: the message as an incoming event, or none.
osip_event_t *vsip_parse(const char *buf, size_t len);

// A copy of `text` for the library's text parsers, which on some
// malformed input (an SDP whose last line ends in a bare LF) read a byte or
// two past the terminating NUL: the copy ends in several NULs.
std::string vsip_parser_text(std::string_view text);
// Parses an SDP body through such a copy; none when it does not parse.
sdp_message_t *vsip_sdp_parse(std::string_view text);

// An entry of the local audio codec table searched when answering an offer.
struct vsip_codec {
    const char *payload;  // payload number as text
    const char *rtpmap;   // "<pt> <name>/<rate>[/...]", or none
};
// Index of the first local codec matching an offered payload, or -1.
int vsip_find_audio(const vsip_codec *codecs, int count, const char *payload, const char *rtpmap);
