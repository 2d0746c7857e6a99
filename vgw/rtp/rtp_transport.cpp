/*
 * Carries RTP and RTCP over a pair of neighbouring UDP ports, behind a table of operations that
 * lets other kinds of transport take its place. rtp_transport_init picks the factory for new
 * transports; opening one binds its ports, and polling stores callbacks that socket_event runs
 * when the loop reports a socket ready. Receiving RTP only notes the sender:
 * rtp_transport_latch_sender makes it the remote address, and RTCP is accepted from that host
 * alone. The functions outside the unnamed namespaces also serve the other transports. Socket
 * operations fail with a negative errno value, the start-up functions with -1.
 */
#include "rtp_transport.h"

#include "rc4.h"

#include "gwprobe.h"
#include "loop.h"
#include "netif.h"
#include "options.h"
#include "sock.h"
#include "sockaddr.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Null until rtp_transport_init succeeds; a failed call leaves it unchanged.
rtp_transport *(*rtp_transport_factory)() = nullptr;

namespace {

// Set by portfwd_gateway_init, which must succeed before rtppfw_open uses the address.
sockaddr_in portfwd_gateway{};

sockaddr *as_sa(sockaddr_in *a) { return reinterpret_cast<sockaddr *>(a); }
const sockaddr *as_sa(const sockaddr_in *a) { return reinterpret_cast<const sockaddr *>(a); }

bool is_set(const sockaddr_in &a) { return a.sin_family == AF_INET; }

bool is_loopback_peer(const sockaddr_in &a)
{
    return is_set(a) && a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// A colon separates like a comma, so "5000:5010" names two ports and not a range.
const char *element_separators = " \t,;:";

// One number of the list in C notation; false when there is none.
bool read_number(const char *&p, long &value, long largest = 65534)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x1388" is 5000. The default limit of 65534 leaves
    // room for the RTCP port above; on failure `p` does not move.
    value = strtol(p, &end, 0);
    if (end == p || errno != 0 || value < 0 || value > largest)
        return false;
    p = end;
    return true;
}

// Works in place, and both ways, since RC4 is its own inverse. The state is set up anew for each
// datagram, so a lost or reordered one does not spoil those after it.
void rc4_transform(const rtp_transport *t, uint8_t *buffer, int length)
{
    if (!t->rc4_key || length <= 0)
        return;
    rc4_state state;
    rc4_setup(&state, reinterpret_cast<const unsigned char *>(t->rc4_key), strlen(t->rc4_key));
    rc4_crypt(&state, buffer, size_t(length));
}

void socket_event(void *context, int events, int fd);

// Registers `fd` for the events whose entries have a callback.
void update_registration(rtp_transport *t, int fd, int read_bit, int write_bit)
{
    if (fd < 0)
        return;
    int events = 0;
    // poll_table holds RTP readable, RTP writable, RTCP readable and RTCP writable at 0 to 3,
    // matching the bits of rtpudp_poll.
    if (t->poll_table[read_bit].callback)
        events |= SOCK_EVENT_READ;
    if (t->poll_table[write_bit].callback)
        events |= SOCK_EVENT_WRITE;
    if (events)
        register_sock(fd, events, t, socket_event);
    else
        unregister_sock(fd, t, socket_event);
}

// One callback per event: the first may close or free the transport, and
// the loop reports a socket that stays ready again on its next turn.
void socket_event(void *context, int events, int fd)
{
    auto *t = static_cast<rtp_transport *>(context);
    // A dropped socket is -1 in the transport, so a late event for its old descriptor matches
    // neither and is ignored.
    int base = fd == t->rtp_fd ? 0 : fd == t->rtcp_fd ? 2 : -1;
    if (base < 0)
        return;
    int entry = -1;
    // Reading goes before writing, and a socket error is given to the reader.
    if ((events & (SOCK_EVENT_READ | SOCK_EVENT_ERROR)) && t->poll_table[base].callback)
        entry = base;
    else if ((events & SOCK_EVENT_WRITE) && t->poll_table[base + 1].callback)
        entry = base + 1;
    // The callback gets the bit of its entry: RTCP readable is entry 2, so bit 4. Nothing may
    // touch `t` after this call.
    if (entry >= 0)
        t->poll_table[entry].callback(t->poll_table[entry].context, t, 1 << entry);
}

void close_sockets(rtp_transport *t) { rtp_transport_drop_sockets(t, true); }

int new_udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
}

