/*
 * Runs a poll loop over registered sockets and queues their outgoing datagrams. A send copies its
 * data into a send_buf on the socket's queue; ksock_run then asks for writability and calls the
 * send callback, which does the real output. A datagram for a host name not yet resolved is held
 * by the resolver until send_buf_resolv queues or drops it. Setting a socket's fd to -1 marks it
 * closed, and its record is removed at the end of a pass. Callbacks run inside ksock_run, so they
 * should close sockets by that mark.
 */
#include "runtime/ksock.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

#include "runtime/resolv.h"
#include "runtime/vlog.h"

char gs_buffer[GS_BUFFER_SIZE + 1];

int send_buf_init(send_buf *buf, void *owner)
{
    *buf = {};
    kobject_init(&buf->obj, "send_buf", owner, send_buf_destroy);
    return 0;
}

send_buf *send_buf_create(void *owner) { return kobject_create(send_buf_init, owner); }

int send_buf_destroy(void *p)
{
    auto *buf = static_cast<send_buf *>(p);
    if (!buf)
        return -1;
    // Both pointers may still be null, so this also cleans up a half-built datagram.
    free(buf->data);
    free(buf->addr);
    kobject_release(buf);
    return 0;
}

int recv_buf_init(recv_buf *buf, void *owner)
{
    send_buf_init(buf, owner);
    // send_buf_init has just set its own name and destroy function, so these must be replaced
    // afterwards.
    buf->obj.name = "recv_buf";
    buf->obj.destroy = recv_buf_destroy;
    return 0;
}

recv_buf *recv_buf_create(void *owner) { return kobject_create(recv_buf_init, owner); }

int recv_buf_destroy(void *buf) { return send_buf_destroy(buf); }

// Returns exactly 1, 0 or -1, as klist_insert_base requires, rather than a difference.
int ksock_cmp(const void *a, const void *b)
{
    int x = static_cast<const ksock *>(a)->fd;
    int y = static_cast<const ksock *>(b)->fd;
    return x == y ? 0 : x > y ? 1 : -1;
}

