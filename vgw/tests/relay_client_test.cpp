// vgw's relay client against the relay stand-in in a network namespace of
// the test's own: the three UDP commands with their headers and tokens,
// the scrambled payloads of method 219, the UDP-over-TCP connections and
// their drops, the keepalive timing under a frozen clock, and the stream
// side: CONNECT, BIND, listen and accept, blocking and on the loop.
#include "dsp_fixture.h"
#include "far_host.h"
#include "relay_client.h"
#include "rtp_peer.h"

#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vgwtest::bytes;
using vgwtest::udp_peer;

// Each test runs in its own network namespace and is skipped where none can be made. The helpers
// set the options, rebuild the server table and create a socket, in that order, and record the
// socket for TearDown. The relay and its host are members, so they are destroyed only after
// TearDown has closed the sockets.
class RelayClient : public ::testing::Test {
protected:
    harness::Root root;
    vgwtest::far_host far;
    vgwtest::far_relay relay{root};
    // Sockets to close at the end of the test. A test that gets one straight from relay_socket or
    // relay_accept has to add it here itself.
    std::vector<relay_sock *> socks;

    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    void TearDown() override
    {
        for (relay_sock *s : socks)
            relay_close(s);
        // A test that stops early would otherwise leave the clock frozen for the next one.
        app_clock_freeze(false);
        app_opt_clear();
    }
    // The relay sits on a host of its own (10.99.0.2, beyond a veth pair),
    // so that its address at a client's port is free; peers are at 10.99.0.1.
    void start_relay(const std::vector<std::string> &extra = {})
    {
        // The host has to exist before the relay can be started on it.
        ASSERT_TRUE(far.make());
        ASSERT_TRUE(relay.start(far, extra));
    }
    int count(const std::string &line) const { return relay.count(line); }
    bool recorded(const std::string &line, int times = 1) const
    {
        // The loop turns meanwhile: connections and keepalives run on it.
        return relay.recorded(line, times, [] { _app_schedule(); });
    }
    relay_sock *bound(std::vector<std::string> options)
    {
        // The relay options go after the caller's, and set_options gets the full list on each
        // call. Options from an earlier socket in the same test therefore have to be given again.
        options.insert(options.end(), {"--relay-server=10.99.0.2", "--relay-username=u", "--relay-password=p"});
        vgwtest::set_options(options);
        EXPECT_EQ(relay_socket_init(), 0);
        relay_sock *s = relay_socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_NE(s, nullptr);
        socks.push_back(s);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // The bind on this blocking socket includes the exchange with the relay, so after a 0 the
        // socket can send at once.
        EXPECT_EQ(relay_bind(s, &any, sizeof any), 0) << "error " << relay_get_last_error(s);
        return s;
    }
    // A stream socket towards the relay (user "u"), `options` added.
    relay_sock *stream(bool async, std::vector<std::string> options = {})
    {
        options.insert(options.end(), {"--relay-server=10.99.0.2", "--relay-username=u", "--relay-password=p"});
        vgwtest::set_options(options);
        EXPECT_EQ(relay_socket_init(), 0);
        relay_sock *s = relay_socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(s, nullptr);
        socks.push_back(s);
        const int on = 1;
        // Set while the socket is still idle, because it decides whether the connect or bind that
        // follows blocks or returns at once and finishes on the loop.
        if (s && async) {
            EXPECT_EQ(relay_setopt(s, RELAY_OPT_ASYNC, &on), 0);
        }
        return s;
    }
    // One relayed datagram, the loop turning meanwhile; empty when none.
    bytes receive(relay_sock *s, sockaddr_in *from)
    {
        // Up to 300 turns of 10 ms, about 3 s.
        for (int i = 0; i < 300; i++) {
            _app_schedule();
            pollfd p{relay_get_sock(s), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            unsigned char buf[2048];
            socklen_t len = sizeof *from;
            // A negative result does not end the wait: the relay's own keepalives arrive on this
            // socket too and are reported as errors. The datagram wanted may still follow.
            int n = relay_recvfrom(s, buf, sizeof buf, 0, from, &len);
            if (n >= 0)
                return bytes(buf, buf + n);
        }
        return {};
    }
};

TEST_F(RelayClient, CommandsCarryTheirHeadersTokensAndScrambledPayloads)
{
    start_relay();
    // The commands 3, 4 and 5 are the three ways to carry UDP. In the first two the expected
    // header is the token plus one: 0 gives 00000001 and 0x12345678 gives 12345679. Scrambling
    // changes neither command nor header, which is why the encrypted rows repeat the values of the
    // plain ones.
    struct Case {
        std::vector<std::string> options;
        int command;
        const char *header;  // as the relay saw it
        bool token;
    } cases[] = {
        {{}, 3, "header 00000001", false},
        {{"--relay-encrypt"}, 3, "header 00000001", false},
        {{"--relay-udp-ext1"}, 4, "header 12345679", true},
        {{"--relay-udp-ext1", "--relay-encrypt"}, 4, "header 12345679", true},
        {{"--relay-udp-over-tcp"}, 5, "frame len", true},
    };
    udp_peer peer("10.99.0.1");
    int sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "plain" : c.options.back() + " " + c.options.front());
        relay_sock *s = bound(c.options);
        ASSERT_EQ(relay_get_state(s), RELAY_STATE_DONE);
        EXPECT_EQ(relay_get_command(s), c.command);
        const unsigned char *t = relay_get_token(s);
        bytes token(t, t + 4);
        const bytes want = c.token ? bytes{0x12, 0x34, 0x56, 0x78} : bytes(4, 0);
        EXPECT_EQ(token, want);
        // Datagrams can leave on one of three connections here, so all three must have said hello
        // with the token before the first send.
        if (c.command == 5) {
            ASSERT_TRUE(recorded("hello db0012345678", 3));
        }

