// The application object of voipd and its main loop.
//
// The runtime (loop, timers, sockets, resolver, SIP stack, transport) runs
// on its own. Call control plugs in through a table of entry points that it
// registers with app_set_phone_ops before app_init; any entry left empty is
// skipped, so with no table the runtime runs alone.
#pragma once

#include <sys/time.h>
#include <ctime>

#include <osip2/osip.h>
#include <osipparser2/sdp_message.h>

#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/resolv.h"
#include "runtime/transport.h"

struct phone;    // the phone agent, defined by call control
struct call;     // one SIP call of the phone agent
struct app_options;

// What the transport needs to know of the call an ACK belongs to.
struct call_ack_info {
    int is_current;        // the call is its line's current call
    int offer_in_invite;   // the INVITE carried the SDP offer
    int line_held;         // the line is in the HELD state
};

struct phone_ops {
    // Start-up, in the order app_init calls them.
    int (*phone_init)(phone **phone, app *a);
    int (*phone_set_config)(phone *p, const app_options *opt);
    int (*phone_set_config_from_syscfg)(phone *p);
    // 0 or more: done; -2: no server configured; other: retry in 2 s.
    int (*phone_set_addr)(phone *p, resolver *res);
    int (*phone_create_socket)(phone *p, klist *sockets);
    int (*phone_set_timer)(phone *p, ktimer *timers);
    void (*p2p_send_dumy_login_state)(app *a);
    int (*phone_destroy)(phone *p);
    // Each loop turn: frees at most one finished SIP transaction.
    int (*phone_trans_remove)(phone *p);
    // Transport.
    int (*phone_keepalive)(phone *p);
    call *(*phone_search_call_by_dialog_uas)(phone *p, osip_message_t *msg);
    int (*call_ack_state)(phone *p, call *c, call_ack_info *info);
    // Takes ownership of `sdp`.
    int (*call_set_remote_sdp)(phone *p, call *c, sdp_message_t *sdp);
    int (*phone_init_media)(phone *p, call *c, int use_local, int no_enable);
    // 0 when the datagram was a STUN answer and has been taken.
    int (*stun_filter)(phone *p, const char *data, int len);
    // After the SIP stack's send callback queued a message (resend records).
    int (*phone_sent)(phone *p, osip_transaction_t *tr, osip_message_t *msg, const char *host,
                      int port);
    // 1 when `from` is one of the accounts' servers or proxies.
    int (*phone_trusted_source)(phone *p, const sockaddr_in *from);
};

// The relay client's entry points, registered by it (none by default:
// then no relay server can be bound).
struct relay_sock;
struct relay_ops {
    relay_sock *(*relay_socket)(int family, int type, int protocol);
    // Options 3 server address (sockaddr_in), 4 user, 5 password (texts),
    // 6 scramble flag (int).
    int (*relay_setopt)(relay_sock *sock, int option, const void *value);
    int (*relay_bind)(relay_sock *sock, const sockaddr *addr, socklen_t len);
    int (*relay_get_last_error)(relay_sock *sock);
    int (*relay_close)(relay_sock *sock);
    int (*relay_socket_no)(relay_sock *sock);
    ssize_t (*relay_sendto)(relay_sock *sock, const void *data, size_t len, int flags, const sockaddr *peer,
                            socklen_t peer_len);
    ssize_t (*relay_recvfrom)(relay_sock *sock, void *buf, size_t size, int flags, sockaddr *peer,
                              socklen_t *peer_len);
};

struct app {
    kobject obj;
    struct phone *phone;
    ktimer timers;
    klist sockets;
    struct resolver resolver;
    osip_t *osip;
    struct transport transport;
    klist finished;   // transactions the stack has ended, freed one per turn
    relay_sock *relay;  // the bound relay socket, when a relay is in use
};

extern app ast_app;

void app_set_phone_ops(const phone_ops *ops);
void app_set_relay_ops(const relay_ops *ops);
const relay_ops &app_relay_ops();
// The relay socket when `fd` is the relay's local socket, else none.
relay_sock *app_relay_of(app *a, int fd);
// Takes the next "host[:port]" entry of a comma-separated list at
// `*cursor` (cut in place; the cursor becomes none after the last) into
// `addr`, the name looked up through `res`. 1 for an entry, 0 at the end,
// -1 when the host does not resolve.
int get_next_relay_server_addr(char **cursor, sockaddr_in *addr, resolver *res);
const phone_ops &app_phone_ops();

// Builds the application object; 0, or -1 after a logged failure.
int app_init(app *a, app_options *opt);
// Builds only the runtime parts (timers, sockets, resolver, SIP stack,
// transport) without the phone agent and the SIP socket.
int app_init_runtime(app *a, const char *resolv_conf, const char *hosts);
void app_destroy(app *a);
// One loop turn; `max_wait_ms` (>= 0) bounds the wait.
void app_run_once(app *a, int max_wait_ms = -1);
[[noreturn]] void app_run(app *a);
void osip_transaction_loop(osip_t *osip);
// The wait of the loop: the nearer of the stack's next timer and ours.
int app_timeout(app *a);
[[noreturn]] void loop();
