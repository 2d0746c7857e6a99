// Private header of the phone agent: the runtime it sits on, the settings
// it reads and small helpers shared by its files.
#pragma once

#include <string>

#include <sys/time.h>

#include <osip2/osip.h>

#include "runtime/app.h"
#include "runtime/cmdline.h"
#include "runtime/sipext.h"
#include "syscfg.h"
#include "runtime/vlog.h"

struct phone;
struct group;
struct alias;

// The From number of the next INVITE, set by the front end ("PNUM").
extern char *gs_dial_digits;

// printf-style formatting into a std::string
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// duplicates text with the SIP stack's allocator (none for none)
char *agent_strdup(const char *text);
// replaces *slot by a malloc'ed copy of text (or none)
void agent_set_text(char **slot, const char *text);
bool agent_empty(const char *text);
// klist predicate: the item is the key itself
int agent_same_object(const void *item, const void *key);

// Splits "host[:port]" (`default_port` when no port is given).
void split_host_port(const char *text, std::string &host, int &port, int default_port = 5060);

// The application object above any object of the tree, and its timers.
app *agent_app(void *obj);
// The group above a line, an account, a call or a number.
group *agent_group(void *obj);
ktimer *agent_timers(void *obj);

// Creates a client transaction for `msg` on the phone's stack with the
// application object as its instance and queues the message on it. The
// message belongs to the transaction afterwards; none on failure (the
// message is freed).
osip_transaction_t *agent_transaction_start(phone *ph, osip_fsm_type_t type, osip_message_t *msg);

// The IPv4 address of an SDP connection or server host as dotted text
// (0.0.0.0 when nothing gives one).
std::string sdp_c_addr_text(phone *ph, const char *host, alias *a);

// The object a klist callback receives, with its type.
template <typename T>
T *as(const void *p)
{
    return static_cast<T *>(const_cast<void *>(p));
}
