// relaysim: a stand-in for the relay server the phone's relay client talks
// to (SOCKS 5 with the user/password and ZOQ methods, UDP ASSOCIATE and the
// 0xDB keepalives). It serves one client at a time and writes one line per
// event to its record file.
//
//   relaysim --listen ADDR:PORT --record FILE [--user U --password P]
//            [--method auto|0|2|219] [--silent] [--stall-tcp-udp]
//
// --method forces the method chosen (even one the client did not offer);
// auto takes ZOQ when offered, else user/password. --silent: keepalives
// get no acknowledgement. Signals: SIGUSR1 toggles the silence; SIGUSR2
// sends the client a 9-byte datagram from the relay's UDP address; SIGHUP
// closes every control connection (the associations stay).
//
// CONNECT (1) and BIND (2, with its second reply when a peer connects)
// carry the stream both ways. Clients are served side by side. Besides
// UDP ASSOCIATE (3) it takes
// command 4 (the reply is followed by the token 12 34 56 78, and the
// client's datagrams start with 12 34 56 79) and command 5 (the same
// token; the client then opens TCP connections to the relay's UDP address
// and port, says hello [0xDB, 0, token] and sends frames [length][0][1]
// [address][port][payload], length counting the whole frame; answers come
// back as frames on the first connection). --stall-tcp-udp: those
// connections are never read, with small receive buffers, so they fill.
//
// Datagrams of the client go to their target from the relay's UDP socket;
// answers to it, and datagrams to the relay's address at the client's own
// port, go back to the client in the UDP header. A ZOQ client's payloads
// are XORed with the last byte of its nonce. Datagrams on the relay's UDP
// socket from anyone but the client's address are dropped.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_wire.h"
#include "sigpipe.h"

namespace {

volatile sig_atomic_t g_toggle_silence = 0;
volatile sig_atomic_t g_send_short = 0;

struct settings {
    sockaddr_in listen{};
    std::string record;
    std::string user, password;
    int method = -1;  // -1: auto
    bool silent = false;
    bool stall_tcp_udp = false;
};

const unsigned char g_token[4] = {0x12, 0x34, 0x56, 0x78};

FILE *g_record = nullptr;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_record, fmt, ap);
    va_end(ap);
    fputc('\n', g_record);
    fflush(g_record);
}

std::string text_of(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

bool read_exact(int fd, unsigned char *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        ssize_t k = recv(fd, buf + done, n - done, 0);
        if (k <= 0)
            return false;
        done += size_t(k);
    }
    return true;
}

bool write_all(int fd, const unsigned char *buf, size_t n)
{
    return send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n);
}

