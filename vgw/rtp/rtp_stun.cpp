// The STUN transport: socket pairs made at start-up whose public addresses
// a STUN server reports, refreshed every 30 s, kept in a pool (one pair
// per channel). Towards a public peer the transport first sends probes
// with a short time-to-live to open the NAT, holding media back meanwhile.
#include "rtp_stun.h"
#include "rtp_transport.h"

#include "stunlib.h"

#include "loop.h"
#include "options.h"
#include "sock.h"
#include "timer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int refresh_ms = 30000;
// At one probe per 50 ms, media is held back for about 1.5 s and probing gives up after about 2 s.
constexpr int try_ms = 50;
constexpr int last_try = 40;   // probes 0..40: 41 in all
constexpr int hold_tries = 30; // media waits for this many probes

// Set by stun_server_init once the host is known; take_refresh compares senders with it to tell
// STUN answers from media.
sockaddr_in stun_server{};

} // namespace

// A pair is either on the pool's list or with one transport. Its sockets belong to the handlers
// and stay open between users, so the mapped addresses can be kept fresh.
struct rtpstun_session {
    rtpstun_session *next;
    // These keep running while a transport uses the pair, so answers can arrive among the media.
    timer *refresh[2];
    // Made at the first probing of a side, then kept for later users of the pair.
    timer *trying[2];
    // Probes sent since the last restart; index 0 is RTP and 1 is RTCP.
    int tries[2];
    bool try_active[2];
    stun_handler handler[2];  // RTP, RTCP
    rtp_transport *user;      // the transport holding the session
};

struct rtpstun_pool {
    rtpstun_session *head;
};

// Null until rtpstun_session_manager_init has run; rtpstun_open returns -EAGAIN until then.
rtpstun_pool *rtpstun_session_manager = nullptr;

namespace {

sockaddr *as_sa(sockaddr_in *a) { return reinterpret_cast<sockaddr *>(a); }

// The two failures differ for rtpstun_session_create: -1 means no socket could be made, so another
// port would not help; -2 means the bind failed, so another port may work.
int bound_udp(int port)
{
    // The socket stays in blocking mode, which is why the receives and media sends below pass
    // MSG_DONTWAIT.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (bind(fd, as_sa(&a), sizeof a) < 0) {
        close(fd);
        return -2;
    }
    return fd;
}

void refresh_timeout(void *context) { send_bindingreq(static_cast<stun_handler *>(context)); }

// An idle socket takes Binding Responses and drops everything else.
void idle_read(rtpstun_session *s, int side)
{
    stun_handler &h = s->handler[side];
    unsigned char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(h.udp_fd, buf, sizeof buf, MSG_DONTWAIT, as_sa(&from), &len);
    if (n > 0)
        stun_take_response(&h, buf, size_t(n), from, false);
}

void rtpstun_rtp_sock_callback(void *context, int, int) { idle_read(static_cast<rtpstun_session *>(context), 0); }
void rtpstun_rtcp_sock_callback(void *context, int, int) { idle_read(static_cast<rtpstun_session *>(context), 1); }

void make_idle(rtpstun_session *s)
{
    register_sock(s->handler[0].udp_fd, SOCK_EVENT_READ, s, rtpstun_rtp_sock_callback);
    register_sock(s->handler[1].udp_fd, SOCK_EVENT_READ, s, rtpstun_rtcp_sock_callback);
}

// Takes off the readers that make_idle registered before a transport polls the same descriptors;
// otherwise idle_read could swallow media.
void make_busy(rtpstun_session *s)
{
    unregister_sock(s->handler[0].udp_fd, s, rtpstun_rtp_sock_callback);
    unregister_sock(s->handler[1].udp_fd, s, rtpstun_rtcp_sock_callback);
}

// A zeroed address has family 0 and so counts as not given.
bool is_set(const sockaddr_in &a) { return a.sin_family == AF_INET; }

