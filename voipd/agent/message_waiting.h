// Message waiting: every registered account subscribes to the
// "message-summary" event of its server and keeps the subscription alive;
// the NOTIFYs that arrive become "MWI" texts for the front end.
#pragma once

#include <string>

#include <osip2/osip.h>

struct phone;
struct alias;

// klist_do callback over a group's accounts: the first attempt 2000 ms on.
int alias_subscriber(void *a, void *timers);
// One-shot timer: sends the SUBSCRIBE of a registered account.
int alias_subscriber_timer(void *a);

// SUBSCRIBE branches of the non-INVITE client answer callbacks.
void alias_subscribe_2xx(osip_transaction_t *tr, osip_message_t *answer);
void alias_subscribe_4xx(osip_transaction_t *tr, osip_message_t *answer);
// The SUBSCRIBE transaction ended without a 2xx having been handled: the
// next attempt is armed from its last status (0 for none).
void alias_subscribe_ended(alias *a, int status);
// The delay before the next attempt after `failures` failures in a row.
int subscribe_retry_ms(int failures);

// Reads a message-summary body: *waiting 1, 0, or -1 without the line;
// *count the new messages, -1 without a count line. 0 read, -1 unusable.
int read_message_summary(const char *body, int *waiting, int *count);
// The front-end text for a summary ("" for none); `index` is the account's
// index for the "LINE%d" forms, or -1 without them.
std::string mwi_text(int waiting, int count, int mwi_on, int index);

// A NOTIFY with the event "message-summary": answered, checked against the
// account's subscription and servers, then shown on the group's first line.
void notify_message_summary_received(phone *ph, osip_transaction_t *tr, osip_message_t *notify);
