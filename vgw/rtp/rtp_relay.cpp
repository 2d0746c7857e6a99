// The relay transport: RTP and RTCP through relay associations made once
// at start-up and kept in a pool, one session (an RTP and an RTCP relay
// socket on an even port pair) per channel. Peers on the phone itself are
// reached directly.
#include "rtp_transport.h"

#include "relay_client.h"
#include "rtp_relay.h"

#include "loop.h"
#include "options.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Once handed to the pool, a session is in one of two states: linked through next with
// idle_callback registered on both sockets, or held by a transport with next null and no idle
// reader. make_idle and make_busy do the switch.
struct rtprelay_session {
    rtprelay_session *next;
    relay_sock *rtp;
    relay_sock *rtcp;
};

struct rtprelay_pool {
    rtprelay_session *head;
};

rtprelay_pool *rtprelay_session_manager = nullptr;

namespace {

bool is_loopback(const sockaddr_in &a) { return a.sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

relay_sock *bound_relay_socket(int port)
{
    relay_sock *s = relay_socket(AF_INET, SOCK_DGRAM, 0);
    if (!s)
        return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (relay_bind(s, &a, sizeof a) == 0)
        return s;
    fprintf(stderr, "relay bind of port %d failed: %s\n", port, strerror(relay_get_last_error(s)));
    relay_close(s);
    return nullptr;
}

void set_tos(relay_sock *s, int value)
{
    setsockopt(relay_get_sock(s), IPPROTO_IP, IP_TOS, &value, sizeof value);
}

// Reads and discards what arrives on a pooled socket, so that it does not wait there for the next
// channel.
void idle_callback(void *context, int, int)
{
    unsigned char scratch[1024];
    relay_recv(static_cast<relay_sock *>(context), scratch, sizeof scratch, 0);
}

void make_idle(rtprelay_session *s)
{
    for (relay_sock *r : {s->rtp, s->rtcp})
        register_sock(relay_get_sock(r), SOCK_EVENT_READ, r, idle_callback);
}

// Must pass the same descriptor, context and callback as make_idle. Without it the idle reader
// would go on taking datagrams meant for the channel that now holds the session.
void make_busy(rtprelay_session *s)
{
    for (relay_sock *r : {s->rtp, s->rtcp})
        unregister_sock(relay_get_sock(r), r, idle_callback);
}

// Returns the session to the pool and drops the transport's sockets and poll entries. Clearing
// t->session keeps a close followed by a release from putting the same session in the pool twice.
void give_back(rtp_transport *t)
{
    auto *s = static_cast<rtprelay_session *>(t->session);
    if (s)
        rtprelay_session_manager_free(rtprelay_session_manager, s);
    t->session = nullptr;
    rtp_transport_drop_sockets(t, true);
    memset(t->poll_table, 0, sizeof t->poll_table);
}

void rtprelay_release(rtp_transport *t)
{
    if (!t)
        return;
    give_back(t);
    free(t);
}

int rtprelay_open(rtp_transport *t, uint32_t mode)
{
    if (!rtprelay_session_manager)
        return -EAGAIN;
    if (t->session)
        give_back(t);
    rtprelay_session *s = rtprelay_session_manager_alloc(rtprelay_session_manager);
    if (!s)
        return -EBUSY;
    // Duplicates give the transport descriptors of its own, so the relay sockets keep theirs when
    // the transport's are dropped and the session goes back to the pool.
    t->rtp_fd = dup(relay_get_sock(s->rtp));
    t->rtcp_fd = dup(relay_get_sock(s->rtcp));
    t->session = s;
    // t->session is already set here, so give_back finds the session and returns it to the pool.
    // errno is saved first because the calls in give_back may change it.
    if (t->rtp_fd < 0 || t->rtcp_fd < 0) {
        int err = errno;
        give_back(t);
        return -err;
    }
    socklen_t len = sizeof t->local_rtp;
    relay_getsockname(s->rtp, &t->local_rtp, &len);
    len = sizeof t->local_rtcp;
    relay_getsockname(s->rtcp, &t->local_rtcp, &len);
    t->mode = mode;
    return 0;
}

void rtprelay_close(rtp_transport *t) { give_back(t); }

int rtprelay_set_remote_addr(rtp_transport *t, const sockaddr_in *rtp, const sockaddr_in *rtcp)
{
    int r = rtpudp_set_remote_addr(t, rtp, rtcp);
    if (r < 0)
        return r;
    if (rtp)
        t->relay_rtp_loopback = is_loopback(*rtp);
    if (rtcp)
        t->relay_rtcp_loopback = is_loopback(*rtcp);
    return 0;
}

int send_one(rtp_transport *t, bool loopback, int fd, relay_sock *r, const uint8_t *buffer, int length,
             const sockaddr_in &to)
{
    if (!t->session)
        return -1;
    if (!loopback)
        return relay_sendto(r, buffer, size_t(length), 0, &to, sizeof to);
    // Does not block: when the socket buffer is full the call gives -1 and the packet is lost.
    ssize_t n = sendto(fd, buffer, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n < 0 ? -1 : int(n);
}

// A plain datagram on the loopback path; one from the relay's UDP address
// is the relay's keepalive, never media.
int receive_direct(int fd, relay_sock *r, uint8_t *buffer, int capacity, sockaddr_in &from)
{
    socklen_t len = sizeof from;
    from = {};
    ssize_t n = recvfrom(fd, buffer, size_t(capacity), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0)
        return -1;
    if (relay_is_relay_source(r, from)) {
        relay_take_keepalive(r, buffer, size_t(n), from);
        return -1;
    }
    return int(n);
}

int receive_one(rtp_transport *t, bool loopback, int fd, relay_sock *r, uint8_t *buffer, int capacity,
                sockaddr_in &from)
{
    if (!t->session)
        return -1;
    if (loopback)
        return receive_direct(fd, r, buffer, capacity, from);
    socklen_t len = sizeof from;
    return relay_recvfrom(r, buffer, size_t(capacity), 0, &from, &len);
}

int rtprelay_send_rtp(rtp_transport *t, uint8_t *buffer, int length)
{
    auto *s = static_cast<rtprelay_session *>(t->session);
    return send_one(t, t->relay_rtp_loopback, t->rtp_fd, s ? s->rtp : nullptr, buffer, length, t->remote_rtp);
}

int rtprelay_send_rtcp(rtp_transport *t, uint8_t *buffer, int length)
{
    auto *s = static_cast<rtprelay_session *>(t->session);
    return send_one(t, t->relay_rtcp_loopback, t->rtcp_fd, s ? s->rtcp : nullptr, buffer, length, t->remote_rtcp);
}

// The RTP session latches the sender once it accepted the packet.
int rtprelay_recv_rtp(rtp_transport *t, uint8_t *buffer, int capacity)
{
    auto *s = static_cast<rtprelay_session *>(t->session);
    return receive_one(t, t->relay_rtp_loopback, t->rtp_fd, s ? s->rtp : nullptr, buffer, capacity, t->rtp_sender);
}

// RTCP is taken only from the host that RTP goes to.
int rtprelay_recv_rtcp(rtp_transport *t, uint8_t *buffer, int capacity)
{
    auto *s = static_cast<rtprelay_session *>(t->session);
    sockaddr_in from{};
    int n = receive_one(t, t->relay_rtcp_loopback, t->rtcp_fd, s ? s->rtcp : nullptr, buffer, capacity, from);
    if (n < 0)
        return n;
    // Only the address is compared, not the port; the sender's port then becomes the destination
    // of our own RTCP. Until a remote RTP address is set, received RTCP is dropped.
    if (t->remote_rtp.sin_family != AF_INET || from.sin_addr.s_addr != t->remote_rtp.sin_addr.s_addr)
        return -1;
    t->remote_rtcp = from;
    return n;
}

} // namespace

const rtp_transport_ops rtprelay_ops = {
    rtprelay_release,      rtprelay_open,            rtprelay_close,        rtpudp_poll,
    rtprelay_send_rtp,     rtprelay_recv_rtp,        rtprelay_send_rtcp,    rtprelay_recv_rtcp,
    rtpudp_get_local_addr, rtprelay_set_remote_addr, rtpudp_get_rtp_socket, rtpudp_get_rtcp_socket,
};

rtp_transport *rtprelay_create() { return rtp_transport_create(&rtprelay_ops); }

// With *base 7301, 7301 + 2 = 7303 is rounded down to 7302 for RTP and RTCP gets 7303; the next
// call starts from 7302 and tries 7304. Ports below 2000 are moved up by 2000, which also covers
// the wrap past 65535. A failed bind sets *base to 0, so the next attempt picks a random port.
rtprelay_session *rtprelay_session_create(int *base)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        int p = *base ? uint16_t(*base + 2) : rtp_random16();
        if (p < 2000)
            p += 2000;
        p &= ~1;
        relay_sock *rtp = bound_relay_socket(p);
        if (!rtp) {
            *base = 0;
            continue;
        }
        relay_sock *rtcp = bound_relay_socket(p + 1);
        if (!rtcp) {
            relay_close(rtp);
            *base = 0;
            continue;
        }
        *base = p;
        auto *s = static_cast<rtprelay_session *>(calloc(1, sizeof(rtprelay_session)));
        if (!s) {
            relay_close(rtp);
            relay_close(rtcp);
            return nullptr;
        }
        if (const char *tos = app_getopt("rtp-tos")) {
            // Base 0 lets the option be decimal, hex or octal: 0xb8 and 184 are the same value.
            int value = int(strtol(tos, nullptr, 0));
            set_tos(rtp, value);
            set_tos(rtcp, value);
        }
        s->rtp = rtp;
        s->rtcp = rtcp;
        return s;
    }
    return nullptr;
}