// Of the loopback network only INADDR_LOOPBACK itself matches; its other addresses are probed like
// a public peer.
bool is_local_peer(const sockaddr_in &a)
{
    return a.sin_addr.s_addr == htonl(INADDR_ANY) || a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// The timer object is kept for the next restart. Clearing try_active also ends the media hold in
// send_side, whatever the probe count is.
void stop_try(rtpstun_session *s, int side)
{
    if (s->try_active[side] && s->trying[side])
        stop_timer(s->trying[side]);
    s->try_active[side] = false;
}

// One tick of the probing. With tries at 0 the first probe goes out and tries becomes 1; the 41st
// goes out at 40; the next tick finds 41, above last_try, and stops the timer.
void try_timeout(rtp_transport *t, int side)
{
    auto *s = static_cast<rtpstun_session *>(t->session);
    if (!s)
        return;
    if (s->tries[side] > last_try) {
        stop_try(s, side);
        return;
    }
    s->tries[side]++;
    // The address is read again at each tick, so a changed remote address is probed without a new
    // timer.
    const sockaddr_in &to = side == 0 ? t->remote_rtp : t->remote_rtcp;
    stun_trysend(side == 0 ? t->rtp_fd : t->rtcp_fd, 3, &to, sizeof to, 1);
}

void send_trysend_rtp(void *context) { try_timeout(static_cast<rtp_transport *>(context), 0); }
void send_trysend_rtcp(void *context) { try_timeout(static_cast<rtp_transport *>(context), 1); }

// When the timer already runs, resetting the count is enough: it holds media for another 30
// probes. If no timer can be made, try_active stays false and media goes out unheld.
void restart_try(rtp_transport *t, rtpstun_session *s, int side)
{
    s->tries[side] = 0;
    if (!s->trying[side]) {
        s->trying[side] = side == 0 ? _create_timer(try_ms, t, send_trysend_rtp, "send_trysend_rtp")
                                    : _create_timer(try_ms, t, send_trysend_rtcp, "send_trysend_rtcp");
        if (!s->trying[side])
            return;
    }
    if (!s->try_active[side]) {
        // The timer outlives the transport it was made for. Without the new context the callback
        // would get an earlier user of the pair, which may have been freed.
        s->trying[side]->context = t;
        s->try_active[side] = true;
        start_timer(s->trying[side], 0);
    }
}

void use_own_addresses(rtp_transport *t)
{
    socklen_t len = sizeof t->local_rtp;
    getsockname(t->rtp_fd, as_sa(&t->local_rtp), &len);
    len = sizeof t->local_rtcp;
    getsockname(t->rtcp_fd, as_sa(&t->local_rtcp), &len);
}

// The peer spoke (a packet the RTP session accepted): media flows at once.
void peer_spoke(rtp_transport *t)
{
    // This covers the RTP side; RTCP probing ends in rtpstun_recv_rtcp, when a datagram from the
    // peer's host arrives there.
    if (auto *s = static_cast<rtpstun_session *>(t->session))
        stop_try(s, 0);
}

int rtpstun_set_remote_addr(rtp_transport *t, const sockaddr_in *rtp, const sockaddr_in *rtcp)
{
    int r = rtpudp_set_remote_addr(t, rtp, rtcp);
    if (r < 0)
        return r;
    auto *s = static_cast<rtpstun_session *>(t->session);
    // Without a socket pair the addresses are merely stored; rtpstun_open passes them here again
    // once it has one.
    if (!s || t->rtp_fd < 0 || t->rtcp_fd < 0)
        return 0;
    const sockaddr_in *given[2] = {rtp, rtcp};
    for (int side = 0; side < 2; side++) {
        if (!given[side])
            continue;
        if (is_local_peer(*given[side])) {
            // Old-style hold (0.0.0.0) sends nothing and keeps the mapped
            // addresses; only a peer on the phone uses the sockets' own.
            stop_try(s, side);
            if (given[side]->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
                use_own_addresses(t);
            continue;
        }
        restart_try(t, s, side);
    }
    return 0;
}

// Returns the pair to the pool with its sockets open. Clearing t->session makes a second call do
// nothing, so a close followed by a release is fine.
void give_back(rtp_transport *t)
{
    auto *s = static_cast<rtpstun_session *>(t->session);
    if (!s)
        return;
    for (int side = 0; side < 2; side++) {
        stop_try(s, side);
        s->tries[side] = 0;
    }
    // The descriptors must not be closed, as the handlers still use them. This also removes the
    // transport's registration, so it has to come before make_idle registers the same descriptors.
    rtp_transport_drop_sockets(t, false);
    memset(t->poll_table, 0, sizeof t->poll_table);
    make_idle(s);
    s->user = nullptr;
    // The pair goes to the head of the list, so it is the next one handed out.
    s->next = rtpstun_session_manager->head;
    rtpstun_session_manager->head = s;
    t->session = nullptr;
}

void rtpstun_release(rtp_transport *t)
{
    if (!t)
        return;
    give_back(t);
    free(t);
}

// The transport stays allocated and keeps its remote addresses, so a later open probes them again.
void rtpstun_close(rtp_transport *t) { give_back(t); }

// Takes a pair from the pool: -EAGAIN before the pool exists, -EBUSY when every pair is in use. An
// open transport gives its pair back first and gets the same one again.
int rtpstun_open(rtp_transport *t, uint32_t mode)
{
    if (!rtpstun_session_manager)
        return -EAGAIN;
    if (t->session)
        give_back(t);
    rtpstun_session *s = rtpstun_session_manager->head;
    if (!s)
        return -EBUSY;
    rtpstun_session_manager->head = s->next;
    s->next = nullptr;
    make_busy(s);
    s->user = t;
    t->session = s;
    t->rtp_fd = s->handler[0].udp_fd;
    t->rtcp_fd = s->handler[1].udp_fd;
    t->mode = mode;
    t->always_latch = true;
    // rtp_transport_latch_sender calls this after it has moved the remote address, which ends the
    // hold on RTP.
    t->latched = peer_spoke;
    if (const char *tos = app_getopt("rtp-tos")) {
        int value = int(strtol(tos, nullptr, 0));
        setsockopt(t->rtp_fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
        setsockopt(t->rtcp_fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
    }
    // The peer must be told the addresses seen from outside the NAT. They are copied here, at
    // open.
    t->local_rtp = s->handler[0].mapped;
    t->local_rtcp = s->handler[1].mapped;
    if (is_set(t->remote_rtp) || is_set(t->remote_rtcp)) {
        sockaddr_in rtp = t->remote_rtp, rtcp = t->remote_rtcp;
        rtpstun_set_remote_addr(t, is_set(rtp) ? &rtp : nullptr, is_set(rtcp) ? &rtcp : nullptr);
    }
    return 0;
}

int send_side(rtp_transport *t, int side, const uint8_t *buffer, int length)
{
    auto *s = static_cast<rtpstun_session *>(t->session);
    if (!s)
        return -EBADF;
    // Held media is dropped, not queued, and 0 tells the caller that this is no error. Probes 31
    // to 41 then run alongside the media.
    if (s->try_active[side] && s->tries[side] < hold_tries)
        return 0;
    const sockaddr_in &to = side == 0 ? t->remote_rtp : t->remote_rtcp;
    // An old-style hold names no peer: nothing goes out.
    if (!is_set(to) || to.sin_addr.s_addr == htonl(INADDR_ANY))
        return 0;
    ssize_t n = sendto(side == 0 ? t->rtp_fd : t->rtcp_fd, buffer, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n < 0 ? -errno : int(n);
}

int rtpstun_send_rtp(rtp_transport *t, uint8_t *buffer, int length) { return send_side(t, 0, buffer, length); }
int rtpstun_send_rtcp(rtp_transport *t, uint8_t *buffer, int length) { return send_side(t, 1, buffer, length); }

// Refresh answers reach the socket while it is in use: they update the
// mapped address and are no media.
bool take_refresh(rtp_transport *t, int side, const uint8_t *buffer, int n, const sockaddr_in &from)
{
    auto *s = static_cast<rtpstun_session *>(t->session);
    // Address and port must both match; a packet from another port of the server's host is treated
    // as media.
    if (from.sin_addr.s_addr != stun_server.sin_addr.s_addr || from.sin_port != stun_server.sin_port)
        return false;
    stun_take_response(&s->handler[side], buffer, size_t(n), from, false);
    return true;
}

int rtpstun_recv_rtp(rtp_transport *t, uint8_t *buffer, int capacity)
{
    if (t->rtp_fd < 0)
        return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(t->rtp_fd, buffer, size_t(capacity), MSG_DONTWAIT, as_sa(&from), &len);
    if (n < 0)
        return -errno;
    if (take_refresh(t, 0, buffer, int(n), from))
        return -EAGAIN;
    // The RTP session latches this sender once it accepted the packet.
    t->rtp_sender = from;
    return int(n);
}

// RTCP is taken only from the host that RTP goes to.
int rtpstun_recv_rtcp(rtp_transport *t, uint8_t *buffer, int capacity)
{
    if (t->rtcp_fd < 0)
        return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(t->rtcp_fd, buffer, size_t(capacity), MSG_DONTWAIT, as_sa(&from), &len);
    if (n < 0)
        return -errno;
    if (take_refresh(t, 1, buffer, int(n), from))
        return -EAGAIN;
    // Until a remote RTP address is set, RTCP from any host is read and dropped.
    if (!is_set(t->remote_rtp) || from.sin_addr.s_addr != t->remote_rtp.sin_addr.s_addr)
        return -EAGAIN;
    // The port comes from the datagram, since a NAT may have given the peer's RTCP another port
    // than it announced.
    t->remote_rtcp = from;
    if (auto *s = static_cast<rtpstun_session *>(t->session))
        stop_try(s, 1);
    return int(n);
}

} // namespace

// The entries are positional and must keep the member order of rtp_transport_ops. The rtpudp
// functions can be shared because they use the transport's own fields and not the pair.
const rtp_transport_ops rtpstun_ops = {
    rtpstun_release,       rtpstun_open,            rtpstun_close,         rtpudp_poll,
    rtpstun_send_rtp,      rtpstun_recv_rtp,        rtpstun_send_rtcp,     rtpstun_recv_rtcp,
    rtpudp_get_local_addr, rtpstun_set_remote_addr, rtpudp_get_rtp_socket, rtpudp_get_rtcp_socket,
};

rtp_transport *rtpstun_create() { return rtp_transport_create(&rtpstun_ops); }

// stun_server is assigned last, so a failure leaves it as it was. "host:3479" gives port 3479,
// while "host:" gives 0 and is refused.
int stun_server_init()
{
    const char *text = app_getopt("stun-server");
    if (!text || !*text)
        return -1;
    std::string host = text;
    int port = 3478;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    if (port <= 0 || port > 65535)
        return -1;
    sockaddr_in a{};
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        hostent *he = nullptr;
        // Each lookup blocks, and failed ones are repeated at once, without a pause.
        for (int attempt = 0; attempt < 10 && !he; attempt++)
            he = gethostbyname(host.c_str());
        if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0])
            return -1;
        memcpy(&a.sin_addr, he->h_addr_list[0], 4);
    }
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    stun_server = a;
    return 0;
}

sockaddr_in stun_server_address() { return stun_server; }

int rtpstun_binding_exchange(stun_handler *h)
{
    socklen_t len = sizeof stun_server;
    set_stun_servaddr(h, &stun_server, &len);
    int sent = 0;
    bool first = true;
    while (sent < 10) {
        // The first wait is 0 ms, so the first request goes out at once; the later waits are 300
        // ms. Ten requests without an answer take about 2.7 s, as the loop ends once the tenth is
        // sent.
        int r = wait_socket(h->udp_fd, SOCK_EVENT_READ, first ? 0 : 300);
        first = false;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return r;
        }
        if (r == 0) {
            send_bindingreq(h);
            sent++;
            continue;
        }
        // Any other result goes back to waiting without using up one of the ten requests.
        if (recv_bindingresp(h) > 0)
            return 0;
    }
    return -1;
}

