/*
 * Carries stream and datagram sockets through a relay server. A command runs as greeting, optional
 * authentication, request and reply, either blocking in relay_do_cmd or step by step on the event
 * loop in handshake, and both ways end in relay_connected. A stream socket is itself the
 * connection to the relay, while a datagram socket has a separate control connection and puts a
 * header before its payload. Keepalives count misses and end the loop when the relay stops
 * answering. relay_socket_init has to fill the server table before relay_socket picks an entry
 * from it.
 */
#include "relay_client.h"

#include "relay_wire.h"

#include "clock.h"
#include "loop.h"
#include "scheduler.h"
#include "options.h"
#include "sock.h"
#include "timer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int max_servers = 5;
// Tested with >, so the count must reach 11. With no acknowledgement, the first timeout comes
// after 2 s and the eleventh at 52 s, and the twelfth, at 57 s, gives up.
constexpr int max_misses = 10;
constexpr int first_keepalive_ms = 2000;
constexpr int retry_keepalive_ms = 5000;
constexpr int max_udpconns = 10;
// The largest length that the two-byte length field of a frame can state.
constexpr size_t frame_max = 65535;

// Used entries stand together from index 0 and have the family AF_INET; a zero family marks the
// end. The rotation and the result of relay_socket_init rely on this.
sockaddr_in servers[max_servers];
// Shared by the sockets of the process. relay_socket copies the entry, so a rotation affects
// sockets created later, not those that exist.
int current_server = 0;

} // namespace

// One TCP connection to the relay paired with a local UDP socket. Frames that arrive over TCP are
// sent on as datagrams to the owner's socket, so the owner reads them with the same relay_recvfrom
// as direct traffic.
struct udpconn {
    relay_sock *owner;
    int tcp_fd = -1;
    int udp_fd = -1;
    sockaddr_in udp_local{};  // the connection's UDP socket, as the owner sees it
    sockaddr_in owner_local{};
    std::string out;          // pending output
    // Bytes of `out` already sent. `out` is emptied once they all are, so a non-empty `out` means
    // that the connection is busy.
    size_t out_sent = 0;
    unsigned char in[frame_max + 2];
    // Starts at 2 for the length field, then becomes the length of the whole frame, those two
    // bytes included.
    size_t in_need = 2, in_have = 0;
    udpconn *next = nullptr;
};

struct relay_sock {
    int family = AF_INET, type = SOCK_DGRAM, protocol = 0;
    // For a stream, the connection to the relay. It is -1 on a listener between an accept and the
    // new BIND.
    int fd = -1;
    // Used by datagram sockets; -1 for streams and after the relay has closed the control
    // connection.
    int ctl_fd = -1;
    // Read after the reply of commands 4 and 5; it stays zero for the others.
    unsigned char token[4]{};
    // In seconds, for one step of the exchange and not for the whole; zero or less waits without
    // limit.
    int connect_timeout = 20;
    int async = 0;
    int command = 0;
    bool listening = false;
    sockaddr_in server{};
    std::string user, password;
    // Tells an empty name or password that was set on the socket from one that was not set and
    // falls back to the program's options.
    bool has_user = false, has_password = false;
    int last_error = 0;
    int state = RELAY_STATE_CONNECTING;
    int keepalive_interval = 80;
    timer *keepalive = nullptr;
    int misses = 0;
    // Set by the first acknowledgement that comes over TCP. From then on a datagram socket sends
    // its keepalives on the control connection alone, and losing that connection means losing the
    // relay.
    bool tcp_acked = false;
    // The address relay_getsockname reports, and the one a listener binds again after an accept.
    sockaddr_in bound{};
    // Where datagrams are sent, and the source that incoming ones are checked against.
    sockaddr_in relay_udp{};
    bool encrypt = false;
    uint8_t key = 0;
    udpconn *conns = nullptr;
    int conn_count = 0;
    // Frames dropped since the last one sent; set far below zero after a connection has been
    // added.
    int drops = 0;
    // the exchange on the event loop
    unsigned char msg[1024];
    // The one buffer serves both directions: msg_reading tells whether msg_done counts bytes sent
    // or received.
    size_t msg_len = 0, msg_done = 0;
    bool msg_reading = false;
    sockaddr_in dest{};
    struct selection {
        int events;
        void *context;
        relay_select_callback callback;
    };
    std::vector<selection> selections;
};

namespace {

sockaddr *as_sa(sockaddr_in *a) { return reinterpret_cast<sockaddr *>(a); }

// Returns -1 so that callers can record the error and return in one statement. The value may be an
// errno or the code from a relay's reply.
int fail(relay_sock *s, int error)
{
    s->last_error = error;
    return -1;
}

bool same_addr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Fails the greeting phase: the next socket tries the next server.
void rotate_server()
{
    // With two servers configured the index goes 0, 1, 0, because entry 2 has a zero family. The
    // upper bound is tested first, so a full table is not read past its end.
    current_server++;
    if (current_server >= max_servers || servers[current_server].sin_family != AF_INET)
        current_server = 0;
}

// The process ends with 255 once the loop has run out: the gateways and
// their sessions are released on the way.
void relay_lost(const char *why)
{
    fprintf(stderr, "relay lost: %s\n", why);
    app_quit(255);
}

// ---- blocking exchange on the control connection ----

int deadline_left(int64_t deadline_ms)
{
    // A negative deadline stands for no limit and is passed on as the -1 that wait_socket takes
    // for it.
    if (deadline_ms < 0)
        return -1;
    int64_t left = deadline_ms - app_clock_ms();
    return left <= 0 ? 0 : app_clock_real_ms(int(left));
}

// Callers ask for a new deadline before a step, so with the default of 20 seconds a slow relay can
// hold a whole command for longer than that.
int64_t deadline_for(const relay_sock *s)
{
    return s->connect_timeout > 0 ? app_clock_ms() + s->connect_timeout * 1000LL : -1;
}

// Sends or receives all `n` bytes before the deadline: 0, else an errno.
int exchange(int fd, unsigned char *buf, size_t n, bool sending, int64_t deadline)
{
    size_t done = 0;
    while (done < n) {
        int wait = deadline_left(deadline);
        // A deadline that has passed fails here, before the socket is looked at. The test on the
        // deadline itself keeps the unlimited case apart.
        if (deadline >= 0 && wait == 0)
            return ETIMEDOUT;
        int r = wait_socket(fd, sending ? SOCK_EVENT_WRITE : SOCK_EVENT_READ, wait);
        if (r == 0)
            return ETIMEDOUT;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // MSG_DONTWAIT leaves the waiting to wait_socket whatever mode the descriptor is in. If
        // the socket was not ready after all, EAGAIN goes round again with the time that is left.
        ssize_t k = sending ? send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : recv(fd, buf + done, n - done, MSG_DONTWAIT);
        // Zero bytes received means the relay closed the connection in the middle of a message.
        if (k == 0 && !sending)
            return EPIPE;
        if (k < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return errno;
        }
        done += size_t(k);
    }
    return 0;
}

// Returns 0 or an errno. The connect is started without blocking and the wait for writability
// bounds its time; the descriptor stays non-blocking afterwards.
int connect_with_timeout(relay_sock *s, int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, as_sa(&s->server), sizeof s->server);
    if (r < 0 && errno != EINPROGRESS)
        return errno;
    if (r < 0) {
        int wait = s->connect_timeout > 0 ? app_clock_real_ms(s->connect_timeout * 1000) : -1;
        int ev;
        do
            ev = wait_socket(fd, SOCK_EVENT_WRITE, wait);
        while (ev < 0 && errno == EINTR);
        if (ev == 0)
            return ETIMEDOUT;
        if (ev < 0)
            return errno;
        // Writable only means that the connect has ended, not that it succeeded; the socket's
        // pending error tells which. A negative result is a failure of the query itself, described
        // by errno.
        int err = getsockerr(fd);
        if (err != 0)
            return err < 0 ? errno : err;
    }
    return 0;
}