sockaddr_in wildcard(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return a;
}

// Binds the pair at p and p+1: 1 bound, 0 taken (try the next), -errno
// when a socket cannot be made.
int bind_pair(rtp_transport *t, int p)
{
    int rtp = new_udp_socket();
    if (rtp < 0)
        return rtp;
    int rtcp = new_udp_socket();
    if (rtcp < 0) {
        close(rtp);
        return rtcp;
    }
    sockaddr_in a = wildcard(p), b = wildcard(p + 1);
    // Any bind failure counts as a taken pair. Both sockets are closed, so no half-bound pair
    // remains, and `t` is changed only on success.
    if (bind(rtp, as_sa(&a), sizeof a) < 0 || udp_bind(rtcp, as_sa(&b), sizeof b) < 0) {
        close(rtp);
        close(rtcp);
        return 0;
    }
    t->rtp_fd = rtp;
    t->rtcp_fd = rtcp;
    t->local_rtp = a;
    t->local_rtcp = b;
    return 1;
}

// With "rtp-port" the pairs are tried in the order of the list until it ends or cannot be read;
// without it, 10 random ones are tried. -EBUSY means that none could be bound.
int choose_ports(rtp_transport *t)
{
    const char *ports = app_getopt("rtp-port");
    if (ports) {
        rtp_port_cursor cursor;
        int p;
        while ((p = rtp_port_range_parse(ports, &cursor)) > 0) {
            int r = bind_pair(t, p);
            if (r != 0)
                return r < 0 ? r : 0;
        }
        return -EBUSY;
    }
    for (int attempt = 0; attempt < 10; attempt++) {
        // The mask makes the port even and at most 65534, and adding 5000 keeps it even: 4998
        // becomes 9998.
        int p = random() & 0xfffe;
        if (p <= 4999)
            p += 5000;
        int r = bind_pair(t, p);
        if (r != 0)
            return r < 0 ? r : 0;
    }
    return -EBUSY;
}