int ksock_list_init(klist *sockets)
{
    return klist_init(sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
}

int ksock_init(ksock *sock, void *owner)
{
    *sock = {};
    kobject_init(&sock->obj, "ksock", owner, ksock_destroy);
    // The zeroed value would be a valid descriptor, so "none" has to be set explicitly.
    sock->fd = -1;
    klist_init(&sock->recv_queue, KLIST_UNSORTED, recv_buf_destroy, nullptr);
    klist_init(&sock->send_queue, KLIST_UNSORTED, send_buf_destroy, nullptr);
    return 0;
}

ksock *ksock_create(void *owner) { return kobject_create(ksock_init, owner); }

// Like the list comparisons, 0 means a match: the waiting datagram belongs to this socket.
static int owned_by(void *context, void *sock)
{
    return static_cast<send_buf *>(context)->obj.owner == sock ? 0 : 1;
}

int ksock_destroy(void *p)
{
    auto *sock = static_cast<ksock *>(p);
    if (!sock)
        return -1;
    // Datagrams still waiting for a name die with their socket.
    if (sock->lookups)
        resolver_cancel(sock->lookups, send_buf_resolv, owned_by, sock);
    // Lookups are cancelled before this point because their datagrams point back to the socket
    // through `owner`. The descriptor itself is not closed here.
    klist_destroy(&sock->recv_queue);
    klist_destroy(&sock->send_queue);
    kobject_release(sock);
    return 0;
}

int ksock_register(klist *sockets, int fd, ksock_cb send_cb, ksock_cb recv_cb,
                   ksock_cb error_cb, void *context)
{
    ksock *sock = ksock_create(nullptr);
    if (!sock) {
        vlog("ksock_register: no memory for fd %d", fd);
        return -1;
    }
    sock->fd = fd;
    sock->send_cb = send_cb;
    sock->recv_cb = recv_cb;
    sock->error_cb = error_cb;
    sock->context = context;
    // From here the list owns the record. The same fd registered twice is kept twice, and
    // ksock_find returns the earlier one.
    if (klist_insert(sockets, sock) != 0) {
        vlog("ksock_register: cannot add fd %d", fd);
        ksock_destroy(sock);
        return -1;
    }
    return 0;
}

ksock *ksock_find(klist *sockets, int fd)
{
    // Only `fd` needs a value, since ksock_cmp reads nothing else.
    ksock key;
    key.fd = fd;
    return static_cast<ksock *>(klist_search(sockets, &key));
}

// Destroys the record at once, together with its queued datagrams. An unknown fd also returns 0.
int ksock_unregister(klist *sockets, int fd)
{
    ksock key;
    key.fd = fd;
    klist_delete(sockets, &key);
    return 0;
}

static send_buf *copy_datagram(ksock *sock, const void *data, int len,
                               const sockaddr *addr, socklen_t addrlen)
{
    send_buf *buf = send_buf_create(sock);
    if (!buf)
        return nullptr;
    // An empty datagram still gets one byte, so a null pointer can only mean that memory ran out.
    buf->data = static_cast<char *>(malloc(len > 0 ? len : 1));
    if (addr) {
        buf->addr = static_cast<sockaddr *>(malloc(addrlen));
        buf->addrlen = addrlen;
    }
    if (!buf->data || (addr && !buf->addr)) {
        send_buf_destroy(buf);
        return nullptr;
    }
    memcpy(buf->data, data, len);
    buf->len = len;
    if (addr)
        memcpy(buf->addr, addr, addrlen);
    return buf;
}

static int queue_datagram(klist *sockets, const char *who, int fd, const void *data,
                          int len, const sockaddr *addr, socklen_t addrlen, bool plain = false)
{
    ksock *sock = ksock_find(sockets, fd);
    if (!sock) {
        vlog("%s: fd %d is not registered", who, fd);
        return -1;
    }
    send_buf *buf = copy_datagram(sock, data, len, addr, addrlen);
    if (buf)
        buf->plain = plain;
    // `buf` may be null here, which send_buf_destroy accepts.
    if (!buf || klist_push_back(&sock->send_queue, buf) != 0) {
        vlog("%s: no memory", who);
        send_buf_destroy(buf);
        return -1;
    }
    return 0;
}

int ksock_sendto(klist *sockets, int fd, const void *data, int len,
                 const sockaddr *addr, socklen_t addrlen, bool plain)
{
    return queue_datagram(sockets, "ksock_sendto", fd, data, len, addr, addrlen, plain);
}

int ksock_send(klist *sockets, int fd, const void *data, int len)
{
    return queue_datagram(sockets, "ksock_send", fd, data, len, nullptr, 0);
}

int ksock_dns_sendto(klist *sockets, int fd, const void *data, int len,
                     const char *host, int port, resolver *res, bool plain)
{
    ksock *sock = ksock_find(sockets, fd);
    if (!sock) {
        vlog("ksock_dns_sendto: fd %d is not registered", fd);
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    // An address of 0 means that the name is not cached, and the datagram then has to wait for a
    // lookup.
    if (uint32_t cached = resolver_lookup(res, host)) {
        sin.sin_addr.s_addr = cached;
        return ksock_sendto(sockets, fd, data, len, reinterpret_cast<sockaddr *>(&sin), sizeof sin, plain);
    }
    send_buf *buf = copy_datagram(sock, data, len, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (buf)
        buf->plain = plain;
    // Once resolver_go returns 0 the datagram is in the resolver's hands, with its port set and
    // its address still zero. On any other result it is freed here.
    if (!buf || resolver_go(res, host, buf, send_buf_resolv) != 0) {
        send_buf_destroy(buf);
        return -1;
    }
    // Remembered so that ksock_destroy can cancel the lookups. There is room for one resolver, so
    // a socket's named sends should all use the same one.
    sock->lookups = res;
    return 0;
}

int send_buf_resolv(int failed, const uint32_t *addr, void *p)
{
    auto *buf = static_cast<send_buf *>(p);
    auto *sock = reinterpret_cast<ksock *>(buf->obj.owner);
    // Every path either queues the datagram or destroys it. It joins the back of the queue when
    // the answer arrives, so datagrams sent later to known addresses may go out first.
    if (failed || !addr || klist_push_back(&sock->send_queue, buf) != 0) {
        send_buf_destroy(buf);
        return 0;
    }
    reinterpret_cast<sockaddr_in *>(buf->addr)->sin_addr.s_addr = *addr;
    return 0;
}

void ksock_requeue(ksock *sock, send_buf *buf)
{
    // Goes to the head, so the datagram keeps its turn before the ones queued after it.
    if (klist_push(&sock->send_queue, buf) != 0)
        send_buf_destroy(buf);
}

// The hold is about the peer's socket, so it runs on real time, not on
// the timers' clock.
static int64_t real_now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void ksock_hold_send(ksock *sock, int ms)
{
    // Widened before multiplying, as an int product would overflow above 2,147,483 ms.
    sock->send_held_until_us = real_now_us() + int64_t(ms) * 1000;
}

// Whether the socket asks for writability in this pass. A held socket
// with queued data shortens the poll's `timeout_ms` so that it is tried
// again when the hold ends.
static bool wants_write(ksock *sock, int64_t now_us, int *timeout_ms)
{
    if (sock->send_queue.count == 0)
        return false;
    if (sock->send_held_until_us <= now_us) {
        sock->send_held_until_us = 0;
        return true;
    }
    // Rounded up so that the poll does not wake before the hold ends: 1500 us left gives (1500 +
    // 999) / 1000 = 2 ms, and 1 us gives 1 ms, not a zero timeout that would spin.
    int left_ms = int((sock->send_held_until_us - now_us + 999) / 1000);
    // A negative timeout waits without limit, so any hold replaces it; otherwise the shortest wait
    // wins.
    if (*timeout_ms < 0 || left_ms < *timeout_ms)
        *timeout_ms = left_ms;
    return false;
}

ssize_t ksock_read(ksock *sock, void *buf, size_t cap)
{
    ssize_t n;
    while ((n = read(sock->fd, buf, cap)) < 0 && errno == EINTR) {
    }
    // Only marks the socket; ksock_run removes the record later. `cap` must be above zero, since a
    // read of no bytes returns 0 too. Errors leave the fd as it is.
    if (n == 0) {
        vlog("fd %d: end of input, no longer read", sock->fd);
        sock->fd = -1;
    }
    return n;
}

static int is_closed(const void *item, const void *)
{
    return static_cast<const ksock *>(item)->fd == -1 ? 0 : 1;
}

int ksock_run(klist *sockets, int timeout_ms)
{
    // Kept between calls to reuse its storage. The sockets' slots point into it, so a callback
    // must not call ksock_run again.
    static std::vector<pollfd> fds;
    fds.assign(sockets->count, pollfd{});
    size_t i = 0;
    int64_t now_us = real_now_us();
    for (klist_item *n = sockets->head; n; n = n->next, ++i) {
        auto *sock = static_cast<ksock *>(n->item);
        fds[i].fd = sock->fd;
        // A socket without a receive callback is only written (the
        // console's standard output).
        fds[i].events = (sock->recv_cb ? POLLIN : 0) | (wants_write(sock, now_us, &timeout_ms) ? POLLOUT : 0);
        sock->slot = &fds[i];
    }
    int rc;
    // A wait interrupted by a signal starts over with the full timeout.
    while ((rc = poll(fds.data(), fds.size(), timeout_ms)) < 0 && errno == EINTR) {
    }
    if (rc >= 0) {
        // Sockets registered by a callback of this pass have no slot yet:
        // they are polled from the next pass on. A socket that a callback
        // has closed (fd -1) gets no further callbacks.
        for (klist_item *n = sockets->head; n; n = n->next) {
            auto *sock = static_cast<ksock *>(n->item);
            pollfd *slot = sock->slot;
            if (!slot || slot->fd < 0)
                continue;
            short ev = slot->revents;
            // Asked again before each callback, because the one before may have closed the socket.
            auto open = [sock] { return sock->fd >= 0; };
            if ((ev & POLLIN) && sock->recv_cb && open())
                sock->recv_cb(sock);
            if ((ev & POLLOUT) && sock->send_cb && sock->send_queue.count > 0 && open())
                sock->send_cb(sock);
            if ((ev & (POLLERR | POLLHUP | POLLNVAL)) && sock->error_cb && open())
                sock->error_cb(sock);
        }
    }
    // Done even when poll fails, so that no slot outlives the pass.
    for (klist_item *n = sockets->head; n; n = n->next)
        static_cast<ksock *>(n->item)->slot = nullptr;
    // Takes out at most one closed socket per pass. Others stay until later passes, and poll
    // ignores their negative descriptors meanwhile. The key is unused by is_closed.
    klist_delete_ex(sockets, nullptr, is_closed);
    return rc < 0 ? -1 : 0;
}