// What was set on the socket wins over the program's option. The result is null when neither
// exists, which auth_message refuses.
const char *user_of(const relay_sock *s)
{
    return s->has_user ? s->user.c_str() : app_getopt("relay-username");
}

const char *password_of(const relay_sock *s)
{
    return s->has_password ? s->password.c_str() : app_getopt("relay-password");
}

// Low byte of seconds xor microseconds. Zero is skipped by reading the clock again, which ends
// quickly because the microseconds move on.
uint8_t nonce_byte()
{
    for (;;) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        uint8_t b = uint8_t(tv.tv_sec ^ tv.tv_usec);
        if (b)
            return b;
    }
}

// The authentication message for `method`: its length, or -1 (13).
int auth_message(relay_sock *s, uint8_t method, unsigned char *out, size_t cap)
{
    const char *user = user_of(s), *password = password_of(s);
    // Both callers turn this -1 into EACCES, so missing credentials look like a refused login.
    if (!user || !password)
        return -1;
    // This method leaves `encrypt` off; payload is encrypted after the other method alone.
    if (method == RELAY_METHOD_USER)
        return relay_user_auth(user, password, out, cap);
    if (strlen(user) > 255 || strlen(password) > 255)
        return -1;
    uint8_t b = nonce_byte();
    // Repeats the byte in all four positions: 0x5A becomes 0x5A5A5A5A.
    uint32_t nonce = b * 0x01010101u;
    int n = relay_zoq_auth(user, password, nonce, out, cap);
    // The key is taken over once the message has been built. It applies to payload later on, not
    // to the rest of this exchange.
    if (n > 0) {
        s->encrypt = true;
        s->key = relay_zoq_key(nonce);
    }
    return n;
}

int control_send_keepalive(relay_sock *s, int fd, bool ack);
void tcp_acknowledged(relay_sock *s);
void control_monitor(void *context, int events, int fd);
void keepalive_timeout(void *context);
void udpconn_open(relay_sock *s, bool at_head);

int read_token(relay_sock *s, int64_t deadline)
{
    return exchange(s->ctl_fd, s->token, 4, false, deadline);
}

// The command is done: addresses, token, connections, first keepalive.
void select_event(void *context, int events, int fd);

// The local socket watched for every selection's events together.
void watch_selections(relay_sock *s)
{
    int events = 0;
    for (const auto &sel : s->selections)
        events |= sel.events;
    // A listener that has handed its connection over has no descriptor. Its selections are kept
    // and come into force when the new BIND is done and relay_connected calls this again.
    if (s->fd < 0)
        return;
    // Before the command is done the descriptor belongs to handshake, so selections made early are
    // just stored.
    if (events && s->state == RELAY_STATE_DONE)
        register_sock(s->fd, events, s, select_event);
    else
        unregister_sock(s->fd, s, select_event);
}

// A listener comes through here again after each new BIND, so an existing timer is set back to the
// first interval instead of being created twice.
int start_keepalive_timer(relay_sock *s)
{
    if (s->keepalive) {
        set_timer_interval(s->keepalive, first_keepalive_ms);
        start_timer(s->keepalive, 1);
        return 0;
    }
    s->keepalive = _create_timer(first_keepalive_ms, s, keepalive_timeout, "relay_tcp_keepalive_timeout");
    if (!s->keepalive)
        return fail(s, ENOMEM);
    start_timer(s->keepalive, 1);
    return 0;
}

// The common end of the blocking and the event-driven exchange. The deadline matters for reading a
// token, which streams do not have, so the event loop passes -1.
int relay_connected(relay_sock *s, const relay_reply &reply, int64_t deadline)
{
    if (s->type == SOCK_STREAM) {
        // CONNECT: where the relay connected from; BIND: where it listens.
        s->bound = {};
        s->bound.sin_family = AF_INET;
        s->bound.sin_addr.s_addr = reply.addr;
        s->bound.sin_port = reply.port;
        // A connected stream carries the peer's data from here on, so keepalives are started for
        // BIND alone.
        if (s->command != RELAY_CMD_CONNECT && start_keepalive_timer(s) < 0)
            return -1;
        watch_selections(s);
        return 0;
    }
    s->relay_udp = {};
    s->relay_udp.sin_family = AF_INET;
    s->relay_udp.sin_addr.s_addr = reply.addr;
    s->relay_udp.sin_port = reply.port;
    // A relay that answers with the wildcard address takes datagrams on its
    // own address.
    if (reply.addr == htonl(INADDR_ANY))
        s->relay_udp.sin_addr = s->server.sin_addr;
    // The reported address combines the relay's IP with the port of the local socket, which
    // relay_do_cmd bound to the requested port.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(s->fd, as_sa(&local), &len);
    s->bound = local;
    s->bound.sin_family = AF_INET;
    s->bound.sin_addr = s->server.sin_addr;
    // The token follows the reply on the control connection. It has to be read before
    // control_monitor is registered below, which would take these four bytes for control data and
    // drop them.
    if (s->command == 4 || s->command == 5) {
        int err = read_token(s, deadline);
        if (err)
            return fail(s, err);
    }
    if (s->command == 5) {
        for (int i = 0; i < 3; i++)
            udpconn_open(s, false);
    } else {
        // The first datagram keepalive goes out at once instead of waiting for the timer. With
        // command 5 the connections opened above send the token instead.
        relay_keepalive(s);
    }
    fcntl(s->ctl_fd, F_SETFL, fcntl(s->ctl_fd, F_GETFL) | O_NONBLOCK);
    register_sock(s->ctl_fd, SOCK_EVENT_READ, s, control_monitor);
    return start_keepalive_timer(s);
}

// ---- the exchange on the event loop (stream sockets) ----

void handshake(void *context, int events, int fd);

// Nothing is sent here; handshake sends when the loop reports the socket writable. The state must
// already be set, since it decides which reply is expected afterwards.
void queue_message(relay_sock *s, size_t len)
{
    s->msg_len = len;
    s->msg_done = 0;
    s->msg_reading = false;
    register_sock(s->fd, SOCK_EVENT_WRITE, s, handshake);
}