void set_tos(rtp_transport *t)
{
    const char *tos = app_getopt("rtp-tos");
    if (!tos)
        return;
    // Base 0 lets the option be written as "0xb8" or "184". A refused setting does not fail the
    // open.
    int value = int(strtol(tos, nullptr, 0));
    setsockopt(t->rtp_fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
    setsockopt(t->rtcp_fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
}

void rtpudp_release(rtp_transport *t)
{
    if (!t)
        return;
    close_sockets(t);
    free(t->rc4_key);
    free(t);
}

// The old sockets go first, which frees their ports for the new search. The new ones are not
// registered with the loop until rtpudp_poll is called.
int rtpudp_open(rtp_transport *t, uint32_t mode)
{
    close_sockets(t);
    int r = choose_ports(t);
    if (r < 0)
        return r;
    set_tos(t);
    free(t->rc4_key);
    const char *key = app_getopt("rc4-key");
    // The transport owns this copy; the next open or the release frees it.
    t->rc4_key = key ? strdup(key) : nullptr;
    t->mode = mode;
    return 0;
}

int rtppfw_open(rtp_transport *t, uint32_t mode)
{
    int r = rtpudp_open(t, mode);
    if (r < 0)
        return r;
    // The peer is told the gateway's address with the local port number, so the gateway has to
    // forward the same port.
    t->local_rtp.sin_addr = portfwd_gateway.sin_addr;
    t->local_rtcp.sin_addr = portfwd_gateway.sin_addr;
    return 0;
}

// The transport and its key stay, so it can be opened again. The callbacks are cleared and must be
// set anew.
void rtpudp_close(rtp_transport *t)
{
    close_sockets(t);
    memset(t->poll_table, 0, sizeof t->poll_table);
}

}  // namespace

// Changes the entries named in `bits` and keeps the others: 5 sets both readable entries. A null
// callback clears an entry, and a socket left with none is unregistered.
int rtpudp_poll(rtp_transport *t, int bits, void *context, rtp_transport_callback callback)
{
    for (int i = 0; i < 4; i++) {
        if (bits & (1 << i))
            t->poll_table[i] = {callback ? context : nullptr, callback};
    }
    update_registration(t, t->rtp_fd, 0, 1);
    update_registration(t, t->rtcp_fd, 2, 3);
    return 0;
}

namespace {

int send_to(int fd, uint8_t *buffer, int length, const sockaddr_in &to)
{
    if (fd < 0)
        return -EBADF;
    if (!is_set(to))
        return -EDESTADDRREQ;
    ssize_t n = sendto(fd, buffer, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT, as_sa(&to), sizeof to);
    return n < 0 ? -errno : int(n);
}

int receive_from(int fd, uint8_t *buffer, int capacity, sockaddr_in &from)
{
    if (fd < 0)
        return -EBADF;
    socklen_t len = sizeof from;
    // Cleared before the read, so after a failed receive rtp_transport_latch_sender finds no
    // sender and does nothing.
    from = {};
    ssize_t n = recvfrom(fd, buffer, size_t(capacity), MSG_DONTWAIT, as_sa(&from), &len);
    return n < 0 ? -errno : int(n);
}

// The caller's buffer is enciphered in place, even if the send then fails. Sending it again as it
// is would turn it back into plain text.
int rtpudp_send_rtp(rtp_transport *t, uint8_t *buffer, int length)
{
    rc4_transform(t, buffer, length);
    return send_to(t->rtp_fd, buffer, length, t->remote_rtp);
}

int rtpudp_send_rtcp(rtp_transport *t, uint8_t *buffer, int length)
{
    rc4_transform(t, buffer, length);
    return send_to(t->rtcp_fd, buffer, length, t->remote_rtcp);
}

int rtpudp_recv_rtp(rtp_transport *t, uint8_t *buffer, int capacity)
{
    int n = receive_from(t->rtp_fd, buffer, capacity, t->rtp_sender);
    if (n > 0)
        rc4_transform(t, buffer, n);
    return n;
}

// RTCP is taken only from the host that RTP goes to; its port is learnt,
// so a peer behind NAT still gets its reports.
int rtpudp_recv_rtcp(rtp_transport *t, uint8_t *buffer, int capacity)
{
    sockaddr_in from;
    int n = receive_from(t->rtcp_fd, buffer, capacity, from);
    if (n <= 0)
        return n;
    // The datagram has been read and is gone; -EAGAIN makes it look as if none had come. Its port
    // is not compared.
    if (!is_set(t->remote_rtp) || from.sin_addr.s_addr != t->remote_rtp.sin_addr.s_addr)
        return -EAGAIN;
    t->remote_rtcp = from;
    rc4_transform(t, buffer, n);
    return n;
}

// The local address for one output: the stored one, or with a wildcard
// address the interface that routes to the preferred remote address.
int local_addr_for(rtp_transport *t, const sockaddr_in &local, int fd, const sockaddr_in &first,
                   const sockaddr_in &second, sockaddr_in *out)
{
    if (!out)
        return 0;
    // The family is still 0 when the transport was never opened.
    if (local.sin_family != AF_INET)
        return -EAGAIN;
    if (local.sin_addr.s_addr != htonl(INADDR_ANY)) {
        *out = local;
        // A peer on this device cannot be told a gateway or mapped address, so loopback replaces
        // the stored one, with the port kept.
        if (is_loopback_peer(t->remote_rtp) || is_loopback_peer(t->remote_rtcp))
            out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    const sockaddr_in *remote = is_valid_addr(as_sa(&first), sizeof first) ? &first
                                : is_set(second)                           ? &second
                                                                           : nullptr;
    if (!remote)
        return -EAGAIN;
    // The route table names no interface for loopback destinations.
    if ((ntohl(remote->sin_addr.s_addr) >> 24) == 127) {
        *out = local;
        out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    ifi_info *ifi = ifi_select(fd, as_sa(remote));
    if (!ifi || !ifi->ifi_addr) {
        free_ifi_info(ifi);
        return -EHOSTUNREACH;
    }
    sockaddr_in result{};
    // ifi_addr belongs to the list, so it is copied before the list is freed.
    memcpy(&result, ifi->ifi_addr, sizeof result);
    free_ifi_info(ifi);
    result.sin_family = AF_INET;
    // The interface supplies just the address; the port has to be the one the socket is bound to.
    result.sin_port = local.sin_port;
    *out = result;
    return 0;
}

}  // namespace

// Each output prefers its own remote address and falls back on the other one. When the RTCP part
// fails, `rtp` may already be filled.
int rtpudp_get_local_addr(rtp_transport *t, sockaddr_in *rtp, sockaddr_in *rtcp)
{
    int r = local_addr_for(t, t->local_rtp, t->rtp_fd, t->remote_rtp, t->remote_rtcp, rtp);
    if (r < 0)
        return r;
    return local_addr_for(t, t->local_rtcp, t->rtcp_fd, t->remote_rtcp, t->remote_rtp, rtcp);
}

// Both families are checked before anything is stored, so a refused call changes neither address.
// A null pointer keeps the stored one.
int rtpudp_set_remote_addr(rtp_transport *t, const sockaddr_in *rtp, const sockaddr_in *rtcp)
{
    if ((rtp && rtp->sin_family != AF_INET) || (rtcp && rtcp->sin_family != AF_INET))
        return -EINVAL;
    if (rtp)
        t->remote_rtp = *rtp;
    if (rtcp)
        t->remote_rtcp = *rtcp;
    return 0;
}

int rtpudp_get_rtp_socket(rtp_transport *t) { return t->rtp_fd; }
int rtpudp_get_rtcp_socket(rtp_transport *t) { return t->rtcp_fd; }

rtp_transport *rtp_transport_create(const rtp_transport_ops *ops)
{
    auto *t = static_cast<rtp_transport *>(calloc(1, sizeof(rtp_transport)));
    if (!t)
        return nullptr;
    t->ops = ops;
    // 0 is a valid descriptor, so the zeroed memory alone would not mean "no socket". The zeroed
    // addresses do count as unset.
    t->rtp_fd = -1;
    t->rtcp_fd = -1;
    return t;
}

// Falls back on random() when the kernel gives no bytes, so it has no failure to report.
uint16_t rtp_random16()
{
    uint16_t r;
    if (getrandom(&r, sizeof r, 0) != sizeof r)
        r = uint16_t(random());
    return r;
}

// Pass false when something else owns the descriptors, as the STUN pool does; they then stay open
// and the transport merely forgets them.
void rtp_transport_drop_sockets(rtp_transport *t, bool close_fds)
{
    for (int *fd : {&t->rtp_fd, &t->rtcp_fd}) {
        if (*fd >= 0) {
            // Unregistered before the close, as the system may give the same number to the next
            // socket.
            unregister_sock(*fd, t, socket_event);
            if (close_fds)
                close(*fd);
            *fd = -1;
        }
    }
}

const rtp_transport_ops rtpudp_ops = {
    rtpudp_release,        rtpudp_open,           rtpudp_close,          rtpudp_poll,
    rtpudp_send_rtp,       rtpudp_recv_rtp,       rtpudp_send_rtcp,      rtpudp_recv_rtcp,
    rtpudp_get_local_addr, rtpudp_set_remote_addr, rtpudp_get_rtp_socket, rtpudp_get_rtcp_socket,
};

// Differs from rtpudp_ops in the open function alone.
const rtp_transport_ops rtppfw_ops = {
    rtpudp_release,        rtppfw_open,           rtpudp_close,          rtpudp_poll,
    rtpudp_send_rtp,       rtpudp_recv_rtp,       rtpudp_send_rtcp,      rtpudp_recv_rtcp,
    rtpudp_get_local_addr, rtpudp_set_remote_addr, rtpudp_get_rtp_socket, rtpudp_get_rtcp_socket,
};

rtp_transport *rtpudp_create() { return rtp_transport_create(&rtpudp_ops); }
rtp_transport *rtppfw_create() { return rtp_transport_create(&rtppfw_ops); }

// To be called once the packet last received was accepted, because rtp_sender is whoever sent it.
// The optional hook tells the transport that the peer has been heard.
void rtp_transport_latch_sender(rtp_transport *t)
{
    if (!is_set(t->rtp_sender))
        return;
    t->remote_rtp = t->rtp_sender;
    if (t->latched)
        t->latched(t);
}

// A missing or unreadable "portfwd-gwaddr" leads to detection of the gateway instead.
int portfwd_gateway_init()
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const char *text = app_getopt("portfwd-gwaddr");
    if (text && inet_pton(AF_INET, text, &a.sin_addr) == 1) {
        a.sin_family = AF_INET;
        portfwd_gateway = a;
        return 0;
    }
    sockaddr *found = detect_gateway_addr(as_sa(&a), len);
    if (!found || found->sa_family != AF_INET)
        return -1;
    memcpy(&portfwd_gateway, found, sizeof portfwd_gateway);
    portfwd_gateway.sin_port = 0;
    return 0;
}

// `count` matters for types 2 and 3, which fill a pool. The factory is set after that has
// succeeded, so no transport is made from a failed set-up.
int rtp_transport_init(int type, int count)
{
    switch (type) {
    case 0:
        rtp_transport_factory = rtpudp_create;
        return 0;
    case 1:
        if (portfwd_gateway_init() < 0)
            return -1;
        rtp_transport_factory = rtppfw_create;
        return 0;
    case 2:
        if (rtprelay_session_manager_init(count) < 0)
            return -1;
        rtp_transport_factory = rtprelay_create;
        return 0;
    case 3:
        if (rtpstun_session_manager_init(count) < 0)
            return -1;
        rtp_transport_factory = rtpstun_create;
        return 0;
    default:
        fprintf(stderr, "unknown arg: %d\n", type);
        return -1;
    }
}

// Gives one RTP port per call: "5000-5003,6000" yields 5000, 5002, 6000 and then -1. The cursor
// points into `text`, so the same text must stay in place between calls. Malformed text also gives
// -1, and null gives 0.
int rtp_port_range_parse(const char *text, rtp_port_cursor *c)
{
    if (!text)
        return 0;
    if (!c->at)
        c->at = text;
    for (;;) {
        while (c->in_range) {
            // Both ports of a pair must lie in the range, so "5000-5000" yields nothing, nor does
            // a range whose end is below its start.
            if (c->next + 1 > c->high) {
                c->in_range = false;
                break;
            }
            long p = c->next;
            c->next += 2;
            if (p > 0)
                return int(p);
        }
        const char *p = c->at + strspn(c->at, element_separators);
        if (!*p)
            return -1;
        long low;
        if (!read_number(p, low))
            return -1;
        // The dash must follow the number directly; after a blank the number counts as a single
        // port.
        if (*p != '-') {
            c->at = p;
            if (low > 0)
                return int(low);
            continue;
        }
        p++;
        long high;
        // An end may be 65535, because it can be the RTCP port of the last pair.
        if (!read_number(p, high, 65535))
            return -1;
        c->at = p;
        c->in_range = true;
        c->next = low;
        c->high = high;
    }
}