        sockaddr_in here{};
        socklen_t len = sizeof here;
        ASSERT_EQ(relay_getsockname(s, &here, &len), 0);
        EXPECT_EQ(here.sin_addr.s_addr, inet_addr("10.99.0.2"));
        // The relay uses the same port number on its own address as the client's socket has
        // locally. On one shared address the two would collide.
        EXPECT_EQ(ntohs(here.sin_port), vgwtest::bound_port(relay_get_sock(s)));

        const bytes out = {'a', 'u', 'd', 'i', 'o', 0, 0xff, 0x42};
        ASSERT_EQ(relay_sendto(s, out.data(), out.size(), 0, &peer.addr, sizeof peer.addr), int(out.size()));
        // The relay's record runs on through all the cases, so the n-th case waits for the n-th
        // line.
        sent++;
        ASSERT_TRUE(recorded("to 10.99.0.1", sent));
        sockaddr_in relay_addr{};
        EXPECT_EQ(peer.receive(2000, &relay_addr), out);
        EXPECT_TRUE(recorded(c.header));

        // An answer to the relay's address at this socket's port comes back
        // with the peer named as sender.
        const bytes back = {'b', 'a', 'c', 'k', 0x00, 0x99};
        ASSERT_TRUE(peer.send_to(back, ntohs(here.sin_port), "10.99.0.2"));
        sockaddr_in from{};
        EXPECT_EQ(receive(s, &from), back);
        EXPECT_EQ(from.sin_port, peer.addr.sin_port);
    }
    // Two of the five cases ask for scrambling.
    EXPECT_TRUE(recorded("method 219", 2));
}

TEST_F(RelayClient, UdpOverTcpDropsWhileAllConnectionsAreBusyAndGrowsAfterThe21stDrop)
{
    // The relay leaves the connections unread, so the sends fill their buffers and then start to
    // fail.
    start_relay({"--stall-tcp-udp"});
    relay_sock *s = bound({"--relay-udp-over-tcp"});
    ASSERT_TRUE(recorded("tcp-udp connection 3"));
    ASSERT_EQ(relay_udpconn_count(s), 3);
    udp_peer peer;
    std::vector<uint8_t> payload(1200, 0x5a);
    int drops = 0, first_drop_connections = 0;
    // The loop ends by itself when a fourth connection appears. The limit of 20000 sends, 24 MB in
    // all, only keeps the test finite if that never happens.
    for (int i = 0; i < 20000 && relay_udpconn_count(s) == 3; i++) {
        _app_schedule();
        int n = relay_sendto(s, payload.data(), payload.size(), 0, &peer.addr, sizeof peer.addr);
        if (n >= 0) {
            // Once the first datagram is dropped all three connections are full, and with nobody
            // reading, no later send may succeed.
            EXPECT_EQ(drops, 0) << "a send between drops";
            continue;
        }
        ASSERT_EQ(relay_get_last_error(s), EAGAIN);
        // The count is taken at the first drop to show that one drop alone does not open a
        // connection. The 21st does, and the loop condition sees it before another send, so drops
        // ends at exactly 21.
        if (drops++ == 0)
            first_drop_connections = relay_udpconn_count(s);
    }
    EXPECT_EQ(first_drop_connections, 3);
    EXPECT_EQ(drops, 21);
    EXPECT_EQ(relay_udpconn_count(s), 4);
    EXPECT_TRUE(recorded("tcp-udp connection 4"));
}