// `len` is the exact size of the reply, so bytes that follow it stay in the socket for whoever
// reads next.
void expect_reply(relay_sock *s, size_t len)
{
    s->msg_len = len;
    s->msg_done = 0;
    s->msg_reading = true;
    register_sock(s->fd, SOCK_EVENT_READ, s, handshake);
}

// The descriptor stays open and the state stays where the exchange stopped; relay_close cleans up.
// Callers ask for a rotation when the server failed before answering the greeting, not when it
// refused a login or request.
void handshake_failed(relay_sock *s, int error, bool rotate)
{
    unregister_sock(s->fd, s, handshake);
    s->last_error = error;
    if (rotate)
        rotate_server();
}

void queue_request(relay_sock *s)
{
    int n = relay_request(uint8_t(s->command), s->dest.sin_addr.s_addr, s->dest.sin_port, s->msg, sizeof s->msg);
    s->state = RELAY_STATE_REQUEST;
    queue_message(s, size_t(n));
}

// A complete reply of the current state.
void handshake_reply(relay_sock *s)
{
    // In a greeting reply the second byte is the method the relay chose. It is copied first
    // because the authentication message is built in the same buffer.
    if (s->state == RELAY_STATE_GREETING) {
        uint8_t method = s->msg[1];
        if (method == RELAY_METHOD_USER || method == RELAY_METHOD_ZOQ) {
            int n = auth_message(s, method, s->msg, sizeof s->msg);
            if (n < 0)
                return handshake_failed(s, EACCES, false);
            s->state = RELAY_STATE_AUTH;
            queue_message(s, size_t(n));
        } else if (method == RELAY_METHOD_NONE) {
            queue_request(s);
        } else {
            handshake_failed(s, EACCES, false);
        }
    } else if (s->state == RELAY_STATE_AUTH) {
        if (s->msg[1] != 0)
            return handshake_failed(s, EACCES, false);
        queue_request(s);
    } else if (s->state == RELAY_STATE_REQUEST) {
        // handshake has to leave the descriptor before relay_connected registers select_event on
        // it.
        unregister_sock(s->fd, s, handshake);
        relay_reply reply;
        if (!relay_parse_reply(s->msg, RELAY_HEADER_LEN, &reply))
            return handshake_failed(s, EPROTO, false);
        if (reply.code != 0)
            return handshake_failed(s, reply.code, false);
        // Set before relay_connected, because watch_selections registers nothing in an earlier
        // state.
        s->state = RELAY_STATE_DONE;
        if (relay_connected(s, reply, -1) == 0)
            s->last_error = 0;
    }
}

// One callback for both directions, told apart by msg_reading. A message may take several events;
// msg_done keeps the position between them.
void handshake(void *context, int events, int fd)
{
    auto *s = static_cast<relay_sock *>(context);
    if (events & SOCK_EVENT_ERROR) {
        int err = getsockerr(fd);
        handshake_failed(s, err > 0 ? err : EIO, s->state <= RELAY_STATE_GREETING);
        // Loops over a copy, because a callback may add or cancel selections while the list is
        // being walked.
        for (const auto &sel : std::vector(s->selections))
            sel.callback(sel.context, SOCK_EVENT_ERROR, fd);
        return;
    }
    if (!s->msg_reading) {
        if (!(events & SOCK_EVENT_WRITE))
            return;
        // The first writable event ends the connect, and the pending socket error gives its
        // result. A failure here moves later sockets to the next server.
        if (s->state == RELAY_STATE_CONNECTING) {
            if (int err = getsockerr(fd))
                return handshake_failed(s, err > 0 ? err : errno, true);
            int n = relay_greeting(app_getopt("relay-encrypt") != nullptr, s->msg, sizeof s->msg);
            s->state = RELAY_STATE_GREETING;
            queue_message(s, size_t(n));
            return;
        }
        ssize_t k = send(fd, s->msg + s->msg_done, s->msg_len - s->msg_done, MSG_NOSIGNAL);
        if (k < 0 && errno != EAGAIN && errno != EINTR)
            return handshake_failed(s, errno, false);
        if (k > 0)
            s->msg_done += size_t(k);
        // Greeting and authentication are answered with two bytes, the request with a full header.
        if (s->msg_done == s->msg_len)
            expect_reply(s, s->state == RELAY_STATE_REQUEST ? RELAY_HEADER_LEN : 2);
        return;
    }
    if (!(events & SOCK_EVENT_READ))
        return;
    ssize_t k = recv(fd, s->msg + s->msg_done, s->msg_len - s->msg_done, 0);
    if (k < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Reached on a closed connection or a hard error. The server is changed only if it had not yet
    // answered the greeting.
    if (k <= 0)
        return handshake_failed(s, k == 0 ? EPIPE : errno, s->state <= RELAY_STATE_GREETING);
    s->msg_done += size_t(k);
    if (s->msg_done == s->msg_len)
        handshake_reply(s);
}

// Starts the exchange: -1 with 115 while it goes on, on the loop.
int async_start(relay_sock *s, const sockaddr_in &dest)
{
    if (s->type != SOCK_STREAM)
        return fail(s, EOPNOTSUPP);
    // Kept because the request is built only after the greeting and the login. The requested
    // address also stands in for the bound one until the reply brings the real one.
    s->dest = dest;
    s->bound = dest;
    fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    s->state = RELAY_STATE_CONNECTING;
    s->msg_reading = false;
    // The connect may succeed at once. Then no connect event is awaited and the greeting is queued
    // here; the caller still gets -1 with EINPROGRESS, so it handles one case.
    if (connect(s->fd, as_sa(&s->server), sizeof s->server) == 0) {
        s->state = RELAY_STATE_GREETING;
        queue_message(s, size_t(relay_greeting(app_getopt("relay-encrypt") != nullptr, s->msg, sizeof s->msg)));
    } else if (errno == EINPROGRESS) {
        register_sock(s->fd, SOCK_EVENT_READ | SOCK_EVENT_WRITE, s, handshake);
    } else {
        return fail(s, errno);
    }
    return fail(s, EINPROGRESS);
}

// After an accept: a new connection to the relay, BIND of the same address.
void relay_rebind(void *context)
{
    auto *s = static_cast<relay_sock *>(context);
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, s->protocol);
    if (s->fd < 0) {
        s->last_error = errno;
        return;
    }
    int on = 1;
    setsockopt(s->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // The command is still BIND and `bound` is the address of the previous one, so the listener
    // asks the relay for the same address.
    async_start(s, s->bound);
    if (s->last_error == EINPROGRESS)
        s->last_error = 0;
}

// The local socket of a done command, for the selections.
void select_event(void *context, int events, int fd)
{
    auto *s = static_cast<relay_sock *>(context);
    if (events & SOCK_EVENT_ERROR) {
        for (const auto &sel : std::vector(s->selections))
            sel.callback(sel.context, SOCK_EVENT_ERROR, fd);
        return;
    }
    // On a listening stream the relay's keepalive records arrive between the BIND replies. A peek
    // tells them apart, and whatever is not a record stays unread for the selection's callback,
    // which can call relay_accept.
    if (s->listening && (events & SOCK_EVENT_READ)) {
        unsigned char rec[RELAY_HEADER_LEN];
        ssize_t n = recv(fd, rec, sizeof rec, MSG_PEEK);
        relay_record kind = n == ssize_t(sizeof rec) ? relay_record_kind(rec, sizeof rec) : relay_record::other;
        if (kind != relay_record::other) {
            // Takes off the record that was only peeked at; otherwise the socket would stay
            // readable and the same record would be answered again.
            recv(fd, rec, sizeof rec, 0);
            if (kind == relay_record::keepalive)
                control_send_keepalive(s, fd, true);
            else
                tcp_acknowledged(s);
            return;
        }
    }
    // The copy also means that this loop does not touch the socket object after a callback has
    // run.
    for (const auto &sel : std::vector(s->selections))
        sel.callback(sel.context, events, fd);
}

// The blocking form of the exchange, with the same order of steps as handshake. Streams with
// `async` set leave for async_start before the first wait.
int relay_do_cmd(relay_sock *s, const sockaddr_in &dest)
{
    if (dest.sin_family != AF_INET)
        return fail(s, EINVAL);
    if (s->type == SOCK_DGRAM) {
        // The local socket is bound to the requested port on the wildcard address before the relay
        // is contacted, so a port in use fails without any traffic.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = dest.sin_port;
        if (bind(s->fd, as_sa(&local), sizeof local) < 0)
            return fail(s, errno);
        s->ctl_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s->ctl_fd < 0)
            return fail(s, errno);
    }
    // A stream socket is itself the connection to the relay.
    const int cfd = s->type == SOCK_STREAM ? s->fd : s->ctl_fd;
    int on = 1;
    setsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    s->state = RELAY_STATE_CONNECTING;
    if (s->async)
        return async_start(s, dest);
    // A failed connect, or below a missing answer to the greeting, makes the next socket try
    // another server; this socket keeps its own.
    if (int err = connect_with_timeout(s, cfd)) {
        rotate_server();
        return fail(s, err);
    }
    unsigned char msg[600];
    int64_t deadline = deadline_for(s);
    int n = relay_greeting(app_getopt("relay-encrypt") != nullptr, msg, sizeof msg);
    if (int err = exchange(cfd, msg, size_t(n), true, deadline))
        return fail(s, err);
    s->state = RELAY_STATE_GREETING;
    deadline = deadline_for(s);
    if (int err = exchange(cfd, msg, 2, false, deadline)) {
        rotate_server();
        return fail(s, err);
    }
    uint8_t method = msg[1];
    if (method == RELAY_METHOD_USER || method == RELAY_METHOD_ZOQ) {
        n = auth_message(s, method, msg, sizeof msg);
        if (n < 0)
            return fail(s, EACCES);
        s->state = RELAY_STATE_AUTH;
        deadline = deadline_for(s);
        if (int err = exchange(cfd, msg, size_t(n), true, deadline))
            return fail(s, err);
        deadline = deadline_for(s);
        if (int err = exchange(cfd, msg, 2, false, deadline))
            return fail(s, err);
        if (msg[1] != 0)
            return fail(s, EACCES);
    } else if (method != RELAY_METHOD_NONE) {
        return fail(s, EACCES);
    }
    // `msg` is reused for each message and reply, which works because a step is finished before
    // the next one is built.
    n = relay_request(uint8_t(s->command), dest.sin_addr.s_addr, dest.sin_port, msg, sizeof msg);
    s->state = RELAY_STATE_REQUEST;
    deadline = deadline_for(s);
    if (int err = exchange(cfd, msg, size_t(n), true, deadline))
        return fail(s, err);
    deadline = deadline_for(s);
    if (int err = exchange(cfd, msg, RELAY_HEADER_LEN, false, deadline))
        return fail(s, err);
    relay_reply reply;
    if (!relay_parse_reply(msg, RELAY_HEADER_LEN, &reply))
        return fail(s, EPROTO);
    if (reply.code != 0)
        return fail(s, reply.code);
    // Has to come before relay_connected, which registers selections only in this state.
    s->state = RELAY_STATE_DONE;
    if (relay_connected(s, reply, deadline_for(s)) < 0)
        return -1;
    s->last_error = 0;
    return 0;
}

