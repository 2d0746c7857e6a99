// Server transactions: their lifetime when nobody answers, and how many
// one source may hold open.
//
// The SIP stack keeps a server transaction until its request is answered;
// a request no handler answers would keep it for ever. The guard notes
// every server transaction the transport opens and ends the unanswered
// ones after the stack's own limit for an answered one (64 x T1). It also
// bounds the live server transactions of each source (address and port)
// and of all ordinary sources together: a request beyond the bound is
// dropped before a transaction is made. Exempt requests (from the
// accounts' servers and proxies, inside a call, or the CANCEL of an open
// INVITE) are never dropped.
// The guard keeps its note of a transaction in the transaction's fifth
// user pointer (reserved5).
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/time.h>

#include <osip2/osip.h>

constexpr int SRVTRANS_PER_SOURCE = 256;
constexpr int SRVTRANS_ORDINARY_TOTAL = 1000;

struct srvtrans_guard;

srvtrans_guard *srvtrans_create();
void srvtrans_destroy(srvtrans_guard *g);

// Whether a new server transaction may be opened for a request from
// `from`. A refusal is counted (and logged at most once a second).
bool srvtrans_admit(srvtrans_guard *g, const sockaddr_in &from, bool exempt, int64_t now_ms);
// Notes a server transaction just opened for a request from `from`.
void srvtrans_opened(srvtrans_guard *g, osip_transaction_t *tr, const sockaddr_in &from, bool exempt,
                     int64_t now_ms);
// The source address and port of the request that opened `tr`, while
// the guard notes it; false for a transaction it does not note.
bool srvtrans_source(const osip_transaction_t *tr, sockaddr_in *out);
// The stack has ended `tr` (any kind; others are ignored).
void srvtrans_ended(srvtrans_guard *g, osip_transaction_t *tr);
// Ends, as the stack would, every noted server transaction of `osip`
// still unanswered `lifetime_ms` after it was opened.
void srvtrans_expire(srvtrans_guard *g, osip_t *osip, int64_t now_ms, int64_t lifetime_ms);
// Whether one of the stack's server transactions may match `request`:
// false only when none can, so that the stack's walk of its transactions
// can be left out. A request whose top Via branch is one made unique by
// its sender matches only a transaction opened with the same branch:
// none can when no noted server transaction of its kind has it while
// every one of that kind is noted.
bool srvtrans_may_match(const srvtrans_guard *g, osip_t *osip, osip_message_t *request);
// Milliseconds until the guard has work (0 when it has), -1 when it has
// none: its work is done on whole seconds of the clock, so that
// transactions ending at any rate wake the loop once a second at most.
int64_t srvtrans_next_due(const srvtrans_guard *g, int64_t now_ms, int64_t lifetime_ms);

// Server transactions that only wait to repeat their final answer (a
// non-INVITE one answered, an INVITE one whose refusal was acknowledged)
// would be walked by the stack on every turn for their last 64 x T1: once
// a second the guard ends them as the stack would, keeping only the final
// answer of a non-INVITE one, to send again for a repeated request until
// `lifetime_ms` has passed. A kept answer holds its transaction's place
// in its source's bound until it goes; at most SRVTRANS_ORDINARY_TOTAL
// are kept (the oldest go first).
void srvtrans_park_finished(srvtrans_guard *g, osip_t *osip, int64_t now_ms, int64_t lifetime_ms);
// Whether `request` repeats a parked one's request. Its kept final answer
// and where it goes are given only when the repeat comes from the same
// source (address and port) as the original; from another source the
// answer is null and the repeat is to be dropped.
struct srvtrans_repeat {
    osip_message_t *answer;  // belongs to the guard
    const char *host;
    int port;
};
bool srvtrans_repeat_of(srvtrans_guard *g, osip_message_t *request, const sockaddr_in &from,
                        srvtrans_repeat *out);
int srvtrans_parked(const srvtrans_guard *g);

// Figures for logs and tests.
int srvtrans_live(const srvtrans_guard *g);
int64_t srvtrans_dropped(const srvtrans_guard *g);