TEST_F(RelayClient, KeepalivesAtTwoSecondsThenEvery80sOnceAcknowledgedAnd5sWhileUnanswered)
{
    start_relay();
    // Frozen before the socket exists, so that its first keepalive is timed from a clock the test
    // controls.
    app_clock_freeze(true);
    relay_sock *s = bound({});
    // Moves the clock in steps of 500 ms and turns the loop after each. One big jump would hide at
    // which step a keepalive became due.
    auto run = [](int64_t ms) {
        for (int64_t done = 0; done < ms; done += 500) {
            app_clock_advance(500);
            for (int i = 0; i < 3; i++)
                _app_schedule();
        }
    };
    // The relay is a real process and answers in real time. After the keepalive is recorded, 20
    // turns of 5 ms let the acknowledgement come in while the frozen clock stands still.
    auto settle = [&](int keepalives) {
        bool seen = recorded("tcp keepalive", keepalives);
        for (int i = 0; i < 20; i++)
            _app_schedule(), usleep(5000);
        return seen;
    };
    // No keepalive at 1.5 s, the first at 2 s.
    run(1500);
    EXPECT_EQ(count("tcp keepalive"), 0);
    run(500);
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(relay_keepalive_misses(s), 0) << "the acknowledgement resets the count";
    // Nothing more until 81.5 s; the second is due at 82 s, 80 s after the first.
    run(79500);
    EXPECT_EQ(count("tcp keepalive"), 1);
    run(500);
    ASSERT_TRUE(settle(2));

    relay.process.signal(SIGUSR1);  // the relay goes silent
    ASSERT_TRUE(recorded("silent 1"));
    // The interval was still 80 s when the relay fell silent, so the third keepalive takes the
    // full wait. It gets no answer, the miss stays counted, and the next one follows after 5 s:
    // not yet at 4.5 s, but at 5 s, with the count at 2.
    run(80000);
    ASSERT_TRUE(settle(3));
    EXPECT_EQ(relay_keepalive_misses(s), 1);
    run(4500);
    EXPECT_EQ(count("tcp keepalive"), 3);
    run(500);
    ASSERT_TRUE(settle(4));
    EXPECT_EQ(relay_keepalive_misses(s), 2);
}

TEST_F(RelayClient, DatagramsFromAnyoneButTheRelayAreDropped)
{
    start_relay();
    relay_sock *s = bound({});
    udp_peer stranger("127.0.0.1");
    int port = vgwtest::bound_port(relay_get_sock(s));
    // A well-formed relay datagram naming a peer, sent straight to the socket.
    bytes forged = {0, 0, 0, 1, 10, 99, 0, 1, 0x30, 0x39, 'h', 'i', 'j', 'a', 'c', 'k'};
    ASSERT_TRUE(stranger.send_to(forged, port));
    pollfd p{relay_get_sock(s), POLLIN, 0};
    // Without this wait the EAGAIN below could just mean that nothing had arrived yet.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    unsigned char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int n;
    do
        n = relay_recvfrom(s, buf, sizeof buf, 0, &from, &len);
    while (n < 0 && relay_get_last_error(s) == EINTR);  // the relay's own keepalives
    // A dropped datagram looks to the caller like an empty socket.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(relay_get_last_error(s), EAGAIN);
}