// ---- keepalives ----

int control_send_keepalive(relay_sock *s, int fd, bool ack)
{
    // Works on the control connection of a datagram socket and on a listening stream alike. A
    // record sent in part counts as a failure.
    unsigned char msg[RELAY_HEADER_LEN];
    relay_keepalive_msg(ack, msg, sizeof msg);
    ssize_t n = send(fd, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        s->last_error = errno;
    return n == ssize_t(sizeof msg) ? 0 : -1;
}

int send_udp_record(relay_sock *s, bool ack)
{
    unsigned char msg[RELAY_HEADER_LEN];
    relay_keepalive_msg(ack, msg, sizeof msg);
    ssize_t n = sendto(s->fd, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT, as_sa(&s->relay_udp),
                       sizeof s->relay_udp);
    if (n < 0)
        return fail(s, errno);
    return 0;
}

void acknowledged(relay_sock *s)
{
    s->misses = 0;
}

// A datagram record from the relay: a request is answered, an
// acknowledgement resets the misses.
void take_udp_record(relay_sock *s, const unsigned char *buf, size_t len)
{
    relay_record kind = relay_record_kind(buf, len);
    if (kind == relay_record::keepalive)
        send_udp_record(s, true);
    else if (kind == relay_record::ack)
        acknowledged(s);
}

// Takes the keepalives that wait on the local socket, leaving data alone.
void drain_udp_records(relay_sock *s)
{
    // One byte more than a record, so that a longer datagram shows a length that differs from a
    // record's.
    unsigned char buf[RELAY_HEADER_LEN + 1];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s->fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT, as_sa(&from), &len);
        // Stops at the first datagram that is not a record from the relay. It stays queued for
        // relay_recvfrom, and records behind it wait until it has been read.
        if (n <= 0 || buf[0] != RELAY_METHOD_ZOQ || !same_addr(from, s->relay_udp))
            return;
        recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
        take_udp_record(s, buf, size_t(n));
    }
}

void udp_keepalive(relay_sock *s)
{
    // Acknowledgements already waiting are taken before the misses are judged, so an owner that
    // has not read lately does not lose a relay that did answer.
    drain_udp_records(s);
    if (s->misses > max_misses) {
        relay_lost("no keepalive acknowledged");
        return;
    }
    relay_keepalive(s);
    // Counted when sent; an acknowledgement sets the count back to 0.
    s->misses++;
    set_timer_interval(s->keepalive, retry_keepalive_ms);
    start_timer(s->keepalive, 1);
}

// Replaces keepalive_timeout once the control connection has gone, so that keepalives go on by
// datagram alone.
void udp_keepalive_timeout(void *context) { udp_keepalive(static_cast<relay_sock *>(context)); }