// Tries up to 10 random port pairs. Null means that no pair was free, or that a socket or memory
// could not be had.
rtpstun_session *rtpstun_session_create()
{
    for (int attempt = 0; attempt < 10; attempt++) {
        int p = rtp_random16();
        // Keeps RTP on an even port from 5000 up: 4321 becomes 9321 and then 9320, with RTCP on
        // 9321. The highest pair is 65534 and 65535, so p + 1 stays in range.
        if (p < 5000)
            p += 5000;
        p &= ~1;
        int rtp = bound_udp(p);
        if (rtp == -1)
            return nullptr;
        if (rtp < 0)
            continue;
        int rtcp = bound_udp(p + 1);
        if (rtcp < 0) {
            close(rtp);
            continue;
        }
        auto *s = static_cast<rtpstun_session *>(calloc(1, sizeof(rtpstun_session)));
        if (!s) {
            close(rtp);
            close(rtcp);
            return nullptr;
        }
        int fds[2] = {rtp, rtcp};
        for (int side = 0; side < 2; side++) {
            stun_handler_init(&s->handler[side]);
            set_udp_socket(&s->handler[side], fds[side]);
        }
        // Blocks for up to about 5.4 s when the server is silent. The pair is kept all the same,
        // and its refresh timers go on asking.
        for (int side = 0; side < 2; side++)
            rtpstun_binding_exchange(&s->handler[side]);
        for (int side = 0; side < 2; side++) {
            // The timer's context points into the pair, so the pair must stay allocated while the
            // timer exists.
            s->refresh[side] = _create_timer(refresh_ms, &s->handler[side], refresh_timeout, "send_bindingreq");
            if (s->refresh[side])
                start_timer(s->refresh[side], 0);
        }
        fprintf(stderr, "%s:%d  create rtpsock:%d rtcpsock:%d \n", "rtpstun_session_create", 1372, rtp, rtcp);
        return s;
    }
    return nullptr;
}

// Adds `count` pairs to the pool, creating it at the first call. After a failure the pairs made so
// far stay in the pool.
int rtpstun_session_manager_init(int count)
{
    if (stun_server_init() < 0)
        return -1;
    if (!rtpstun_session_manager)
        rtpstun_session_manager = static_cast<rtpstun_pool *>(calloc(1, sizeof(rtpstun_pool)));
    if (!rtpstun_session_manager)
        return -1;
    for (int i = 0; i < count; i++) {
        rtpstun_session *s = rtpstun_session_create();
        if (!s)
            return -1;
        // The refresh timers already run, so the sockets need a reader before any transport takes
        // the pair.
        make_idle(s);
        s->next = rtpstun_session_manager->head;
        rtpstun_session_manager->head = s;
    }
    return 0;
}