TEST_F(RelayClient, ServerTableDefaultsPortsAndSkipsWhatDoesNotResolve)
{
    // A name under .invalid never resolves and takes up no entry, so the third server moves to
    // index 1. A port given with the address wins over the common one: the first server gets 2000,
    // the other keeps 1081.
    vgwtest::set_options({"--relay-server=10.1.2.3", "--relay-server=no.such.host.invalid",
                          "--relay-server=10.1.2.4:1081", "--relay-port=2000"});
    ASSERT_EQ(relay_socket_init(), 0);
    sockaddr_in a = relay_server_entry(0), b = relay_server_entry(1), c = relay_server_entry(2);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(ntohs(a.sin_port), 2000);
    EXPECT_EQ(b.sin_addr.s_addr, inet_addr("10.1.2.4"));
    EXPECT_EQ(ntohs(b.sin_port), 1081);
    // An index past the last server gives a zeroed address, family 0.
    EXPECT_EQ(c.sin_family, 0);
    vgwtest::set_options({});
    // With no server configured the setup fails.
    EXPECT_EQ(relay_socket_init(), -1);
}

} // namespace

namespace {

// A TCP end on the near host (10.99.0.1) for the relay's streams.
struct tcp_end {
    // -1 means no descriptor. The struct owns what it holds, and a copy would close it a second
    // time, so it is built in place with braces.
    int fd = -1;
    ~tcp_end()
    {
        if (fd >= 0)
            close(fd);
    }
};

int tcp_listener(sockaddr_in *at)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = inet_addr("10.99.0.1");
    // Port 0 lets the kernel choose, and getsockname writes the choice back into at, which then
    // serves as the address to connect to.
    at->sin_port = 0;
    socklen_t len = sizeof *at;
    if (bind(fd, reinterpret_cast<sockaddr *>(at), sizeof *at) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(at), &len) != 0)
        return -1;
    return fd;
}

bytes read_some(int fd, size_t want)
{
    bytes got;
    // Ends at the wanted size, after 3 s of silence, or when the stream closes or fails. A read
    // can bring more than was asked for, and surplus bytes then make the caller's comparison fail.
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        unsigned char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Stream data both ways between a relay stream socket and a plain end;
// longer than the client's 1024-byte send buffer.
void carries_both_ways(relay_sock *s, int plain)
{
    // 3000 bytes need at least three fills of that buffer, 1024 + 1024 + 952, and the single send
    // call must report them all.
    bytes out(3000);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(relay_send(s, out.data(), out.size(), 0), int(out.size()));
    EXPECT_EQ(read_some(plain, out.size()), out);
    const bytes back = {'b', 'a', 'c', 'k', 0x00, 0xdb, 0xff};
    ASSERT_EQ(send(plain, back.data(), back.size(), 0), ssize_t(back.size()));
    bytes got;
    for (int i = 0; i < 300 && got.size() < back.size(); i++) {
        pollfd p{relay_get_sock(s), POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        unsigned char buf[64];
        int n = relay_recv(s, buf, sizeof buf, 0);
        // The poll said there is something to read, so an error or an end of stream fails the test
        // at once. Short reads are fine and are added up.
        ASSERT_GT(n, 0) << "error " << relay_get_last_error(s);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, back);
}

} // namespace

TEST_F(RelayClient, StreamConnectAndBindCarryDataPlainAndScrambled)
{
    start_relay();
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "method 219" : "user/password");
        const std::vector<std::string> options = encrypt ? std::vector<std::string>{"--relay-encrypt"}
                                                          : std::vector<std::string>{};
        // CONNECT to a listener of ours: the relay's address is the source.
        sockaddr_in target{};
        tcp_end listener{tcp_listener(&target)};
        ASSERT_GE(listener.fd, 0);
        relay_sock *c = stream(false, options);
        ASSERT_NE(c, nullptr);
        // The relay can report success before the test accepts: the kernel completes the
        // connection into the listener's queue. That is why one thread can do both in turn.
        ASSERT_EQ(relay_connect(c, &target, sizeof target), 0) << "error " << relay_get_last_error(c);
        EXPECT_EQ(relay_get_command(c), 1);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        tcp_end far_end{accept4(listener.fd, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_CLOEXEC)};
        ASSERT_GE(far_end.fd, 0);
        EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.99.0.2"));
        carries_both_ways(c, far_end.fd);

        // BIND: the relay listens for us; a peer that connects there is
        // handed over by accept with its own address.
        relay_sock *b = relay_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(b, nullptr);
        socks.push_back(b);
        unsigned char buf[8];
        // Neither connect nor bind has run, so there is no stream to send on.
        EXPECT_EQ(relay_send(b, buf, sizeof buf, 0), -1);
        EXPECT_EQ(relay_get_last_error(b), 25);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(relay_bind(b, &any, sizeof any), 0) << "error " << relay_get_last_error(b);
        sockaddr_in there{};
        socklen_t tl = sizeof there;
        ASSERT_EQ(relay_getsockname(b, &there, &tl), 0);
        EXPECT_EQ(there.sin_addr.s_addr, inet_addr("10.99.0.2"));
        // The address went in with port 0, so the bind has to write the relay's port back into it.
        EXPECT_EQ(there.sin_port, any.sin_port);
        ASSERT_EQ(relay_listen(b), 0);
        // A listening socket carries no data itself; that is for the socket accept returns.
        EXPECT_EQ(relay_recv(b, buf, sizeof buf, 0), -1);
        EXPECT_EQ(relay_get_last_error(b), 25);

        tcp_end peer{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in near{};
        near.sin_family = AF_INET;
        near.sin_addr.s_addr = inet_addr("10.99.0.1");
        // Bound by hand so that the source address is known, and read back for the port the kernel
        // picks. Both are compared with what accept reports.
        ASSERT_EQ(bind(peer.fd, reinterpret_cast<sockaddr *>(&near), sizeof near), 0);
        socklen_t nl = sizeof near;
        getsockname(peer.fd, reinterpret_cast<sockaddr *>(&near), &nl);
        ASSERT_EQ(connect(peer.fd, reinterpret_cast<sockaddr *>(&there), sizeof there), 0);
        sockaddr_in who{};
        socklen_t wl = sizeof who;
        // Accept moves the existing relay connection into a new socket that is ready at once. A
        // blocking listener is used up by this and would need a new bind for another peer.
        relay_sock *a = relay_accept(b, &who, &wl);
        ASSERT_NE(a, nullptr) << "error " << relay_get_last_error(b);
        socks.push_back(a);
        EXPECT_EQ(who.sin_addr.s_addr, near.sin_addr.s_addr);
        EXPECT_EQ(who.sin_port, near.sin_port);
        EXPECT_EQ(relay_get_state(a), RELAY_STATE_DONE);
        carries_both_ways(a, peer.fd);
        // The listener handed its connection over.
        EXPECT_EQ(relay_get_sock(b), -1);
        EXPECT_EQ(relay_accept(b, &who, &wl), nullptr);
        EXPECT_EQ(relay_get_last_error(b), 22);
    }
    EXPECT_TRUE(recorded("method 219"));
    EXPECT_TRUE(recorded("peer 10.99.0.1", 2));
}

