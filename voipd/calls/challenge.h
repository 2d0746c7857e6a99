// Answers to digest challenges of the phone's requests in calls (INVITE,
// re-INVITE, BYE). A request and its repeats form one chain, which keeps
// the account whose credentials answer, the answers given in a row and
// the nonce last answered; each chain is found by its transaction.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

struct phone;
struct alias;
struct call;

// The request sent in `tr` is answered with `a`'s credentials if challenged.
void challenge_track(osip_transaction_t *tr, alias *a);
// The account of the chain of `tr`, or none.
alias *challenge_account(osip_transaction_t *tr);
// Sends the request of `tr` again with credentials for the challenge in
// `answer` (same Request-URI, From, To and Call-ID, CSeq + 1, a new
// branch, the same body) and returns its transaction; none when the
// challenge is not answered: no account (`fallback` serves a chain not
// tracked), five answers already given, a nonce answered before without
// stale=true, or a first hop that is not the account's own server. With
// `c`, the repeat's CSeq becomes the call dialog's local number.
osip_transaction_t *challenge_resend(phone *ph, osip_transaction_t *tr, osip_message_t *answer, alias *fallback,
                                     call *c);
// The transaction is about to be freed.
void challenge_forget(osip_transaction_t *tr);
void challenge_drop_all();
