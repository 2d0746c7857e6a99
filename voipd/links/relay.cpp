/*
 * Gives a program TCP and UDP traffic through a relay server behind calls that resemble the socket
 * API. The caller creates a handle, sets the server and any credentials as options, and then binds
 * or connects; both end in relay_do_cmd, which connects to the relay, agrees on a method,
 * authenticates and sends the request. A stream handle then uses that same connection for its
 * data, while a datagram handle keeps it open beside a UDP socket whose packets carry a relay
 * header. Data calls are refused until the request has succeeded. The caller has to run the
 * keepalive regularly, as it counts unanswered rounds and so detects a lost relay. Failures leave
 * a number in the handle for relay_get_last_error.
 */
#include "links/relay.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "clock.h"
#include "relay_wire.h"
#include "runtime/app.h"
#include "runtime/vlog.h"

// Allocated with calloc and released with free, so no constructor or destructor runs: members must
// be valid when all zero.
struct relay_sock {
    int family;
    int type;
    int protocol;
    int fd;              // the UDP socket, or the control connection of a stream socket
    int control;         // control connection of a datagram socket, -1 until the command runs
    // Seconds allowed for connecting and for each handshake transfer; 0 or less waits without
    // limit.
    int timeout_s;
    int command;
    int listening;
    sockaddr_in server;
    // Held by pointer because the struct's memory is never constructed; null means not set. The
    // handle owns both texts.
    std::string *user;
    std::string *password;
    // Either an errno value or the code the relay gave in a reply.
    int last_error;
    // 0 until the relay has accepted the request, then kConnected.
    int state;
    // What relay_getsockname reports: for a stream the address and port from the relay's reply,
    // for a datagram socket the relay's address with the local port.
    sockaddr_in bound;
    sockaddr_in udp_relay;
    // Keepalive rounds since the last acknowledgement.
    int missed;
    // Scratch space shared by the handshake steps; each message overwrites the one before.
    unsigned char work[1024];
    // Before relay_do_cmd, the wish to offer the ZOQ method; after it, whether that method is in
    // use and payloads are XORed.
    int scramble;
    // Chosen during ZOQ authentication; the payload key is derived from it.
    uint32_t nonce;
};

namespace {

constexpr int kConnected = 4;
constexpr int kMaxMissed = 6;

// The result is -1 in every case, so a caller can record the error and return in one statement.
int fail(relay_sock *s, int err, const char *func, int line)
{
    s->last_error = err;
    vlog("relay:%s:%d: FAILED", func, line);
    return -1;
}
#define RELAY_FAIL(s, err) fail((s), (err), __func__, __LINE__)

bool is_ipv4(const sockaddr *addr, socklen_t len)
{
    return addr && len >= socklen_t(sizeof(sockaddr_in)) && addr->sa_family == AF_INET;
}

// Key 0 stands for no scrambling, since XOR with 0 leaves a byte as it is; callers need no
// separate branch.
uint8_t key_byte(const relay_sock *s) { return s->scramble ? relay_zoq_key(s->nonce) : 0; }

int64_t now_ms() { return app_clock_ms(); }

// Moves exactly `n` bytes over the control connection; 0 or an error
// number. With a time-out each call has that many seconds.
int exact_io(relay_sock *s, int fd, unsigned char *buf, size_t n, bool sending)
{
    // One deadline covers the whole transfer, so a peer that trickles bytes cannot stretch it.
    // With 20 seconds and 15000 ms gone, the next poll waits for the remaining 5000 ms. Without a
    // time-out, wait stays -1 and poll blocks until something happens.
    int64_t deadline = s->timeout_s > 0 ? now_ms() + int64_t(s->timeout_s) * 1000 : -1;
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, short(sending ? POLLOUT : POLLIN), 0};
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return ETIMEDOUT;
            wait = app_clock_real_ms(int(left));
        }
        int r = poll(&p, 1, wait);
        // A signal is no failure; the loop starts over and works out the remaining time again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            return ETIMEDOUT;
        // POLLHUP is not tested, so bytes that came before the peer closed can still be read. When
        // the socket has no pending error to report, EPIPE stands in, because 0 would mean
        // success.
        if (p.revents & (POLLERR | POLLNVAL)) {
            int err = 0;
            socklen_t el = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            return err ? err : EPIPE;
        }
        ssize_t k = sending ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k < 0)
            return errno;
        // The peer closed before all the bytes came.
        if (k == 0)
            return EPIPE;
        done += size_t(k);
    }
    return 0;
}