// The session must already be out of the pool: nothing here unlinks it, and the list would keep a
// pointer to freed memory.
void rtprelay_session_release(rtprelay_session *s)
{
    make_busy(s);
    relay_close(s->rtp);
    relay_close(s->rtcp);
    free(s);
}

// Port pairs rise from one session to the next because base carries over. A failure returns -1 but
// leaves the sessions made so far in the pool; a second call adds to the existing pool.
int rtprelay_session_manager_init(int count)
{
    if (!rtprelay_session_manager)
        rtprelay_session_manager = static_cast<rtprelay_pool *>(calloc(1, sizeof(rtprelay_pool)));
    if (!rtprelay_session_manager)
        return -1;
    int base = rtp_random16() % 5000 + 5000;
    for (int i = 0; i < count; i++) {
        rtprelay_session *s = rtprelay_session_create(&base);
        if (!s)
            return -1;
        rtprelay_session_manager_free(rtprelay_session_manager, s);
    }
    return 0;
}

rtprelay_session *rtprelay_session_manager_alloc(rtprelay_pool *pool)
{
    rtprelay_session *s = pool ? pool->head : nullptr;
    if (!s)
        return nullptr;
    pool->head = s->next;
    s->next = nullptr;
    relay_keepalive(s->rtp);
    relay_keepalive(s->rtcp);
    make_busy(s);
    return s;
}

// The session must not be in the pool already, or the list would link back to itself. Registering
// the idle reader here covers new sessions as well as returned ones.
void rtprelay_session_manager_free(rtprelay_pool *pool, rtprelay_session *s)
{
    make_idle(s);
    s->next = pool->head;
    pool->head = s;
}

int rtprelay_pool_size()
{
    int n = 0;
    for (rtprelay_session *s = rtprelay_session_manager ? rtprelay_session_manager->head : nullptr; s; s = s->next)
        n++;
    return n;
}