void keepalive_timeout(void *context)
{
    auto *s = static_cast<relay_sock *>(context);
    if (s->misses > max_misses) {
        relay_lost("no keepalive acknowledged");
        return;
    }
    if (s->type == SOCK_STREAM) {
        // Only a listening stream keeps its BIND alive.
        if (!s->listening || s->fd < 0)
            return;
        control_send_keepalive(s, s->fd, false);
        s->misses++;
        set_timer_interval(s->keepalive, retry_keepalive_ms);
        start_timer(s->keepalive, 1);
        return;
    }
    // Until the relay has acknowledged over TCP, keepalives go both ways. After that the datagram
    // ones stop and just the miss count and the timer are kept up below.
    if (s->ctl_fd >= 0)
        control_send_keepalive(s, s->ctl_fd, false);
    if (!s->tcp_acked) {
        udp_keepalive(s);
        return;
    }
    s->misses++;
    set_timer_interval(s->keepalive, retry_keepalive_ms);
    start_timer(s->keepalive, 1);
}

void tcp_acknowledged(relay_sock *s)
{
    s->tcp_acked = true;
    s->misses = 0;
    // An acknowledgement stretches the interval from 5 seconds to 80. Without an answer to the
    // next keepalive, keepalive_timeout goes back to 5.
    set_timer_interval(s->keepalive, uint32_t(s->keepalive_interval) * 1000);
    start_timer(s->keepalive, 1);
}

// The control connection: keepalives are taken, anything else is read and
// dropped so that the descriptor does not stay readable.
void control_monitor(void *context, int, int fd)
{
    auto *s = static_cast<relay_sock *>(context);
    unsigned char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        unregister_sock(fd, s, control_monitor);
        // A relay that has acknowledged over TCP is taken as lost when it closes. One that has not
        // may keep serving datagrams, so the socket carries on with datagram keepalives.
        if (s->tcp_acked) {
            relay_lost("relay closed the control connection");
            return;
        }
        close(fd);
        // Keeps relay_close and the keepalives from using a descriptor number that may by then
        // belong to something else.
        s->ctl_fd = -1;
        set_timer_callback(s->keepalive, udp_keepalive_timeout);
        return;
    }
    // One read may hold several records, so it is walked in steps of a record's length; a shorter
    // rest at the end is dropped.
    for (ssize_t at = 0; at + ssize_t(RELAY_HEADER_LEN) <= n; at += RELAY_HEADER_LEN) {
        relay_record kind = relay_record_kind(buf + at, RELAY_HEADER_LEN);
        if (kind == relay_record::keepalive) {
            // Up to ten tries with a wait of 100 ms between them, so a full send queue can hold
            // the loop for about a second.
            for (int tries = 0; tries < 10 && control_send_keepalive(s, fd, true) < 0; tries++)
                wait_socket(fd, SOCK_EVENT_WRITE, 100);
        } else if (kind == relay_record::ack) {
            tcp_acknowledged(s);
        }
    }
}

// ---- UDP over TCP ----

void udpconn_event(void *context, int events, int fd);

// Also resets the framing: half a frame sent or received on the old connection has no meaning on a
// new one. Pending output is lost, as datagrams may be.
void udpconn_close_sockets(udpconn *c)
{
    if (c->tcp_fd >= 0) {
        unregister_sock(c->tcp_fd, c, udpconn_event);
        close(c->tcp_fd);
    }
    if (c->udp_fd >= 0)
        close(c->udp_fd);
    c->tcp_fd = c->udp_fd = -1;
    c->out.clear();
    c->out_sent = 0;
    c->in_need = 2;
    c->in_have = 0;
}

void udpconn_start(udpconn *c)
{
    relay_sock *s = c->owner;
    c->tcp_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c->udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // With both descriptors at -1 the connection stays in the list, and udpconn_choose passes over
    // it.
    if (c->tcp_fd < 0 || c->udp_fd < 0) {
        udpconn_close_sockets(c);
        return;
    }
    udpconn_set_sock_options(c->tcp_fd);
    socklen_t len = sizeof c->owner_local;
    getsockname(s->fd, as_sa(&c->owner_local), &len);
    // The wildcard is not an address to send to; a local sender reaches the owner's socket through
    // loopback.
    if (c->owner_local.sin_addr.s_addr == htonl(INADDR_ANY))
        c->owner_local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound and connected now, so the owner knows the address it sends from.
    connect(c->udp_fd, as_sa(&c->owner_local), sizeof c->owner_local);
    // This address lets relay_is_relay_source recognise datagrams that come from this connection.
    len = sizeof c->udp_local;
    getsockname(c->udp_fd, as_sa(&c->udp_local), &len);
    // The connect goes on in the background; its result arrives as an event in udpconn_event.
    connect(c->tcp_fd, as_sa(&s->relay_udp), sizeof s->relay_udp);
    // The first bytes on the connection give the relay the token. They wait in `out`, which marks
    // the connection busy, so no data frame can go ahead of them.
    unsigned char hello[6] = {RELAY_METHOD_ZOQ, 0};
    memcpy(hello + 2, s->token, 4);
    c->out.assign(reinterpret_cast<char *>(hello), sizeof hello);
    register_sock(c->tcp_fd, SOCK_EVENT_READ | SOCK_EVENT_WRITE, c, udpconn_event);
}

// A connection at the head is the first that udpconn_choose looks at, which suits one added under
// load. The initial ones are appended in order.
void udpconn_open(relay_sock *s, bool at_head)
{
    auto *c = new udpconn;
    c->owner = s;
    udpconn_start(c);
    if (at_head || !s->conns) {
        c->next = s->conns;
        s->conns = c;
    } else {
        udpconn *last = s->conns;
        while (last->next)
            last = last->next;
        last->next = c;
    }
    s->conn_count++;
}

void udpconn_restart(udpconn *c)
{
    udpconn_close_sockets(c);
    udpconn_start(c);
}