int udp_socket(uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct session {
    int control = -1;
    sockaddr_in client_tcp{};
    sockaddr_in client_udp{};  // known from the first datagram
    bool udp_known = false;
    uint8_t key = 0;
    int relay_udp = -1;   // where the client sends; its answers come from here
    int inbound = -1;     // relay address at the client's port
    uint16_t client_port = 0;
    int command = 0;
    int tcp_udp_listen = -1;      // command 5: at the relay's UDP address
    std::vector<int> tcp_udp;     // its connections, hello not yet read: negative
    std::vector<bool> said_hello;
    int stream_peer = -1;         // commands 1 and 2: the other end
    int bind_listen = -1;         // command 2: where the relay listens
};

// The greeting, the method and its authentication. False closes.
bool authenticate(const settings &cfg, session &s)
{
    unsigned char b[600];
    if (!read_exact(s.control, b, 2) || !read_exact(s.control, b + 2, b[1]))
        return false;
    note("greeting %s", hex(b, 2 + b[1]).c_str());
    bool zoq = false, user = false;
    for (int i = 0; i < b[1]; i++) {
        zoq |= b[2 + i] == RELAY_METHOD_ZOQ;
        user |= b[2 + i] == RELAY_METHOD_USER;
    }
    int method = cfg.method >= 0 ? cfg.method : zoq ? RELAY_METHOD_ZOQ : user ? RELAY_METHOD_USER : 0xFF;
    unsigned char choice[2] = {RELAY_VERSION, uint8_t(method)};
    note("method %d", method);
    if (!write_all(s.control, choice, 2) || method == 0xFF)
        return false;
    if (method == RELAY_METHOD_NONE)
        return true;
    if (!read_exact(s.control, b, 2) || !read_exact(s.control, b + 2, b[1]))
        return false;
    std::string name(reinterpret_cast<char *>(b + 2), b[1]);
    bool ok = false;
    if (method == RELAY_METHOD_USER) {
        unsigned char plen;
        unsigned char pass[256];
        if (!read_exact(s.control, &plen, 1) || !read_exact(s.control, pass, plen))
            return false;
        ok = name == cfg.user && std::string(reinterpret_cast<char *>(pass), plen) == cfg.password;
    } else {
        unsigned char tail[20];
        if (!read_exact(s.control, tail, sizeof tail))
            return false;
        uint32_t nonce = uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 | uint32_t(tail[2]) << 8 | tail[3];
        unsigned char want[16];
        relay_zoq_digest(cfg.user.c_str(), nonce, cfg.password.c_str(), want);
        ok = name == cfg.user && memcmp(want, tail + 4, 16) == 0;
        s.key = relay_zoq_key(nonce);
        note("nonce %08x key %02x", nonce, s.key);
    }
    note("auth %s user=%s", ok ? "ok" : "refused", name.c_str());
    unsigned char answer[2] = {1, uint8_t(ok ? 0 : 1)};
    return write_all(s.control, answer, 2) && ok;
}

bool write_reply(int fd, int code, const sockaddr_in &a)
{
    unsigned char reply[RELAY_HEADER_LEN];
    relay_request(0, a.sin_addr.s_addr, a.sin_port, reply, sizeof reply);
    reply[1] = uint8_t(code);
    return write_all(fd, reply, sizeof reply);
}

// CONNECT: the relay connects to the target and answers with the address
// it connected from. BIND: it listens on its own address (the port asked
// for, else any) and answers with that address; the second reply comes
// when a peer connects. Then the bytes are carried both ways.
bool stream_command(const settings &cfg, session &s, const relay_reply &r)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.code == RELAY_CMD_CONNECT) {
        a.sin_addr.s_addr = r.addr;
        a.sin_port = r.port;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            note("connect %s refused", text_of(a).c_str());
            close(fd);
            write_reply(s.control, 5, a);
            return false;
        }
        s.stream_peer = fd;
    } else {
        a.sin_addr = cfg.listen.sin_addr;
        a.sin_port = r.port;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
            close(fd);
            write_reply(s.control, 1, a);
            return false;
        }
        s.bind_listen = fd;
    }
    socklen_t al = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
    note("%s %s", r.code == RELAY_CMD_CONNECT ? "connected" : "bound", text_of(a).c_str());
    return write_reply(s.control, 0, a);
}

void bind_peer(session &s)
{
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    int c = accept4(s.bind_listen, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_CLOEXEC);
    if (c < 0)
        return;
    close(s.bind_listen);
    s.bind_listen = -1;
    s.stream_peer = c;
    note("peer %s", text_of(from).c_str());
    write_reply(s.control, 0, from);
}

