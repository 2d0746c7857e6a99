// Socket helpers: open, bind, connect and listen on TCP, UDP and unix
// stream sockets, pass descriptors over unix sockets, and wait on or query
// one socket.
//
// Descriptor argument: the TCP and UDP helpers make a new socket when it is
// 0 or below, the unix helpers when it is below 0 (so 0 can be passed). A
// socket made by a helper is closed again when a later step fails; a
// descriptor given by the caller is never closed. Failures return -1 with
// errno as the failing call left it. TCP and UDP addresses must pass
// is_valid_addr (an IPv4 record; a length of 0 means 16).
//
// Unix socket paths are device paths: they are taken inside the phone's
// root (phone_path). A path that does not fit the address record fails
// with ENAMETOOLONG. Listening sockets are made with mode 0600.
#pragma once

#include <sys/socket.h>

// SO_LINGER (on, 5 s), then a blocking connect.
int tcp_connect(int fd, const struct sockaddr *addr, socklen_t len);
// SO_REUSEADDR, then bind.
int tcp_bind(int fd, const struct sockaddr *addr, socklen_t len);
// tcp_bind, SO_LINGER (on, 5 s), listen with a backlog of 8.
int tcp_listen(int fd, const struct sockaddr *addr, socklen_t len);
int udp_connect(int fd, const struct sockaddr *addr, socklen_t len);
// SO_REUSEADDR, then bind. A multicast group address binds 0.0.0.0 with its
// port and joins the group. Port 0 binds a random port of 5000 to 65535 (up
// to 100 tries) and writes it into `addr`.
int udp_bind(int fd, struct sockaddr *addr, socklen_t len);

// Removes any file at `path`, binds and listens with a backlog of 1.
int unix_listen(int fd, const char *path);
int unix_connect(int fd, const char *path);

// A named message with data and descriptors (send_ctlmsg, recv_ctlmsg).
struct ctlmsg {
    char name[32];
    int *fds;    // descriptors to send, or room for received ones
    int count;   // how many to send, or room for how many
    void *data;
    int length;  // bytes to send; on receiving, capacity in and bytes stored out
};

// One message: the name with its terminator, then the data; the
// descriptors ride along as SCM_RIGHTS. Returns the bytes sent, or -1.
int send_ctlmsg(int fd, struct ctlmsg *msg);
// Receives one message (at most 4096 bytes) into `msg`; descriptors beyond
// msg->count are dropped, slots of the array that got none are set to -1.
// Returns the bytes received, or -1.
int recv_ctlmsg(int fd, struct ctlmsg *msg);

// Connects `fd` to `addr`, waiting at most `timeout_ms` milliseconds (real
// time) for the connection to complete: 1 connected, 0 timed out, -1
// failed (a refused connection, an error pending after the wait). The
// socket is non-blocking only for the attempt; its flags are restored.
int timed_connect(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms);

// The socket's pending error (SO_ERROR), or -1 when it cannot be read.
int getsockerr(int fd);
// Polls one descriptor: the reported events, 0 on time-out, below 0 on
// failure. `timeout` in milliseconds, -1 without limit.
int wait_socket(int fd, int events, int timeout);

// The first IPv4 address of `name` (the own host name when NULL) into
// `addr`, with the family AF_INET; the port is left alone. 0 or -1.
int gethostaddr(const char *name, struct sockaddr *addr, socklen_t len);
// The own host name in a buffer that gethostaddr shares, or NULL.
char *get_hostname();
