// voipd's SIP datagram transport: the callbacks of the one SIP socket.
//
// Out: one queued datagram per writable event, through the datagram
// scheme when one is set. In: read, undo the scheme, drop spam, let the
// phone agent take STUN answers, parse, answer retransmissions the SIP
// stack no longer can (repeated 2xx to our INVITE, repeated INVITE, ACK or
// CANCEL stopping our own 2xx/180 repeats), then hand the message to its
// transaction or open a server transaction for a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex.h>
#include <sys/socket.h>

#include <sys/time.h>
#include <ctime>

#include <osip2/osip.h>

#include "runtime/klist.h"
#include "runtime/srvtrans.h"

struct app;
struct ksock;

// A datagram scrambling scheme (none by default). encode builds the bytes
// to send into `out` (capacity `cap`) and returns their length, 0 to send
// the datagram unchanged, or -1 to drop it; decode works in place and
// returns the new length, or -1 to drop the datagram.
struct transport_scheme {
    int (*encode)(const char *data, int len, char *out, int cap);
    int (*decode)(char *buf, int len, int cap);
};

// An answer that voipd repeats itself (2xx and 180 to an INVITE) until an
// ACK or CANCEL stops it or its deadline passes.
struct resend_msg {
    kobject obj;
    osip_message_t *message;  // owned clone
    char *host;
    int port;
    struct app *app;
    int64_t deadline_us;
};

// An INVITE received (text kept for comparison) or an ACK sent.
struct rerecv_msg {
    kobject obj;
    osip_message_t *message;  // owned clone
    char *host;               // ACK only
    int port;
    struct app *app;
    int64_t deadline_us;
    char *text;               // serialised INVITE
    size_t text_len;
};

struct transport {
    int sip_fd;
    klist resend_list;   // newest first
    klist rerecv_list;   // newest first
    // No record of the list expires before these: every message looks for
    // expired records, and most find none without walking the list.
    int64_t resend_earliest_us;
    int64_t rerecv_earliest_us;
    regex_t spam;
    int spam_ready;
    // Text that every match of the spam pattern contains (empty when the
    // pattern has none): a datagram without it is not spam, and most are
    // let through without running the pattern.
    char spam_needle[32];
    const transport_scheme *scheme;
    // Source of the datagram being processed.
    sockaddr_storage from;
    socklen_t fromlen;
    // The server transactions opened for received requests.
    srvtrans_guard *servers;
};

extern const char *gs_spam_pattern;
extern int g_stun_ok;

int transport_init(transport *t);
void transport_destroy(transport *t);
// Compiles the spam pattern; turns the filter off when it does not compile.
void transport_compile_spam(transport *t, const char *pattern);
// The longest run of plain characters (at most cap - 1 of them) that
// every match of the extended regular expression `pattern` contains,
// into `out`; empty when no run is certain (groups, escapes, an
// alternative without one).
void transport_spam_needle(const char *pattern, char *out, size_t cap);

// Opens the SIP socket on `port` (all addresses when `addr` is none) and
// registers it with the transport's callbacks. Returns the descriptor.
int transport_open(app *a, const char *addr, int port);
// Registers an already open SIP socket.
int transport_attach(app *a, int fd);

int transport_send(ksock *sock);
int transport_recv(ksock *sock);
int transport_error(ksock *sock);
// Largest datagram sent: the UDP payload of one IPv4 datagram.
constexpr size_t TRANSPORT_DATAGRAM_MAX = 65507;

// Steps after the read: `buf` holds `len` bytes and room for a NUL.
int transport_process(app *a, char *buf, int len);

// The stack has ended a transaction (from its kill callbacks).
void transport_transaction_ended(app *a, osip_transaction_t *tr);
// Ends the server transactions nobody answered in time (each loop turn).
void transport_expire_servers(app *a);
// Milliseconds of the clock until that is next due, or -1.
int64_t transport_servers_due(app *a);

int transport_spam_filter(const char *text);
int transport_stun_filter(app *a, const char *data, int len);
int transport_resend_filter(app *a, osip_message_t *msg);
int transport_rerecv_filter(app *a, osip_message_t *msg);
int transport_process_ack(app *a, osip_message_t *ack);

// Queues a text for `host` (dotted address, or a name through the resolver).
int transport_queue(app *a, const char *data, size_t len, const char *host, int port);
// Serialises (without Route headers when -r is set) and queues a message.
int transport_send_message(app *a, osip_message_t *msg, const char *host, int port);
// The SIP stack's send callback that voipd installs.
int transport_osip_send(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int fd);

// Resend and re-receive records. The message is cloned.
resend_msg *transport_add_resend(app *a, osip_message_t *answer, const char *host, int port,
                                 int interval_ms, int lifetime_ms);
rerecv_msg *transport_add_rerecv(app *a, osip_message_t *msg, const char *host, int port);
int transport_resend(void *record);
// Drops the resend records of the INVITE that `final_answer` (3xx-6xx)
// answers: its 180 is not sent again once it is refused.
void transport_drop_resends(app *a, osip_message_t *final_answer);
int rerecv_send(rerecv_msg *record);

resend_msg *resend_msg_create(void *owner);
int resend_msg_init(resend_msg *m, void *owner);
int resend_msg_destroy(void *m);
rerecv_msg *rerecv_msg_create(void *owner);
int rerecv_msg_init(rerecv_msg *m, void *owner);
int rerecv_msg_destroy(void *m);
int resend_msg_ack_cmp(const void *item, const void *ack);
int resend_msg_cancel_cmp(const void *item, const void *cancel);
int resend_msg_timeout_cmp(const void *item, const void *now);
int rerecv_msg_timeout_cmp(const void *item, const void *now);
int rerecv_msg_inv_resp_cmp(const void *item, const void *resp);
int rerecv_msg_inv_cmp(const void *item, const void *invite);