// One read of stream data from one end to the other, XORed between the
// relay and a method-219 client. False at the end of either.
bool carry(session &s, bool from_client)
{
    unsigned char buf[4096];
    int in = from_client ? s.control : s.stream_peer, out = from_client ? s.stream_peer : s.control;
    ssize_t n = recv(in, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    note("stream %s %zd", from_client ? "out" : "in", n);
    if (s.key)
        relay_xor(buf, size_t(n), s.key);
    return write_all(out, buf, size_t(n));
}

bool associate(const settings &cfg, session &s)
{
    unsigned char req[RELAY_HEADER_LEN];
    if (!read_exact(s.control, req, sizeof req))
        return false;
    relay_reply r;
    relay_parse_reply(req, sizeof req, &r);
    note("request %d %s", r.code, hex(req, sizeof req).c_str());
    unsigned char reply[RELAY_HEADER_LEN];
    s.command = r.code;
    if (r.code == RELAY_CMD_CONNECT || r.code == RELAY_CMD_BIND)
        return stream_command(cfg, s, r);
    if (r.code != RELAY_CMD_UDP && r.code != 4 && r.code != 5) {
        relay_request(7, 0, 0, reply, sizeof reply);  // command not supported
        reply[1] = 7;
        write_all(s.control, reply, sizeof reply);
        return false;
    }
    s.relay_udp = udp_socket(cfg.listen.sin_addr.s_addr, 0);
    s.client_port = r.port;
    s.inbound = udp_socket(cfg.listen.sin_addr.s_addr, r.port);
    if (s.inbound < 0)
        note("no inbound socket at port %d", ntohs(r.port));
    sockaddr_in bound{};
    socklen_t bl = sizeof bound;
    getsockname(s.relay_udp, reinterpret_cast<sockaddr *>(&bound), &bl);
    relay_request(0, bound.sin_addr.s_addr, bound.sin_port, reply, sizeof reply);
    reply[0] = RELAY_VERSION;
    note("associated %s", text_of(bound).c_str());
    if (!write_all(s.control, reply, sizeof reply))
        return false;
    if (r.code == RELAY_CMD_UDP)
        return true;
    if (r.code == 5) {
        s.tcp_udp_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1, small = 2048;
        setsockopt(s.tcp_udp_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (cfg.stall_tcp_udp)
            setsockopt(s.tcp_udp_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (bind(s.tcp_udp_listen, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 ||
            listen(s.tcp_udp_listen, 16) != 0)
            note("no tcp listener at %s", text_of(bound).c_str());
    }
    return write_all(s.control, g_token, sizeof g_token);
}

void end_session(session &s)
{
    for (int *fd : {&s.control, &s.relay_udp, &s.inbound, &s.tcp_udp_listen, &s.stream_peer, &s.bind_listen})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    for (int fd : s.tcp_udp)
        close(fd);
    s = session{};
    note("closed");
}

// The header the client puts in front of its datagrams.
bool header_ok(const session &s, const unsigned char *buf)
{
    if (s.command == 4)
        return buf[0] == g_token[0] && buf[1] == g_token[1] && buf[2] == g_token[2] &&
               buf[3] == ((g_token[3] & 0xFC) | 1);
    return !buf[0] && !buf[1] && !buf[2] && buf[3] == 1;
}

// A datagram of the client in relay form: its payload goes to the target.
void forward(session &s, unsigned char *buf, size_t n, bool scrambled)
{
    if (n < RELAY_HEADER_LEN || !header_ok(s, buf)) {
        note("bad datagram %s", hex(buf, n < 10 ? n : 10).c_str());
        return;
    }
    note("header %s", hex(buf, 4).c_str());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr.s_addr, buf + 4, 4);
    memcpy(&to.sin_port, buf + 8, 2);
    size_t len = n - RELAY_HEADER_LEN;
    if (scrambled)
        relay_xor(buf + RELAY_HEADER_LEN, len, s.key);
    note("to %s len %zu", text_of(to).c_str(), len);
    sendto(s.relay_udp, buf + RELAY_HEADER_LEN, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// Reads one hello or frame from a connection of command 5; false when the
// connection ended.
bool tcp_udp_read(session &s, size_t i)
{
    int fd = s.tcp_udp[i];
    unsigned char buf[65536];
    if (!s.said_hello[i]) {
        if (!read_exact(fd, buf, 6))
            return false;
        note("hello %s", hex(buf, 6).c_str());
        s.said_hello[i] = true;
        return true;
    }
    if (!read_exact(fd, buf, 2))
        return false;
    size_t total = size_t(buf[0]) << 8 | buf[1];
    if (total <= RELAY_HEADER_LEN || !read_exact(fd, buf + 2, total - 2))
        return false;
    buf[0] = buf[1] = 0;
    note("frame len %zu", total);
    forward(s, buf, total, false);
    return true;
}

void send_record(int fd, const sockaddr_in *to, bool ack)
{
    unsigned char rec[RELAY_HEADER_LEN];
    relay_keepalive_msg(ack, rec, sizeof rec);
    if (to)
        sendto(fd, rec, sizeof rec, 0, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    else
        send(fd, rec, sizeof rec, MSG_NOSIGNAL);
}

// A record on the control connection; false when it closed.
bool control_record(const settings &cfg, session &s)
{
    unsigned char rec[RELAY_HEADER_LEN];
    ssize_t n = recv(s.control, rec, sizeof rec, 0);
    if (n <= 0)
        return false;
    relay_record kind = relay_record_kind(rec, size_t(n));
    note("tcp %s", kind == relay_record::keepalive ? "keepalive" : kind == relay_record::ack ? "ack" : "other");
    if (kind == relay_record::keepalive && !cfg.silent)
        send_record(s.control, nullptr, true);
    return true;
}

void from_client(const settings &cfg, session &s)
{
    unsigned char buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s.relay_udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0)
        return;
    if (from.sin_addr.s_addr != s.client_tcp.sin_addr.s_addr) {
        note("drop from %s", text_of(from).c_str());
        return;
    }
    if (!s.udp_known) {
        s.client_udp = from;
        s.udp_known = true;
        // probe the client's acknowledgements once, on both paths
        send_record(s.relay_udp, &s.client_udp, false);
        send_record(s.control, nullptr, false);
    }
    relay_record kind = relay_record_kind(buf, size_t(n));
    if (kind != relay_record::other) {
        note("udp %s", kind == relay_record::keepalive ? "keepalive" : "ack");
        if (kind == relay_record::keepalive && !cfg.silent)
            send_record(s.relay_udp, &s.client_udp, true);
        return;
    }
    forward(s, buf, size_t(n), true);
}

// A datagram of a peer for the client, read from `fd`.
void to_client(session &s, int fd)
{
    unsigned char buf[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf + RELAY_HEADER_LEN, sizeof buf - RELAY_HEADER_LEN, 0,
                         reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0)
        return;
    relay_datagram_header(from.sin_addr.s_addr, from.sin_port, buf, RELAY_HEADER_LEN);
    if (s.command == 5 && !s.tcp_udp.empty()) {
        size_t total = size_t(n) + RELAY_HEADER_LEN;
        buf[0] = uint8_t(total >> 8);
        buf[1] = uint8_t(total);
        note("from %s len %zd in a frame", text_of(from).c_str(), n);
        write_all(s.tcp_udp.front(), buf, total);
        return;
    }
    if (!s.udp_known)
        return;
    relay_xor(buf + RELAY_HEADER_LEN, size_t(n), s.key);
    note("from %s len %zd", text_of(from).c_str(), n);
    sendto(s.relay_udp, buf, size_t(n) + RELAY_HEADER_LEN, 0, reinterpret_cast<sockaddr *>(&s.client_udp),
           sizeof s.client_udp);
}

bool parse_addr(const char *text, sockaddr_in *out)
{
    std::string t = text;
    size_t colon = t.rfind(':');
    if (colon == std::string::npos)
        return false;
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(atoi(t.c_str() + colon + 1)));
    return inet_pton(AF_INET, t.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

volatile sig_atomic_t g_close_controls = 0;

void take_signals(settings &cfg, std::list<session> &sessions)
{
    if (g_toggle_silence) {
        g_toggle_silence = 0;
        cfg.silent = !cfg.silent;
        note("silent %d", cfg.silent);
    }
    if (g_send_short) {
        g_send_short = 0;
        for (session &s : sessions)
            if (s.udp_known) {
                static const unsigned char shorty[9] = {0, 0, 0, 1, 127, 0, 0, 1, 0};
                sendto(s.relay_udp, shorty, sizeof shorty, 0, reinterpret_cast<sockaddr *>(&s.client_udp),
                       sizeof s.client_udp);
                note("sent 9 bytes");
            }
    }
    if (g_close_controls) {
        g_close_controls = 0;
        for (session &s : sessions)
            if (s.control >= 0) {
                close(s.control);
                s.control = -1;
                note("control closed");
            }
    }
}

void new_client(const settings &cfg, std::list<session> &sessions, int lfd)
{
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    int c = accept4(lfd, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_CLOEXEC);
    if (c < 0)
        return;
    sessions.emplace_back();
    session &s = sessions.back();
    s.control = c;
    s.client_tcp = from;
    note("client %s", text_of(from).c_str());
    if (!authenticate(cfg, s) || !associate(cfg, s)) {
        end_session(s);
        sessions.pop_back();
    }
}

void relay_udp_ready(const settings &cfg, session &s)
{
    // the client's datagrams, or a target's answers
    unsigned char peek[4];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (recvfrom(s.relay_udp, peek, sizeof peek, MSG_PEEK, reinterpret_cast<sockaddr *>(&from), &fl) >= 0 &&
        s.udp_known && from.sin_addr.s_addr == s.client_udp.sin_addr.s_addr && from.sin_port == s.client_udp.sin_port)
        from_client(cfg, s);
    else if (!s.udp_known && from.sin_addr.s_addr == s.client_tcp.sin_addr.s_addr)
        from_client(cfg, s);
    else
        to_client(s, s.relay_udp);
}

// One poll entry and what it stands for.
struct watch {
    session *s;
    int kind;  // 0 control, 1 relay UDP, 2 inbound, 3 TCP listener, 4 + i: connection i,
               // -2/-3 a carried stream's client/peer end, -4 a BIND listener
};

void dispatch(const settings &cfg, const watch &w, short revents)
{
    session &s = *w.s;
    if (w.kind == -2 || w.kind == -3) {
        if (!carry(s, w.kind == -2))
            end_session(s);
    } else if (w.kind == -4) {
        bind_peer(s);
    } else if (w.kind == 0 && !control_record(cfg, s)) {
        end_session(s);  // the client went away: its entry stays, empty
    } else if (w.kind == 1) {
        relay_udp_ready(cfg, s);
    } else if (w.kind == 2) {
        to_client(s, s.inbound);
    } else if (w.kind == 3) {
        int c = accept4(s.tcp_udp_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            s.tcp_udp.push_back(c);
            s.said_hello.push_back(false);
            note("tcp-udp connection %zu", s.tcp_udp.size());
        }
    } else if (w.kind >= 4) {
        size_t i = size_t(w.kind - 4);
        if ((revents & POLLIN) && !tcp_udp_read(s, i)) {
            close(s.tcp_udp[i]);
            s.tcp_udp.erase(s.tcp_udp.begin() + long(i));
            s.said_hello.erase(s.said_hello.begin() + long(i));
            note("tcp-udp connection closed");
        }
    }
}

int serve(settings &cfg)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&cfg.listen), sizeof cfg.listen) != 0 || listen(lfd, 16) != 0) {
        perror("relaysim: listen");
        return 1;
    }
    note("listening %s", text_of(cfg.listen).c_str());
    std::list<session> sessions;
    for (;;) {
        take_signals(cfg, sessions);
        std::vector<pollfd> fds = {{lfd, POLLIN, 0}};
        std::vector<watch> watches = {{nullptr, -1}};
        for (session &s : sessions) {
            if (s.stream_peer >= 0) {
                // a carried stream: the control connection is its client end
                fds.push_back({s.control, POLLIN, 0});
                watches.push_back({&s, -2});
                fds.push_back({s.stream_peer, POLLIN, 0});
                watches.push_back({&s, -3});
                continue;
            }
            if (s.bind_listen >= 0) {
                fds.push_back({s.bind_listen, POLLIN, 0});
                watches.push_back({&s, -4});
            }
            int own[4] = {s.control, s.relay_udp, s.inbound, s.tcp_udp_listen};
            for (int k = 0; k < 4; k++)
                if (own[k] >= 0) {
                    fds.push_back({own[k], POLLIN, 0});
                    watches.push_back({&s, k});
                }
            if (!cfg.stall_tcp_udp)
                for (size_t i = 0; i < s.tcp_udp.size(); i++) {
                    fds.push_back({s.tcp_udp[i], POLLIN, 0});
                    watches.push_back({&s, int(4 + i)});
                }
        }
        int r = poll(fds.data(), fds.size(), 200);
        if (r < 0 && errno != EINTR)
            return 1;
        if (r <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            new_client(cfg, sessions, lfd);
            continue;
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                dispatch(cfg, watches[i], fds[i].revents);
                break;  // the sets may have changed
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    sigpipe_ignore();
    settings cfg;
    static const option longs[] = {{"listen", required_argument, nullptr, 'l'},
                                   {"record", required_argument, nullptr, 'r'},
                                   {"user", required_argument, nullptr, 'u'},
                                   {"password", required_argument, nullptr, 'p'},
                                   {"method", required_argument, nullptr, 'm'},
                                   {"silent", no_argument, nullptr, 's'},
                                   {"stall-tcp-udp", no_argument, nullptr, 'T'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (c) {
        case 'l':
            if (!parse_addr(optarg, &cfg.listen)) {
                fprintf(stderr, "relaysim: bad address %s\n", optarg);
                return 2;
            }
            break;
        case 'r': cfg.record = optarg; break;
        case 'u': cfg.user = optarg; break;
        case 'p': cfg.password = optarg; break;
        case 'm': cfg.method = strcmp(optarg, "auto") == 0 ? -1 : atoi(optarg); break;
        case 's': cfg.silent = true; break;
        case 'T': cfg.stall_tcp_udp = true; break;
        default: return 2;
        }
    }
    if (cfg.record.empty() || !cfg.listen.sin_port) {
        fprintf(stderr, "usage: relaysim --listen ADDR:PORT --record FILE [--user U --password P] "
                        "[--method auto|0|2|219] [--silent] [--stall-tcp-udp]\n");
        return 2;
    }
    g_record = fopen(cfg.record.c_str(), "a");
    if (!g_record) {
        perror("relaysim: record");
        return 1;
    }
    signal(SIGUSR1, [](int) { g_toggle_silence = 1; });
    signal(SIGUSR2, [](int) { g_send_short = 1; });
    signal(SIGHUP, [](int) { g_close_controls = 1; });
    return serve(cfg);
}
