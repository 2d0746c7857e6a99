// vgw's relay client: datagram sockets whose traffic goes through a relay
// server speaking SOCKS 5 (UDP ASSOCIATE), with the relay's own commands 4
// (an association with a 4-byte token) and 5 (UDP carried over TCP
// connections), its method 219 (an MD5 proof, then payloads XORed with the
// nonce byte) and its 10-byte keepalives; and blocking stream CONNECT,
// BIND, listen and accept through the same relay.
//
// Operations that can fail return -1 and leave an errno value (or a refused
// request's SOCKS reply code) as the socket's last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

struct relay_sock;

enum {
    RELAY_OPT_CONNECT_TIMEOUT = 1,
    RELAY_OPT_ASYNC = 2,
    RELAY_OPT_SERVER = 3,
    RELAY_OPT_USERNAME = 4,
    RELAY_OPT_PASSWORD = 5,
};

enum {
    RELAY_STATE_CONNECTING = 0,
    RELAY_STATE_GREETING = 1,
    RELAY_STATE_AUTH = 2,
    RELAY_STATE_REQUEST = 3,
    RELAY_STATE_DONE = 4,
};

// Fills the server table from "relay-server" (up to 5 of "host[:port]")
// and "relay-port" (default 1080): 0 when the first entry is set, else -1.
int relay_socket_init();
// The table's entry `i` (family 0 when unset) and the current entry.
sockaddr_in relay_server_entry(int i);
int relay_server_current();

// Family AF_INET only; type SOCK_DGRAM or SOCK_STREAM.
relay_sock *relay_socket(int family, int type, int protocol);
int relay_setopt(relay_sock *s, int option, const void *value);
// Binds the local UDP socket to the address's port and runs the UDP
// command (5 with "relay-udp-over-tcp", 4 with "relay-udp-ext1", else 3)
// blocking against the socket's relay. A port of 0 is replaced, in `addr`,
// by a random one. 0 when done.
int relay_bind(relay_sock *s, sockaddr_in *addr, socklen_t len);
// Streams, blocking: CONNECT through the relay to `addr`. relay_bind on a
// stream socket runs BIND; after relay_listen, relay_accept waits (no
// longer than the connect timeout) for the relay's second reply and hands
// the connection to a new socket, the peer's address in `addr`: none with
// 4 when a keepalive came instead, 110 when no peer came in time.
int relay_connect(relay_sock *s, const sockaddr_in *addr, socklen_t len);
int relay_listen(relay_sock *s);
relay_sock *relay_accept(relay_sock *s, sockaddr_in *addr, socklen_t *len);
// Stream data, XORed under method 219.
int relay_send(relay_sock *s, const void *buf, size_t len, int flags);
// With RELAY_OPT_ASYNC set, a stream's CONNECT or BIND returns -1 with 115
// and goes on on the event loop (state 4 when done, else the last error);
// a listener binds the same address again on the loop after each accept.
// Selections: callback(context, events, local descriptor) for the events
// of the done socket; keepalives on a listener are taken first. Events 0
// cancels.
typedef void (*relay_select_callback)(void *context, int events, int fd);
int relay_async_select(relay_sock *s, int events, void *context, relay_select_callback callback);
int relay_async_cancel_select(relay_sock *s, void *context, relay_select_callback callback);
// The payload through the relay to `to`: payload bytes sent, or -1 (11:
// dropped, no UDP-over-TCP connection free).
int relay_sendto(relay_sock *s, const void *buf, size_t len, int flags, const sockaddr_in *to, socklen_t tolen);
// One relayed datagram's payload with the sender named in its header; -1
// with 4 when a keepalive was taken instead, 33 for a malformed one, 11
// when nothing is waiting or it came from a stranger.
int relay_recvfrom(relay_sock *s, void *buf, size_t cap, int flags, sockaddr_in *from, socklen_t *fromlen);
int relay_recv(relay_sock *s, void *buf, size_t cap, int flags);
// Where peers reach this socket through the relay: the relay's address
// with the local port. 0, or -1 before the command is done.
int relay_getsockname(relay_sock *s, sockaddr_in *addr, socklen_t *len);
// One keepalive request to the relay's UDP address.
int relay_keepalive(relay_sock *s);
// A datagram that reached the local descriptor outside relay_recvfrom (the
// relay transport's loopback path): a keepalive from the relay's UDP
// address is answered or counted. True when it was one.
bool relay_take_keepalive(relay_sock *s, const unsigned char *buf, size_t len, const sockaddr_in &from);
// Whether `from` may send to the local socket: the relay's UDP address or
// one of the socket's own UDP-over-TCP connections.
bool relay_is_relay_source(const relay_sock *s, const sockaddr_in &from);
void relay_close(relay_sock *s);

int relay_get_sock(const relay_sock *s);
int relay_get_last_error(const relay_sock *s);
int relay_get_state(const relay_sock *s);
int relay_get_command(const relay_sock *s);
int relay_udpconn_count(const relay_sock *s);
int relay_keepalive_misses(const relay_sock *s);
const unsigned char *relay_get_token(const relay_sock *s);

// TCP no-delay, quick-ack and keepalive on.
void udpconn_set_sock_options(int fd);
// Bytes still in the socket's send queue, or -1.
int udpconn_check_sendq(int fd);