// Sends what is pending: false on a hard error.
bool udpconn_flush(udpconn *c)
{
    while (c->out_sent < c->out.size()) {
        ssize_t n = send(c->tcp_fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        // Besides a full queue, a connect still in progress is no error; the next writable event
        // tries again.
        if (n < 0)
            return errno == EAGAIN || errno == EINTR || errno == EINPROGRESS || errno == ENOTCONN;
        c->out_sent += size_t(n);
    }
    c->out.clear();
    c->out_sent = 0;
    // Stops watching for writability, because an idle connection is nearly always writable and
    // would keep waking the loop.
    register_sock(c->tcp_fd, SOCK_EVENT_READ, c, udpconn_event);
    return true;
}

// Reads frame bytes: false on end of stream or a hard error.
bool udpconn_read(udpconn *c)
{
    for (;;) {
        ssize_t n = recv(c->tcp_fd, c->in + c->in_have, c->in_need - c->in_have, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        c->in_have += size_t(n);
        if (c->in_have < c->in_need)
            continue;
        if (c->in_need == 2) {
            // The length is in network byte order and counts its own two bytes: 0x01 0x10 gives
            // 272, of which 270 are still to come. A total of 2 or less has no body, so the
            // connection is restarted.
            size_t total = size_t(c->in[0]) << 8 | c->in[1];
            if (total <= 2)
                return false;
            c->in_need = total;
            continue;
        }
        // Clearing the length leaves the header relay_recvfrom expects, whose first two bytes must
        // be 0.
        c->in[0] = c->in[1] = 0;
        send(c->udp_fd, c->in, c->in_need, MSG_NOSIGNAL | MSG_DONTWAIT);
        c->in_need = 2;
        c->in_have = 0;
    }
}

// Output goes first, and reading is skipped if it failed. An error or end of stream replaces both
// sockets and connects again at once.
void udpconn_event(void *context, int events, int)
{
    auto *c = static_cast<udpconn *>(context);
    bool ok = !(events & SOCK_EVENT_ERROR);
    if (ok && (events & SOCK_EVENT_WRITE))
        ok = udpconn_flush(c);
    if (ok && (events & SOCK_EVENT_READ))
        ok = udpconn_read(c);
    if (!ok)
        udpconn_restart(c);
}

// The connection a frame goes to: the first idle one, else the last one
// without pending output whose send queue is short.
udpconn *udpconn_choose(relay_sock *s)
{
    udpconn *fallback = nullptr;
    for (udpconn *c = s->conns; c; c = c->next) {
        // A connection with pending output is in the middle of a frame, and a second frame would
        // land inside it.
        if (c->tcp_fd < 0 || !c->out.empty())
            continue;
        int queued = udpconn_check_sendq(c->tcp_fd);
        if (queued == 0)
            return c;
        // A later match overwrites an earlier one, so the last wins. A failed query gives -1 and
        // is passed over.
        if (queued > 0 && queued < 65536)
            fallback = c;
    }
    return fallback;
}

int udpconn_drop(relay_sock *s)
{
    // The 21st drop in a row adds a connection, up to ten. The count then starts at -1000000, so
    // unless a successful send sets it back to 0, another 1000021 drops are needed before the next
    // one.
    if (++s->drops > 20 && s->conn_count < max_udpconns) {
        udpconn_open(s, true);
        s->drops = -1000000;
    }
    return fail(s, EAGAIN);
}

int udpconn_sendto(relay_sock *s, const void *buf, size_t len, const sockaddr_in &to)
{
    // The length field counts the header too, so the header has to fit within the limit along with
    // the payload.
    if (len + RELAY_HEADER_LEN > frame_max)
        return fail(s, EMSGSIZE);
    udpconn *c = udpconn_choose(s);
    if (!c)
        return udpconn_drop(s);
    unsigned char head[RELAY_HEADER_LEN];
    size_t total = len + RELAY_HEADER_LEN;
    head[0] = uint8_t(total >> 8);
    head[1] = uint8_t(total);
    head[2] = 0;
    head[3] = 1;
    memcpy(head + 4, &to.sin_addr.s_addr, 4);
    memcpy(head + 8, &to.sin_port, 2);
    std::string frame(reinterpret_cast<char *>(head), sizeof head);
    frame.append(static_cast<const char *>(buf), len);
    ssize_t n = send(c->tcp_fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN is not a drop: nothing was sent, and the whole frame is queued below.
    if (n < 0 && errno != EAGAIN)
        return udpconn_drop(s);
    size_t sent = n < 0 ? 0 : size_t(n);
    // Once part of a frame is out, the rest must follow on the same connection, or the relay would
    // misread each later length. The payload is reported as sent although some of it may still be
    // pending.
    if (sent < frame.size()) {
        c->out = frame.substr(sent);
        c->out_sent = 0;
        register_sock(c->tcp_fd, SOCK_EVENT_READ | SOCK_EVENT_WRITE, c, udpconn_event);
    }
    s->drops = 0;
    return int(len);
}

int check_datagram_socket(relay_sock *s)
{
    if (s->type != SOCK_DGRAM || s->state != RELAY_STATE_DONE || s->listening)
        return fail(s, ENOTTY);
    return 0;
}

} // namespace

// Fills the table from the configured list and may be called again to rebuild it. An entry is a
// host with an optional port: "host:3478" uses 3478, and "host" alone the relay-port option or
// 1080.
int relay_socket_init()
{
    const char *port_text = app_getopt("relay-port");
    int default_port = port_text ? atoi(port_text) : 1080;
    memset(servers, 0, sizeof servers);
    current_server = 0;
    int count = 0;
    app_getopt("relay-server", APP_GETOPT_COUNT, reinterpret_cast<intptr_t>(&count));
    int used = 0;
    for (int i = 0; i < count && used < max_servers; i++) {
        const char *element = app_getopt("relay-server", APP_GETOPT_INDEX, i);
        if (!element || strlen(element) > 255)
            continue;
        std::string host = element;
        int port = default_port;
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            port = atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
        // atoi gives 0 for text that is not a number, so such a port is refused here together with
        // those out of range.
        if (port <= 0 || port > 65535)
            continue;
        sockaddr_in a{};
        bool found = inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
        // A literal address needs no lookup; a name gets up to four tries.
        for (int attempt = 0; !found && attempt < 4; attempt++)
            found = gethostaddr(host.c_str(), as_sa(&a), sizeof a) == 0;
        if (!found)
            continue;
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        // Refused entries use no slot, so the table has no gaps. Configuring bad, good, bad gives
        // one server, at index 0.
        servers[used++] = a;
    }
    return servers[0].sin_family == AF_INET ? 0 : -1;
}

sockaddr_in relay_server_entry(int i)
{
    return i >= 0 && i < max_servers ? servers[i] : sockaddr_in{};
}

int relay_server_current() { return current_server; }

relay_sock *relay_socket(int family, int type, int protocol)
{
    if (family != AF_INET || (type != SOCK_DGRAM && type != SOCK_STREAM))
        return nullptr;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return nullptr;
    auto *s = new relay_sock;
    s->family = family;
    s->type = type;
    s->protocol = protocol;
    s->fd = fd;
    // Copied, so the socket keeps this server when the index moves on. Without a configured server
    // the address stays zero until RELAY_OPT_SERVER sets one.
    if (servers[current_server].sin_family == AF_INET)
        s->server = servers[current_server];
    return s;
}

// The type behind `value` depends on the option: an int, a sockaddr_in or a C string. A null name
// or password removes the socket's own, so that the program's option counts again.
int relay_setopt(relay_sock *s, int option, const void *value)
{
    switch (option) {
    case RELAY_OPT_CONNECT_TIMEOUT:
        s->connect_timeout = *static_cast<const int *>(value);
        break;
    case RELAY_OPT_ASYNC:
        s->async = *static_cast<const int *>(value);
        break;
    case RELAY_OPT_SERVER: {
        auto *a = static_cast<const sockaddr_in *>(value);
        if (!a || a->sin_family != AF_INET)
            return fail(s, EINVAL);
        s->server = *a;
        break;
    }
    case RELAY_OPT_USERNAME:
        s->has_user = value != nullptr;
        s->user = value ? static_cast<const char *>(value) : "";
        break;
    case RELAY_OPT_PASSWORD:
        s->has_password = value != nullptr;
        s->password = value ? static_cast<const char *>(value) : "";
        break;
    default:
        return fail(s, EINVAL);
    }
    s->last_error = 0;
    return 0;
}

int relay_bind(relay_sock *s, sockaddr_in *addr, socklen_t len)
{
    if (!addr || len < sizeof(sockaddr_in) || addr->sin_family != AF_INET)
        return fail(s, EINVAL);
    // The address to bind is on the relay, so it can be left open or be the relay's own, nothing
    // else.
    if (addr->sin_addr.s_addr != htonl(INADDR_ANY) && addr->sin_addr.s_addr != s->server.sin_addr.s_addr)
        return fail(s, EINVAL);
    if (s->type != SOCK_DGRAM && s->type != SOCK_STREAM)
        return -1;
    if (s->async && s->type != SOCK_STREAM)
        return fail(s, EOPNOTSUPP);
    // For datagrams, relay-udp-over-tcp (5) wins over relay-udp-ext1 (4), and without either
    // option the plain UDP command is used.
    if (s->type == SOCK_STREAM)
        s->command = RELAY_CMD_BIND;
    else
        s->command = app_getopt("relay-udp-over-tcp") ? 5 : app_getopt("relay-udp-ext1") ? 4 : RELAY_CMD_UDP;
    // A port is chosen here rather than by the system, and the caller finds it in `addr`. Values
    // below 1024 are moved up: 80 becomes 1104, while 5000 stays.
    if (addr->sin_port == 0) {
        uint16_t r;
        if (getrandom(&r, sizeof r, 0) != sizeof r)
            r = uint16_t(random());
        unsigned port = r < 1024 ? r + 1024u : r;
        addr->sin_port = htons(uint16_t(port));
    }
    return relay_do_cmd(s, *addr);
}

int relay_sendto(relay_sock *s, const void *buf, size_t len, int, const sockaddr_in *to, socklen_t tolen)
{
    if (check_datagram_socket(s) < 0)
        return -1;
    if (!to || tolen < sizeof(sockaddr_in) || to->sin_family != AF_INET)
        return fail(s, EINVAL);
    if (s->command == 5 && s->conns)
        return udpconn_sendto(s, buf, len, *to);
    unsigned char packet[RELAY_HEADER_LEN + 4096];
    if (len > sizeof packet - RELAY_HEADER_LEN)
        return fail(s, EMSGSIZE);
    packet[0] = s->token[0];
    packet[1] = s->token[1];
    packet[2] = s->token[2];
    // The low two bits are taken by the value 1 and the token keeps the upper six: 0xAB becomes
    // 0xA9. Without a token the header starts 0, 0, 0, 1.
    packet[3] = uint8_t((s->token[3] & 0xFC) | 1);
    memcpy(packet + 4, &to->sin_addr.s_addr, 4);
    memcpy(packet + 8, &to->sin_port, 2);
    memcpy(packet + RELAY_HEADER_LEN, buf, len);
    // Encrypts the copy in `packet`, so the caller's buffer is unchanged, and leaves the header
    // readable.
    if (s->encrypt)
        relay_xor(packet + RELAY_HEADER_LEN, len, s->key);
    ssize_t n = sendto(s->fd, packet, RELAY_HEADER_LEN + len, MSG_NOSIGNAL | MSG_DONTWAIT, as_sa(&s->relay_udp),
                       sizeof s->relay_udp);
    if (n < 0)
        return fail(s, errno);
    return int(n) - int(RELAY_HEADER_LEN);
}

int relay_recvfrom(relay_sock *s, void *buf, size_t cap, int, sockaddr_in *from, socklen_t *fromlen)
{
    if (check_datagram_socket(s) < 0)
        return -1;
    if (from && (!fromlen || *fromlen < sizeof(sockaddr_in)))
        return fail(s, EINVAL);
    unsigned char packet[RELAY_HEADER_LEN + 4096];
    sockaddr_in sender{};
    socklen_t slen = sizeof sender;
    ssize_t n = recvfrom(s->fd, packet, sizeof packet, MSG_DONTWAIT, as_sa(&sender), &slen);
    if (n < 0)
        return fail(s, errno);
    // Anyone can send to the local port, so a datagram from another source is dropped and reported
    // like an empty queue.
    if (!relay_is_relay_source(s, sender))
        return fail(s, EAGAIN);
    if (n < ssize_t(RELAY_HEADER_LEN))
        return fail(s, EDOM);
    // The relay's own record was handled, not data; EINTR tells the caller to call again.
    if (packet[0] == RELAY_METHOD_ZOQ) {
        take_udp_record(s, packet, size_t(n));
        return fail(s, EINTR);
    }
    if (packet[0] != 0)
        return fail(s, EDOM);
    // The relay reports an error in this byte, and it is passed on as the last error.
    if (packet[1] != 0)
        return fail(s, packet[1]);
    if (packet[2] != 0 || packet[3] != 1)
        return fail(s, EDOM);
    // A payload longer than the caller's buffer is cut off and the rest is lost, as with a plain
    // datagram socket.
    size_t payload = size_t(n) - RELAY_HEADER_LEN;
    if (payload > cap)
        payload = cap;
    memcpy(buf, packet + RELAY_HEADER_LEN, payload);
    if (s->encrypt)
        relay_xor(static_cast<unsigned char *>(buf), payload, s->key);
    if (from) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        memcpy(&a.sin_addr.s_addr, packet + 4, 4);
        memcpy(&a.sin_port, packet + 8, 2);
        *from = a;
        *fromlen = sizeof a;
    }
    return int(payload);
}

int relay_connect(relay_sock *s, const sockaddr_in *addr, socklen_t len)
{
    if (s->type != SOCK_STREAM || !addr || len < sizeof(sockaddr_in) || addr->sin_family != AF_INET)
        return fail(s, EINVAL);
    s->command = RELAY_CMD_CONNECT;
    return relay_do_cmd(s, *addr);
}

// Sends nothing, since the BIND has already been done. The flag makes select_event look for
// records and bars the socket from sending and receiving data.
int relay_listen(relay_sock *s)
{
    if (s->type != SOCK_STREAM || s->state != RELAY_STATE_DONE)
        return fail(s, EINVAL);
    s->listening = true;
    s->last_error = 0;
    return 0;
}

relay_sock *relay_accept(relay_sock *s, sockaddr_in *addr, socklen_t *len)
{
    if (!s->listening || s->fd < 0 || !addr || !len || *len < sizeof(sockaddr_in)) {
        fail(s, EINVAL);
        return nullptr;
    }
    // The second BIND reply comes when a peer connects to the relay; it is
    // waited for no longer than a command step.
    unsigned char msg[RELAY_HEADER_LEN];
    if (int err = exchange(s->fd, msg, sizeof msg, false, deadline_for(s))) {
        fail(s, err);
        return nullptr;
    }
    relay_record kind = relay_record_kind(msg, sizeof msg);
    // A keepalive record arrived in place of the reply. It is handled here and EINTR asks the
    // caller to accept again.
    if (kind != relay_record::other) {
        if (kind == relay_record::keepalive)
            control_send_keepalive(s, s->fd, true);
        else
            tcp_acknowledged(s);
        fail(s, EINTR);
        return nullptr;
    }
    relay_reply reply;
    if (!relay_parse_reply(msg, sizeof msg, &reply)) {
        fail(s, EPROTO);
        return nullptr;
    }
    if (reply.code != 0) {
        fail(s, reply.code);
        return nullptr;
    }
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = reply.addr;
    addr->sin_port = reply.port;
    // The accepted socket takes over the listener's descriptor and key. Selections, timer and
    // credentials stay with the listener, which needs them for its next BIND.
    auto *c = new relay_sock;
    c->family = s->family;
    c->type = s->type;
    c->protocol = s->protocol;
    c->fd = s->fd;
    c->connect_timeout = s->connect_timeout;
    c->async = s->async;
    c->command = s->command;
    c->server = s->server;
    c->bound = s->bound;
    c->encrypt = s->encrypt;
    c->key = s->key;
    c->state = RELAY_STATE_DONE;
    // The listener hands its connection over and binds again on the loop.
    unregister_sock(s->fd, s, select_event);
    // The descriptor now has one owner, so closing the listener does not close the accepted
    // connection.
    s->fd = -1;
    stop_timer(s->keepalive);
    scheduler_add_task(&__app_thread_scheduler, s, relay_rebind, 16);
    s->last_error = 0;
    return c;
}

int relay_send(relay_sock *s, const void *buf, size_t len, int flags)
{
    if (s->state != RELAY_STATE_DONE || s->listening)
        return fail(s, ENOTTY);
    if (s->type != SOCK_STREAM)
        return fail(s, EINVAL);
    const auto *p = static_cast<const unsigned char *>(buf);
    size_t done = 0;
    unsigned char chunk[1024];
    while (done < len) {
        // Goes through a 1024-byte copy, so encryption does not change the caller's data.
        size_t n = std::min(len - done, sizeof chunk);
        memcpy(chunk, p + done, n);
        if (s->encrypt)
            relay_xor(chunk, n, s->key);
        ssize_t k = send(s->fd, chunk, n, flags | MSG_NOSIGNAL);
        // An error after some bytes went out is reported as a short count, so the caller knows
        // where to resume.
        if (k < 0)
            return done ? int(done) : fail(s, errno);
        done += size_t(k);
        // A short send means the queue is full; the caller gets the count so far and sends the
        // rest later.
        if (size_t(k) < n)
            break;
    }
    return int(done);
}

int relay_recv(relay_sock *s, void *buf, size_t cap, int flags)
{
    if (s->type != SOCK_STREAM)
        return relay_recvfrom(s, buf, cap, flags, nullptr, nullptr);
    if (s->state != RELAY_STATE_DONE || s->listening)
        return fail(s, ENOTTY);
    ssize_t n = recv(s->fd, buf, cap, flags);
    if (n < 0)
        return fail(s, errno);
    if (s->encrypt)
        relay_xor(static_cast<unsigned char *>(buf), size_t(n), s->key);
    return int(n);
}

int relay_getsockname(relay_sock *s, sockaddr_in *addr, socklen_t *len)
{
    // A listener may be in the middle of binding again, when its state is not yet done; `bound`
    // still holds its address.
    if ((!s->listening && s->state != RELAY_STATE_DONE) || !len || *len < sizeof(sockaddr_in))
        return fail(s, EINVAL);
    *addr = s->bound;
    return 0;
}

int relay_keepalive(relay_sock *s) { return send_udp_record(s, false); }

// For callers that read the descriptor themselves. True means the datagram was the relay's and has
// been dealt with; false leaves it to the caller as data.
bool relay_take_keepalive(relay_sock *s, const unsigned char *buf, size_t len, const sockaddr_in &from)
{
    if (!same_addr(from, s->relay_udp) || len < RELAY_HEADER_LEN || buf[0] != RELAY_METHOD_ZOQ)
        return false;
    take_udp_record(s, buf, len);
    return true;
}

bool relay_is_relay_source(const relay_sock *s, const sockaddr_in &from)
{
    if (same_addr(from, s->relay_udp))
        return true;
    // Frames that came over TCP reach the owner from the local address of their connection, so
    // those addresses count as the relay too.
    for (const udpconn *c = s->conns; c; c = c->next)
        if (c->udp_fd >= 0 && same_addr(from, c->udp_local))
            return true;
    return false;
}

void relay_close(relay_sock *s)
{
    if (!s)
        return;
    unregister_object(s);  // handshake, selections, a queued rebind
    if (s->fd >= 0)
        close(s->fd);
    if (s->ctl_fd >= 0) {
        unregister_sock(s->ctl_fd, s, control_monitor);
        close(s->ctl_fd);
    }
    destroy_timer(s->keepalive);
    // These connections are registered under their own pointers, not the socket's, so the call
    // above does not cover them and each is unregistered on its own.
    while (udpconn *c = s->conns) {
        s->conns = c->next;
        udpconn_close_sockets(c);
        delete c;
    }
    delete s;
}

int relay_async_select(relay_sock *s, int events, void *context, relay_select_callback callback)
{
    if (events == 0)
        return relay_async_cancel_select(s, context, callback);
    // Context and callback together identify a selection: a second call with the same pair
    // replaces its events instead of adding an entry.
    bool found = false;
    for (auto &sel : s->selections)
        if (sel.context == context && sel.callback == callback) {
            sel.events = events;
            found = true;
        }
    if (!found)
        s->selections.push_back({events, context, callback});
    watch_selections(s);
    return 0;
}

int relay_async_cancel_select(relay_sock *s, void *context, relay_select_callback callback)
{
    std::erase_if(s->selections, [&](const auto &sel) { return sel.context == context && sel.callback == callback; });
    watch_selections(s);
    return 0;
}

// The number can change: it becomes -1 on a listener after an accept and is a new one after the
// next BIND.
int relay_get_sock(const relay_sock *s) { return s->fd; }
int relay_get_last_error(const relay_sock *s) { return s->last_error; }
int relay_get_state(const relay_sock *s) { return s->state; }
int relay_get_command(const relay_sock *s) { return s->command; }
int relay_udpconn_count(const relay_sock *s) { return s->conn_count; }
int relay_keepalive_misses(const relay_sock *s) { return s->misses; }
const unsigned char *relay_get_token(const relay_sock *s) { return s->token; }

void udpconn_set_sock_options(int fd)
{
    // Frames carry datagrams, so small ones must not be held back to be merged; TCP_NODELAY sees
    // to that.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

int udpconn_check_sendq(int fd)
{
    // Counts bytes the peer has not yet acknowledged, so 0 means that the connection is idle.
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) < 0 ? -1 : queued;
}
