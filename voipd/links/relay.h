// voipd's relay socket: a SOCKS 5 client (user/password or ZOQ method)
// whose datagram socket carries every SIP datagram through the relay in
// the SOCKS UDP header, with 10-byte keepalives on the control connection
// and to the relay's UDP address.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

struct relay_sock;
struct relay_ops;

// Options of relay_setopt.
constexpr int RELAY_OPT_TIMEOUT = 1;   // int, seconds
constexpr int RELAY_OPT_SERVER = 3;    // sockaddr_in
constexpr int RELAY_OPT_USER = 4;      // text or none
constexpr int RELAY_OPT_PASSWORD = 5;  // text or none
constexpr int RELAY_OPT_SCRAMBLE = 6;  // int

relay_sock *relay_socket(int family, int type, int protocol);
int relay_setopt(relay_sock *sock, int option, const void *value);
int relay_bind(relay_sock *sock, sockaddr *addr, socklen_t len);
int relay_connect(relay_sock *sock, const sockaddr *addr, socklen_t len);
int relay_do_cmd(relay_sock *sock, const sockaddr *addr, socklen_t len);
int relay_listen(relay_sock *sock, int backlog);
int relay_getsockname(relay_sock *sock, sockaddr *addr, socklen_t *len);
ssize_t relay_sendto(relay_sock *sock, const void *data, size_t len, int flags, const sockaddr *peer,
                     socklen_t peer_len);
ssize_t relay_recvfrom(relay_sock *sock, void *buf, size_t size, int flags, sockaddr *peer, socklen_t *peer_len);
ssize_t relay_send(relay_sock *sock, const void *data, size_t len, int flags);
ssize_t relay_recv(relay_sock *sock, void *buf, size_t size, int flags);
// 0, or -1 when sending fails or six keepalives in a row went unanswered.
int relay_keepalive(relay_sock *sock);
int relay_keepalive_ack(relay_sock *sock);
int relay_close(relay_sock *sock);
int _relay_close(relay_sock *sock);
int relay_socket_no(relay_sock *sock);
int relay_get_sock(relay_sock *sock);
void relay_set_sock(relay_sock *sock, int fd);
int relay_get_state(relay_sock *sock);
int relay_get_last_error(relay_sock *sock);
// Non-blocking connect waited for with poll: 0, ETIMEDOUT, or the error.
int timed_connect(int fd, const sockaddr *addr, socklen_t len, int seconds);

// The entry points the runtime's start-up and transport use.
const relay_ops *relay_client_ops();