// Values under `below` are shifted up by `add`, so they are never returned as drawn. With 5000 and
// 5000, a draw of 1200 becomes 6200, and results lie between 5000 and 65535.
int random_port(int below, int add)
{
    int p = rand() % 65536;
    return p < below ? p + add : p;
}

// Binds on all local addresses and returns 0 or an error number. A given port is tried once; port
// 0 means up to ten random ones, and the last error is returned if all are taken.
int bind_udp(relay_sock *s, uint16_t port)
{
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (port) {
        any.sin_port = htons(port);
        return bind(s->fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 ? 0 : errno;
    }
    int err = 0;
    for (int i = 0; i < 10; i++) {
        any.sin_port = htons(uint16_t(random_port(5000, 5000)));
        if (bind(s->fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0)
            return 0;
        err = errno;
    }
    return err;
}

int authenticate(relay_sock *s, uint8_t method)
{
    int n;
    if (method == RELAY_METHOD_NONE)
        return 0;
    // Any other method the relay picks ends here, as does a method that needs credentials when
    // user or password is not set.
    if ((method != RELAY_METHOD_USER && method != RELAY_METHOD_ZOQ) || !s->user || !s->password)
        return RELAY_FAIL(s, EACCES);
    if (method == RELAY_METHOD_USER) {
        n = relay_user_auth(s->user->c_str(), s->password->c_str(), s->work, sizeof s->work);
    } else {
        uint32_t nonce;
        // Drawn again until the low byte is not zero: 0x5F00 is rejected, 0x5F01 is taken.
        do {
            timeval tv;
            gettimeofday(&tv, nullptr);
            nonce = uint32_t(tv.tv_sec) ^ uint32_t(tv.tv_usec);
        } while ((nonce & 0xFF) == 0);
        n = relay_zoq_auth(s->user->c_str(), s->password->c_str(), nonce, s->work, sizeof s->work);
        // Scrambling is switched on only once the message carrying this nonce has been built, so
        // both sides work from the same one.
        if (n > 0) {
            s->scramble = 1;
            s->nonce = nonce;
        }
    }
    if (n < 0)
        return RELAY_FAIL(s, EACCES);
    int err = exact_io(s, s->control, s->work, size_t(n), true);
    memset(s->work, 0, sizeof s->work);  // the authentication message is not kept
    if (!err)
        err = exact_io(s, s->control, s->work, 2, false);
    if (err)
        return RELAY_FAIL(s, err);
    // The second byte of the two-byte answer is the verdict, and 0 means accepted.
    if (s->work[1] != 0)
        return RELAY_FAIL(s, EACCES);
    return 0;
}

// Does not block: a full send buffer counts as a failure, with the reason in last_error. `fd` may
// be the data socket or the control connection.
ssize_t send_keepalive_to(relay_sock *s, int fd, bool ack)
{
    unsigned char rec[RELAY_HEADER_LEN];
    relay_keepalive_msg(ack, rec, sizeof rec);
    ssize_t n = send(fd, rec, sizeof rec, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        s->last_error = errno;
    return n;
}

// Answers keepalives and takes acknowledgements waiting on the control
// connection; -1 when an answer cannot be sent.
int drain_control(relay_sock *s)
{
    unsigned char rec[RELAY_HEADER_LEN];
    ssize_t n;
    // Takes whole records until none is waiting; MSG_DONTWAIT keeps the loop from blocking.
    while ((n = recv(s->control, rec, sizeof rec, MSG_DONTWAIT)) == ssize_t(sizeof rec)) {
        relay_record kind = relay_record_kind(rec, sizeof rec);
        if (kind == relay_record::keepalive && send_keepalive_to(s, s->control, true) < 0)
            return -1;
        if (kind == relay_record::ack)
            s->missed = 0;
    }
    return 0;
}

} // namespace

relay_sock *relay_socket(int family, int type, int protocol)
{
    if (family != AF_INET)
        return nullptr;
    auto *s = static_cast<relay_sock *>(calloc(1, sizeof(relay_sock)));
    if (!s)
        return nullptr;
    // SOCK_CLOEXEC keeps the descriptor out of programs the process starts.
    s->fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (s->fd < 0) {
        free(s);
        return nullptr;
    }
    s->family = family;
    s->type = type;
    s->protocol = protocol;
    // calloc left 0 here, which is a valid descriptor that _relay_close would close.
    s->control = -1;
    s->timeout_s = 20;
    return s;
}

int relay_setopt(relay_sock *s, int option, const void *value)
{
    // Texts are copied, so the caller's buffer may go away afterwards; a null value clears the
    // setting.
    auto set_text = [](std::string *&slot, const void *v) {
        delete slot;
        slot = v ? new std::string(static_cast<const char *>(v)) : nullptr;
    };
    switch (option) {
    case RELAY_OPT_TIMEOUT:
        // The value must point to an int here and for RELAY_OPT_SCRAMBLE; neither accepts null.
        s->timeout_s = *static_cast<const int *>(value);
        break;
    case RELAY_OPT_SERVER:
        if (!value || static_cast<const sockaddr *>(value)->sa_family != AF_INET)
            return RELAY_FAIL(s, EINVAL);
        memcpy(&s->server, value, sizeof s->server);
        break;
    case RELAY_OPT_USER:
        set_text(s->user, value);
        break;
    case RELAY_OPT_PASSWORD:
        set_text(s->password, value);
        break;
    case RELAY_OPT_SCRAMBLE:
        s->scramble = *static_cast<const int *>(value) != 0;
        break;
    default:
        return RELAY_FAIL(s, EINVAL);
    }
    s->last_error = 0;
    return 0;
}

int relay_bind(relay_sock *s, sockaddr *addr, socklen_t len)
{
    if (!is_ipv4(addr, len))
        return RELAY_FAIL(s, EINVAL);
    auto *sin = reinterpret_cast<sockaddr_in *>(addr);
    if (sin->sin_addr.s_addr != INADDR_ANY && sin->sin_addr.s_addr != s->server.sin_addr.s_addr)
        return RELAY_FAIL(s, EINVAL);
    if (s->type == SOCK_STREAM) {
        s->command = RELAY_CMD_BIND;
    } else {
        s->command = RELAY_CMD_UDP;
        // The chosen port is written into the caller's record, which tells the caller about it and
        // lets relay_do_cmd bind and request the same one. A draw of 500 gives 1524.
        if (sin->sin_port == 0)
            sin->sin_port = htons(uint16_t(random_port(1024, 1024)));
    }
    return relay_do_cmd(s, addr, len);
}

int relay_connect(relay_sock *s, const sockaddr *addr, socklen_t len)
{
    if (s->type != SOCK_STREAM || !is_ipv4(addr, len))
        return RELAY_FAIL(s, EINVAL);
    s->command = RELAY_CMD_CONNECT;
    return relay_do_cmd(s, addr, len);
}

// Runs the whole handshake for the command already stored in the handle. On failure the
// descriptors stay open in the handle until it is closed.
int relay_do_cmd(relay_sock *s, const sockaddr *addr, socklen_t len)
{
    if (!is_ipv4(addr, len))
        return RELAY_FAIL(s, EINVAL);
    const auto *target = reinterpret_cast<const sockaddr_in *>(addr);
    if (s->type == SOCK_STREAM) {
        // For a stream the control connection and the data connection are one descriptor, which
        // _relay_close must not close twice.
        s->control = s->fd;
    } else {
        // The UDP port is bound before the relay is asked, so a port named in the request is
        // already held.
        if (int err = bind_udp(s, ntohs(target->sin_port)))
            return RELAY_FAIL(s, err);
        s->control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s->control < 0)
            return RELAY_FAIL(s, errno);
    }
    const auto *server = reinterpret_cast<const sockaddr *>(&s->server);
    int err = s->timeout_s > 0 ? timed_connect(s->control, server, sizeof s->server, s->timeout_s)
                               : (connect(s->control, server, sizeof s->server) == 0 ? 0 : errno);
    if (err)
        return RELAY_FAIL(s, err);

    // The wish is saved before the flag is cleared. If the relay picks another method, the flag
    // stays 0 and payloads go unchanged.
    int offer_zoq = s->scramble;
    s->scramble = 0;  // on again only when the relay takes the ZOQ method
    int n = relay_greeting(offer_zoq, s->work, sizeof s->work);
    if ((err = exact_io(s, s->control, s->work, size_t(n), true)) ||
        (err = exact_io(s, s->control, s->work, 2, false)))
        return RELAY_FAIL(s, err);
    // authenticate has already recorded the error.
    if (authenticate(s, s->work[1]) != 0)
        return -1;

    // Address and port are passed in network byte order, as they stand in the sockaddr.
    n = relay_request(uint8_t(s->command), target->sin_addr.s_addr, target->sin_port, s->work, sizeof s->work);
    if ((err = exact_io(s, s->control, s->work, size_t(n), true)) ||
        (err = exact_io(s, s->control, s->work, RELAY_HEADER_LEN, false)))
        return RELAY_FAIL(s, err);
    relay_reply reply;
    relay_parse_reply(s->work, RELAY_HEADER_LEN, &reply);
    // The relay's own code goes into last_error unchanged.
    if (reply.code != 0)
        return RELAY_FAIL(s, reply.code);

    s->state = kConnected;
    if (s->type == SOCK_STREAM) {
        s->bound = {};
        s->bound.sin_family = AF_INET;
        s->bound.sin_addr.s_addr = reply.addr;
        s->bound.sin_port = reply.port;
        return 0;
    }
    s->udp_relay = {};
    s->udp_relay.sin_family = AF_INET;
    // A relay answering 0.0.0.0 means its own address.
    s->udp_relay.sin_addr.s_addr = reply.addr ? reply.addr : s->server.sin_addr.s_addr;
    s->udp_relay.sin_port = reply.port;
    // Only the relay may speak to this socket: nobody else can inject SIP
    // or acknowledge keepalives.
    if (connect(s->fd, reinterpret_cast<sockaddr *>(&s->udp_relay), sizeof s->udp_relay) != 0)
        return RELAY_FAIL(s, errno);
    socklen_t bl = sizeof s->bound;
    getsockname(s->fd, reinterpret_cast<sockaddr *>(&s->bound), &bl);
    // getsockname supplied the local port; its address is replaced by the relay's.
    s->bound.sin_addr = s->server.sin_addr;
    // The data socket becomes non-blocking only now, so later reads without data fail at once with
    // EAGAIN.
    fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    // Starts the UDP path with a first keepalive. Its failure does not fail the command.
    send_keepalive_to(s, s->fd, false);
    return 0;
}

// Sends nothing to the relay and ignores the backlog. It needs a bind that succeeded, and
// afterwards relay_send and relay_recv refuse the handle.
int relay_listen(relay_sock *s, int)
{
    if (s->type != SOCK_STREAM || s->state != kConnected)
        return RELAY_FAIL(s, EINVAL);
    s->listening = 1;
    return 0;
}

int relay_getsockname(relay_sock *s, sockaddr *addr, socklen_t *len)
{
    if ((!s->listening && s->state != kConnected) || !addr || !len || *len < socklen_t(sizeof(sockaddr_in)))
        return RELAY_FAIL(s, EINVAL);
    memcpy(addr, &s->bound, sizeof s->bound);
    *len = sizeof s->bound;
    return 0;
}

ssize_t relay_sendto(relay_sock *s, const void *data, size_t len, int flags, const sockaddr *peer,
                     socklen_t peer_len)
{
    if (s->type != SOCK_DGRAM || s->state != kConnected)
        return RELAY_FAIL(s, ENOTTY);
    if (!is_ipv4(peer, peer_len))
        return RELAY_FAIL(s, EINVAL);
    const auto *to = reinterpret_cast<const sockaddr_in *>(peer);
    unsigned char header[RELAY_HEADER_LEN];
    // The real destination travels in this header; the socket itself is connected to the relay, so
    // sendmsg needs no address.
    relay_datagram_header(to->sin_addr.s_addr, to->sin_port, header, sizeof header);
    // Scrambling works in place, so it is done on a copy to leave the caller's data as it was.
    std::string payload(static_cast<const char *>(data), len);
    relay_xor(reinterpret_cast<unsigned char *>(payload.data()), len, key_byte(s));
    // Header and payload leave as one datagram; only the payload is XORed.
    iovec parts[2] = {{header, sizeof header}, {payload.data(), len}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t n = sendmsg(s->fd, &msg, flags | MSG_NOSIGNAL);
    if (n < 0) {
        s->last_error = errno;
        return -1;
    }
    // The caller sees its own byte count: 160 bytes of payload return 160, although the header was
    // sent too.
    return n - ssize_t(RELAY_HEADER_LEN);
}

ssize_t relay_recvfrom(relay_sock *s, void *buf, size_t size, int flags, sockaddr *peer, socklen_t *peer_len)
{
    if (peer && (!peer_len || *peer_len < socklen_t(sizeof(sockaddr_in))))
        return RELAY_FAIL(s, EINVAL);
    if (s->type != SOCK_DGRAM || s->state != kConnected)
        return RELAY_FAIL(s, ENOTTY);
    unsigned char header[RELAY_HEADER_LEN];
    // The header is split off on arrival, so the payload lands directly in the caller's buffer.
    // Whatever exceeds `size` is cut off by the kernel and not counted.
    iovec parts[2] = {{header, sizeof header}, {buf, size}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t n = recvmsg(s->fd, &msg, flags);
    if (n < 0) {
        s->last_error = errno;
        return -1;
    }
    if (n < ssize_t(RELAY_HEADER_LEN))
        return RELAY_FAIL(s, EDOM);
    size_t payload = size_t(n) - RELAY_HEADER_LEN;
    // Keepalive records share the socket with data. They are dealt with here and reported as
    // EAGAIN, so the caller just reads again later.
    if (header[0] == 0xDB) {
        relay_record kind = relay_record_kind(header, sizeof header);
        if (kind == relay_record::keepalive && relay_keepalive_ack(s) != 0)
            return -1;
        if (kind == relay_record::ack)
            s->missed = 0;
        s->last_error = EAGAIN;
        return -1;
    }
    // A header starting 0, 0, 0, 1 passes. A non-zero second byte is an error code from the relay:
    // 0, 5, 0, 1 passes this test and fails the next with 5, while a first byte of 7 gives EDOM.
    if (header[0] != 0 || header[2] != 0 || header[3] != 1)
        return RELAY_FAIL(s, header[0] == 0 && header[1] != 0 ? header[1] : EDOM);
    if (header[1] != 0)
        return RELAY_FAIL(s, header[1]);
    if (peer) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Address and port are in network byte order in the header and are copied without
        // conversion.
        memcpy(&from.sin_addr.s_addr, header + 4, 4);
        memcpy(&from.sin_port, header + 8, 2);
        memcpy(peer, &from, sizeof from);
        *peer_len = sizeof from;
    }
    relay_xor(static_cast<unsigned char *>(buf), payload, key_byte(s));
    return ssize_t(payload);
}

ssize_t relay_send(relay_sock *s, const void *data, size_t len, int flags)
{
    if (s->type != SOCK_STREAM || s->state != kConnected || s->listening)
        return RELAY_FAIL(s, ENOTTY);
    // A copy again, as the caller's buffer must stay unscrambled. The result may be less than
    // `len`, and the caller then has to send the rest.
    std::string copy(static_cast<const char *>(data), len);
    relay_xor(reinterpret_cast<unsigned char *>(copy.data()), len, key_byte(s));
    ssize_t n = send(s->fd, copy.data(), len, flags | MSG_NOSIGNAL);
    if (n < 0)
        s->last_error = errno;
    return n;
}

ssize_t relay_recv(relay_sock *s, void *buf, size_t size, int flags)
{
    if (s->type == SOCK_DGRAM)
        return relay_recvfrom(s, buf, size, flags, nullptr, nullptr);
    if (s->state != kConnected || s->listening)
        return RELAY_FAIL(s, ENOTTY);
    ssize_t n = recv(s->fd, buf, size, flags);
    if (n < 0) {
        s->last_error = errno;
        return -1;
    }
    // Exactly the bytes received are unscrambled; 0 at the end of the stream passes through.
    relay_xor(static_cast<unsigned char *>(buf), size_t(n), key_byte(s));
    return n;
}

int relay_keepalive(relay_sock *s)
{
    if (s->type == SOCK_DGRAM && s->control >= 0) {
        // Waiting acknowledgements are read first, so they reset the count before it is tested
        // below.
        if (drain_control(s) != 0 || send_keepalive_to(s, s->control, false) < 0)
            return -1;
    }
    if (send_keepalive_to(s, s->fd, false) < 0)
        return -1;
    // From a count of 0, six calls without an acknowledgement return 0 and the seventh returns -1.
    // For a datagram handle, an acknowledgement on either path starts the count again.
    if (s->missed >= kMaxMissed)
        return -1;
    s->missed++;
    return 0;
}

int relay_keepalive_ack(relay_sock *s)
{
    return send_keepalive_to(s, s->fd, true) < 0 ? -1 : 0;
}

// Closes the descriptors but keeps the handle, which relay_close frees. Setting both to -1 makes a
// second call harmless.
int _relay_close(relay_sock *s)
{
    if (s->control >= 0 && s->control != s->fd)
        close(s->control);
    if (s->fd >= 0)
        close(s->fd);
    s->fd = s->control = -1;
    return 0;
}

int relay_close(relay_sock *s)
{
    if (!s)
        return 0;
    _relay_close(s);
    // The strings came from new and need delete, as the free below runs no destructors.
    delete s->user;
    delete s->password;
    free(s);
    return 0;
}

int relay_socket_no(relay_sock *s) { return s->fd; }
int relay_get_sock(relay_sock *s) { return s->fd; }
// Swaps the descriptor only: the previous one is not closed and the control connection stays as it
// is.
void relay_set_sock(relay_sock *s, int fd) { s->fd = fd; }
int relay_get_state(relay_sock *s) { return s->state; }
int relay_get_last_error(relay_sock *s) { return s->last_error; }

// Returns 0 or an error number. Non-blocking mode lets poll limit the wait, which connect alone
// would leave to the system. `seconds` must be above 0; relay_do_cmd uses plain connect otherwise.
int timed_connect(int fd, const sockaddr *addr, socklen_t len, int seconds)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        pollfd p{fd, POLLOUT, 0};
        int r;
        while ((r = poll(&p, 1, app_clock_real_ms(seconds * 1000))) < 0 && errno == EINTR) {
        }
        if (r == 0)
            return ETIMEDOUT;
        if (r < 0)
            return errno;
        // A socket turns writable when the connection fails too, so only SO_ERROR tells the two
        // apart.
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err)
            return err;
    }
    // The caller gets its descriptor back in the mode it had, which the handshake and a stream's
    // later reads rely on.
    fcntl(fd, F_SETFL, flags);
    return 0;
}

namespace {

// Fits relay_bind to the table's const parameter. The record passed in must be modifiable, because
// a port of 0 is replaced in it.
int bind_op(relay_sock *s, const sockaddr *addr, socklen_t len)
{
    // start-up hands its own address record, which takes the chosen port
    return relay_bind(s, const_cast<sockaddr *>(addr), len);
}

// Holds what a datagram user needs; the stream, keepalive and state calls are reached by name.
const relay_ops kOps = {
    .relay_socket = relay_socket,
    .relay_setopt = relay_setopt,
    .relay_bind = bind_op,
    .relay_get_last_error = relay_get_last_error,
    .relay_close = relay_close,
    .relay_socket_no = relay_socket_no,
    .relay_sendto = relay_sendto,
    .relay_recvfrom = relay_recvfrom,
};

} // namespace

// The table is static and shared, so it is not to be freed.
const relay_ops *relay_client_ops() { return &kOps; }
