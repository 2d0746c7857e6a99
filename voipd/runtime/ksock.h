// Registered sockets and their send queues.
//
// Every descriptor of voipd is a ksock in one list ordered by descriptor.
// ksock_run polls them all once per loop turn and dispatches readable,
// writable and error events to the socket's three callbacks. Nothing writes
// to a socket directly: senders queue a copy of the datagram and the send
// callback takes one off the queue per writable event.
#pragma once

#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "runtime/klist.h"

struct resolver;
struct ksock;

using ksock_cb = int (*)(ksock *sock);

struct ksock {
    kobject obj;
    int fd;              // -1: closed by its owner, dropped by the next pass
    klist recv_queue;    // recv_buf, unused by the program
    klist send_queue;    // send_buf, oldest first
    ksock_cb send_cb;
    ksock_cb recv_cb;
    ksock_cb error_cb;
    void *context;
    pollfd *slot;        // entry of the current pass; none until polled
    resolver *lookups;   // resolver holding datagrams waiting for a name
    int64_t send_held_until_us;  // real time before which writability is not asked for; 0: not held
};

struct send_buf {
    kobject obj;
    char *data;
    int32_t len;
    sockaddr *addr;      // none for a connected socket
    socklen_t addrlen;
    int32_t plain;       // sent as it is, past any datagram scheme
};

using recv_buf = send_buf;

// The loop's one scratch buffer for received datagrams and built texts:
// room for the largest datagram and its terminating NUL. Its content holds
// only until the user returns to the loop.
constexpr int GS_BUFFER_SIZE = 65535;
extern char gs_buffer[GS_BUFFER_SIZE + 1];

int ksock_init(ksock *sock, void *owner);
ksock *ksock_create(void *owner);
int ksock_destroy(void *sock);
int ksock_cmp(const void *a, const void *b);
// The socket list's settings, for klist_init by its owner.
int ksock_list_init(klist *sockets);

int send_buf_init(send_buf *buf, void *owner);
send_buf *send_buf_create(void *owner);
int send_buf_destroy(void *buf);
int recv_buf_init(recv_buf *buf, void *owner);
recv_buf *recv_buf_create(void *owner);
int recv_buf_destroy(void *buf);

int ksock_register(klist *sockets, int fd, ksock_cb send_cb, ksock_cb recv_cb,
                   ksock_cb error_cb, void *context);
int ksock_unregister(klist *sockets, int fd);
ksock *ksock_find(klist *sockets, int fd);

// `plain`: the datagram passes no scrambling scheme (STUN requests).
int ksock_sendto(klist *sockets, int fd, const void *data, int len,
                 const sockaddr *addr, socklen_t addrlen, bool plain = false);
int ksock_send(klist *sockets, int fd, const void *data, int len);
int ksock_dns_sendto(klist *sockets, int fd, const void *data, int len,
                     const char *host, int port, resolver *res, bool plain = false);
int send_buf_resolv(int failed, const uint32_t *addr, void *buf);

// Puts a datagram that could not be sent yet back at the head of its queue.
void ksock_requeue(ksock *sock, send_buf *buf);
// Stops asking for writability for `ms` milliseconds of real time, after
// a send that would have blocked on a peer whose state poll cannot report:
// an unconnected unix datagram socket stays "writable" while the
// receiver's queue is full, so polling it for writing would only spin.
void ksock_hold_send(ksock *sock, int ms);

// Reads from a stream descriptor (standard input of the console, a
// connection). At its end the socket is marked closed, so the loop stops
// polling a descriptor that would stay readable for ever; the descriptor
// itself is left to its owner. Returns what read returned.
ssize_t ksock_read(ksock *sock, void *buf, size_t cap);

int ksock_run(klist *sockets, int timeout_ms);