TEST_F(RelayClient, AcceptWaitsNoLongerThanTheConnectTimeout)
{
    start_relay();
    relay_sock *b = stream(false);
    ASSERT_NE(b, nullptr);
    const int timeout = 1;
    // Set in seconds. The elapsed time is checked between 900 and 2500 ms, which leaves room for
    // timer rounding and a busy machine.
    ASSERT_EQ(relay_setopt(b, RELAY_OPT_CONNECT_TIMEOUT, &timeout), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(relay_bind(b, &any, sizeof any), 0) << "error " << relay_get_last_error(b);
    sockaddr_in who{};
    socklen_t wl = sizeof who;
    // Before listen the call is refused with 22; after it, with no peer coming, it waits out the
    // timeout and ends with 110, ETIMEDOUT.
    EXPECT_EQ(relay_accept(b, &who, &wl), nullptr);
    EXPECT_EQ(relay_get_last_error(b), 22);  // not listening yet
    ASSERT_EQ(relay_listen(b), 0);
    int64_t start = app_clock_ms();
    EXPECT_EQ(relay_accept(b, &who, &wl), nullptr);
    EXPECT_EQ(relay_get_last_error(b), 110);
    EXPECT_LT(app_clock_ms() - start, 2500);
    EXPECT_GE(app_clock_ms() - start, 900);
}

namespace {

struct selected {
    int events = 0;
    int calls = 0;
};

void note_selected(void *context, int events, int)
{
    auto *s = static_cast<selected *>(context);
    // Events are gathered with OR, so a later comparison with a single flag also shows that no
    // other event was reported.
    s->events |= events;
    s->calls++;
}

// Turns the loop until `done` or about 3 s.
template <class F> bool turn_until(F done)
{
    // The condition is asked before each turn and once more at the end, so the last turn still
    // counts. It runs many times and must have no side effects.
    for (int i = 0; i < 300 && !done(); i++) {
        _app_schedule();
        poll(nullptr, 0, 10);
    }
    return done();
}

} // namespace

TEST_F(RelayClient, AsyncBindSelectsThePeerAndBindsAgainAfterEachAccept)
{
    start_relay();
    relay_sock *b = stream(true, {"--relay-encrypt"});
    ASSERT_NE(b, nullptr);
    selected sel;
    // The callback keeps a pointer to a local variable. It is taken off again at the end of the
    // test, since TearDown closes the socket after that variable is gone.
    ASSERT_EQ(relay_async_select(b, SOCK_EVENT_READ, &sel, note_selected), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // On an asynchronous socket -1 with 115, EINPROGRESS, is the normal start. The loop finishes
    // the exchange, and the last error then goes back to 0.
    EXPECT_EQ(relay_bind(b, &any, sizeof any), -1);
    EXPECT_EQ(relay_get_last_error(b), 115);
    ASSERT_TRUE(turn_until([&] { return relay_get_state(b) == RELAY_STATE_DONE; }))
        << "state " << relay_get_state(b) << " error " << relay_get_last_error(b);
    EXPECT_EQ(relay_get_last_error(b), 0);
    ASSERT_EQ(relay_listen(b), 0);
    sockaddr_in there{};
    socklen_t tl = sizeof there;
    ASSERT_EQ(relay_getsockname(b, &there, &tl), 0);
    EXPECT_EQ(there.sin_addr.s_addr, inet_addr("10.99.0.2"));
    EXPECT_EQ(there.sin_port, any.sin_port);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("peer " + std::to_string(round));
        // Cleared for each peer, so that a call from the round before does not pass for this one.
        sel = {};
        tcp_end peer{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        // Both rounds connect to the same address, so the second works only if the listener got
        // the same port again.
        ASSERT_EQ(connect(peer.fd, reinterpret_cast<sockaddr *>(&there), sizeof there), 0);
        ASSERT_TRUE(turn_until([&] { return sel.calls > 0; }));
        EXPECT_EQ(sel.events, SOCK_EVENT_READ);
        sockaddr_in who{};
        socklen_t wl = sizeof who;
        relay_sock *a = relay_accept(b, &who, &wl);
        ASSERT_NE(a, nullptr) << "error " << relay_get_last_error(b);
        socks.push_back(a);
        EXPECT_EQ(who.sin_addr.s_addr, inet_addr("10.99.0.1"));
        carries_both_ways(a, peer.fd);
        // The listener connects and binds again on the loop.
        ASSERT_TRUE(turn_until([&] { return relay_get_sock(b) >= 0 && relay_get_state(b) == RELAY_STATE_DONE; }))
            << "state " << relay_get_state(b) << " error " << relay_get_last_error(b);
        // The first bind recorded one line and each accept adds another, so round 0 expects 2 and
        // round 1 expects 3.
        EXPECT_TRUE(recorded("bound 10.99.0.2:" + std::to_string(ntohs(there.sin_port)), round + 2));
    }
    EXPECT_EQ(relay_async_select(b, 0, &sel, note_selected), 0);
    // Three connections to the relay, each negotiated anew: the first bind and one after each
    // accept.
    EXPECT_EQ(count("method 219"), 3);
}

TEST_F(RelayClient, AsyncConnectToARefusedTargetEndsWithTheReplyCode)
{
    start_relay();
    relay_sock *c = stream(true);
    ASSERT_NE(c, nullptr);
    sockaddr_in nobody{};
    // Opening and closing a listener yields a port that was just free and that nobody listens on.
    tcp_end closed{tcp_listener(&nobody)};
    close(closed.fd);  // the port is now refused
    // Stops the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    closed.fd = -1;
    EXPECT_EQ(relay_connect(c, &nobody, sizeof nobody), -1);
    EXPECT_EQ(relay_get_last_error(c), 115);
    // The connect is in progress while the error is 115. It then changes to 5, the code from the
    // relay's reply, and the state stays at the request, the step that failed.
    ASSERT_TRUE(turn_until([&] { return relay_get_last_error(c) != 115; }));
    EXPECT_EQ(relay_get_last_error(c), 5);
    EXPECT_EQ(relay_get_state(c), RELAY_STATE_REQUEST);
}
