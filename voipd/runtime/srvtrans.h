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
// accounts' servers and proxies, or inside a call) are never dropped.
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
// The stack has ended `tr` (any kind; others are ignored).
void srvtrans_ended(srvtrans_guard *g, osip_transaction_t *tr);
// Ends, as the stack would, every noted server transaction of `osip`
// still unanswered `lifetime_ms` after it was opened.
void srvtrans_expire(srvtrans_guard *g, osip_t *osip, int64_t now_ms, int64_t lifetime_ms);
// Milliseconds until the next noted transaction reaches `lifetime_ms`
// (0 when one is due), -1 when none is noted.
int64_t srvtrans_next_due(const srvtrans_guard *g, int64_t now_ms, int64_t lifetime_ms);

// Figures for logs and tests.
int srvtrans_live(const srvtrans_guard *g);
int64_t srvtrans_dropped(const srvtrans_guard *g);
