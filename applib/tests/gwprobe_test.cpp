/*
 * Exercises two ways of learning an outside address: asking a UDP echo server, and probing the
 * route through a small network built from namespaces. The echo server answers on its own thread
 * while the test thread probes, so the two share only atomics and the socket. The cases steer the
 * probes through environment variables and move or scale the application clock, which decides when
 * a kept answer expires and how long a try waits. The last test checks time and checksum
 * arithmetic without a network.
 */
#include "gwprobe.h"

#include "clock.h"
#include "harness.h"
#include "inet_test_util.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// An echo server on loopback. It answers each request with the address
// and port it came from; `bad_answers` first requests get a wrong magic,
// and with `silent` it answers nothing.
class EchoServer {
public:
    // The socket is bound before the thread starts, so a request sent right after construction
    // waits in the socket even if the thread is not running yet. A failed bind is only recorded,
    // because a constructor cannot use the ASSERT macros.
    explicit EchoServer(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in a = ipv4("127.0.0.1", port);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ADD_FAILURE() << "echo server cannot bind port " << port;
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer()
    {
        // The thread uses the descriptor until it has been joined, so the close comes last;
        // earlier, the thread could poll a closed or reused number.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int requests() const { return requests_; }
    std::atomic<int> bad_answers{0};
    std::atomic<bool> silent{false};
    // Answers also come from this second socket (another port): never taken.
    std::atomic<bool> forge_from_elsewhere{false};

private:
    void serve()
    {
        int other = socket(AF_INET, SOCK_DGRAM, 0);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit brings the loop back to the stop flag even when no request arrives.
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            // Datagrams other than the exact 12-byte request are dropped before they are counted.
            if (n != 12 || memcmp(buf, "ECHOGWADDRRQ", 12) != 0)
                continue;
            // Counted before the answer leaves, so once a probe has returned with an answer the
            // count already includes its request.
            ++requests_;
            if (silent)
                continue;
            // The answer is 12 bytes of magic, 4 of address and 2 of port; the last two are copied
            // as the kernel gave them, in network order.
            char answer[18];
            memcpy(answer, bad_answers > 0 ? "ECHOGWADDRXX" : "ECHOGWADDRRP", 12);
            memcpy(answer + 12, &from.sin_addr, 4);
            memcpy(answer + 16, &from.sin_port, 2);
            if (bad_answers > 0)
                --bad_answers;
            // The other socket is never bound, so the kernel picks its port on the first send and
            // the answer carries a source port that is not the server's.
            int via = forge_from_elsewhere ? other : fd_;
            sendto(via, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        close(other);
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class EchoProbe : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "network namespaces are not available";
        // Values inherited from the shell or left by an earlier case would send the probe
        // elsewhere.
        unsetenv("ECHOSVR_ADDR");
        unsetenv("GKADDR");
        setenv("GATE_METRIC", "8", 1);  // the gateway probe fails at once
    }
    // Callers read the returned record after the local one is gone, so this works only while the
    // answer lives in storage other than the buffer passed in.
    sockaddr *probe()
    {
        sockaddr_in unused{};
        return echo_gateway_addr(reinterpret_cast<sockaddr *>(&unused), sizeof unused);
    }
};

TEST_F(EchoProbe, TheAnswerIsKeptForAMinute)
{
    EchoServer server(54210);
    setenv("ECHOSVR_ADDR", "127.0.0.1", 1);
    sockaddr *answer = probe();
    ASSERT_NE(answer, nullptr);
    std::string first = text_of(answer);
    // The client's port is picked at run time, so only the address is compared; rfind from
    // position 0 can match only at the start.
    EXPECT_EQ(first.rfind("127.0.0.1:", 0), 0u);
    EXPECT_GE(ntohs(reinterpret_cast<sockaddr_in *>(answer)->sin_port), 5000);
    EXPECT_EQ(server.requests(), 1);

    // The advances add up: at 59 s the kept answer still serves, and 2 s more makes 61 s, so a
    // second request goes out.
    app_clock_advance(59 * 1000);
    EXPECT_EQ(text_of(probe()), first);
    EXPECT_EQ(server.requests(), 1);
    app_clock_advance(2 * 1000);
    ASSERT_NE(probe(), nullptr);
    EXPECT_EQ(server.requests(), 2);
}

struct ServerCase {
    const char *echosvr;  // nullptr: unset
    const char *gkaddr;
    bool answered;
};

TEST_F(EchoProbe, TheServerComesFromTheEnvironment)
{
    // Two servers on different ports show by their counts which address the probe chose.
    EchoServer server(54210), other(54211);
    // An empty first variable counts as unset and gives way to the second; a filled one wins, and
    // without a port it reaches 54210. The two unanswered cases must not raise either count.
    const ServerCase cases[] = {
        {"", "127.0.0.1:54211", true},
        {nullptr, "127.0.0.1:54211", true},
        {"127.0.0.1:54210", "127.0.0.1:54211", true},
        {"127.0.0.1", nullptr, true},
        {nullptr, nullptr, true},  // the built-in server is on loopback
        {"echo.example.net", nullptr, false},
        {"127.0000000000000000000.0.1", nullptr, false},  // longer than 31 characters with the port
    };
    int expected_server = 0, expected_other = 0;
    for (const ServerCase &c : cases) {
        SCOPED_TRACE(std::string(c.echosvr ? c.echosvr : "(unset)") + " / " + (c.gkaddr ? c.gkaddr : "(unset)"));
        c.echosvr ? setenv("ECHOSVR_ADDR", c.echosvr, 1) : unsetenv("ECHOSVR_ADDR");
        c.gkaddr ? setenv("GKADDR", c.gkaddr, 1) : unsetenv("GKADDR");
        // Lets the answer kept from the previous case expire, or it would hide which server this
        // case picks.
        app_clock_advance(61 * 1000);
        sockaddr_in out{};
        sockaddr *answer = detect_gateway_addr(reinterpret_cast<sockaddr *>(&out), sizeof out);
        EXPECT_EQ(answer != nullptr, c.answered);
        // The expected counts run on over all cases, so a request to the wrong server, or one too
        // many, shows in the comparisons below.
        bool to_other = (c.echosvr == nullptr || !*c.echosvr) && c.gkaddr;
        if (c.answered)
            ++(to_other ? expected_other : expected_server);
        EXPECT_EQ(server.requests(), expected_server);
        EXPECT_EQ(other.requests(), expected_other);
    }
}

TEST_F(EchoProbe, WrongAnswersEndATryAndNoAnswerEndsTheProbe)
{
    EchoServer server(54210);
    setenv("ECHOSVR_ADDR", "127.0.0.1", 1);
    // Two wrong answers use up two tries and the third succeeds, which makes 3 requests.
    server.bad_answers = 2;
    ASSERT_NE(probe(), nullptr);
    EXPECT_EQ(server.requests(), 3);

    // Answers from another port are not the server's.
    app_clock_advance(61 * 1000);
    server.forge_from_elsewhere = true;
    // At scale 10 a wait of 250 ms takes 25 ms of real time, so eight tries last about 200 ms. The
    // reload makes the clock take up the new value.
    setenv("PHONE_CLOCK_SCALE", "10", 1);
    app_clock_reload();
    EXPECT_EQ(probe(), nullptr);
    // The probe may give up on its last try before the server's thread
    // has counted it; no try comes after the probe has returned.
    EXPECT_TRUE(harness::eventually([&] { return server.requests() >= 3 + 8; }));
    EXPECT_EQ(server.requests(), 3 + 8);

    server.forge_from_elsewhere = false;
    server.silent = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(), nullptr);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(harness::eventually([&] { return server.requests() >= 3 + 8 + 8; }));
    EXPECT_EQ(server.requests(), 3 + 8 + 8);
    // The lower bound shows that the silent tries really waited. Unscaled, eight waits would take
    // 2 s and break the upper bound.
    EXPECT_GE(spent, 8 * 25ms);  // 250 ms of the clock each
    EXPECT_LT(spent, 1500ms);
    // Puts the clock back to its ordinary rate for the tests that follow in this process.
    unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();

    EXPECT_EQ(echo_gateway_addr(nullptr, 15), nullptr);
}

// The phone (this process) 10.10.1.2 -> router R 10.10.1.1 / 10.10.2.1 ->
// host D 10.10.2.2, which also routes to 10.10.3.0/24.
class GatewayProbe : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "network namespaces are not available";
        ASSERT_TRUE(router.ok() && far.ok());
        // An interface end is moved into a namespace by the pid of a process living there. The
        // steps depend on each other: r0 must have been moved before the router can configure it,
        // and the default route needs a0 up with its address.
        std::string r = std::to_string(router.pid()), d = std::to_string(far.pid());
        ASSERT_TRUE(harness::sh("ip link add a0 type veth peer name r0 && ip link set r0 netns " + r +
                                " && ip addr add 10.10.1.2/24 dev a0 && ip link set a0 up && "
                                "ip route add default via 10.10.1.1"));
        // The router creates the second link and hands d0 on, so the far host can only be set up
        // after this.
        ASSERT_TRUE(router.run("ip addr add 10.10.1.1/24 dev r0 && ip link set r0 up && "
                               "ip link add r1 type veth peer name d0 && ip link set d0 netns " + d +
                               " && ip addr add 10.10.2.1/24 dev r1 && ip link set r1 up && "
                               "ip route add 10.10.3.0/24 via 10.10.2.2 && sysctl -qw net.ipv4.ip_forward=1"));
        ASSERT_TRUE(far.run("ip addr add 10.10.2.2/24 dev d0 && ip link set d0 up && "
                            "ip route add default via 10.10.2.1 && ip link add d1 type veth peer name d1p && "
                            "ip addr add 10.10.3.1/24 dev d1 && ip link set d1 up && ip link set d1p up && "
                            "sysctl -qw net.ipv4.ip_forward=1"));
        setenv("GATE_TIMEOUT", "1000", 1);
        unsetenv("GATE_METRIC");
    }

    harness::NetNamespace router, far;
};

TEST_F(GatewayProbe, TheRecordedRouteGivesTheRoutersOutsideAddress)
{
    // Port unreachable from D itself, and time exceeded from D for a host
    // beyond it: D answers, and the echo to D records R's outside address.
    for (const char *destination : {"10.10.2.2", "10.10.3.9"}) {
        SCOPED_TRACE(destination);
        sockaddr_in dest = ipv4(destination, 5060);
        sockaddr *answer = trace_gateway_addr(reinterpret_cast<sockaddr *>(&dest));
        // The port is 0 although the destination had 5060: a route yields an address and no port.
        EXPECT_EQ(text_of(answer), "10.10.2.1:0");
    }
    uint32_t router_addr = 0;
    timeval step{1, 0};
    ASSERT_EQ(get_outside_addr(ipv4("10.10.3.9").sin_addr.s_addr, 1, &step, &router_addr), 0);
    EXPECT_EQ(router_addr, ipv4("10.10.2.2").sin_addr.s_addr);
    EXPECT_TRUE(step.tv_sec == 1 || step.tv_usec > 0);  // the time left
    uint32_t recorded = 0;
    step = {1, 0};
    ASSERT_EQ(get_gate_addr_ex(router_addr, 0, &step, &recorded), 0);
    EXPECT_EQ(recorded, ipv4("10.10.1.2").sin_addr.s_addr);  // this host records itself first
    step = {0, 200000};
    // A record-route option has room for nine addresses, at indexes 0 to 8, so index 9 can never
    // be filled.
    EXPECT_EQ(get_gate_addr_ex(router_addr, 9, &step, &recorded), GATE_NO_ANSWER);
}

TEST_F(GatewayProbe, NoAnswerAndTooFarAFirstHopFail)
{
    setenv("GATE_METRIC", "8", 1);
    sockaddr_in dest = ipv4("10.10.2.2");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr *>(&dest)), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "gave up at once, not after the 1 s time-out";
    uint32_t out;
    EXPECT_EQ(get_gate_addr(dest.sin_addr.s_addr, 9, 1000, &out), GATE_NO_ANSWER);

    // Only the last hop is tried; nobody answers for 10.10.3.9 at 9 hops.
    setenv("GATE_METRIC", "7", 1);
    setenv("GATE_TIMEOUT", "300", 1);
    dest = ipv4("10.10.3.9");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr *>(&dest)), nullptr);
    auto spent = std::chrono::steady_clock::now() - start;
    // The lower bound is 10 ms under the 300 ms time-out to allow for rounding; the upper one
    // leaves room for a slow machine.
    EXPECT_GE(spent, 290ms);
    EXPECT_LT(spent, 1500ms);

    // A negative time-out is no time: the probe gives up at once.
    setenv("GATE_TIMEOUT", "-300", 1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr *>(&dest)), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Only IPv4 destinations can be traced; another family gives null.
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr *>(&v6)), nullptr);
}

TEST(ProbeArithmetic, TimeValuesAndChecksums)
{
    timeval t{1, 0};
    // The whole second becomes 1,000,000 microseconds, and a third of that is 333,333 with the
    // remainder dropped.
    timeval_div(&t, 3);
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.tv_usec, 333333);
    t = {7, 500000};
    // The odd second carries over into the microseconds: 7.5 s halved is 3.75 s.
    timeval_div(&t, 2);
    EXPECT_EQ(t.tv_sec, 3);
    EXPECT_EQ(t.tv_usec, 750000);
    // A divisor of zero leaves the 3 seconds standing.
    timeval_div(&t, 0);
    EXPECT_EQ(t.tv_sec, 3);
    t = {1, 0};
    // Taking 2 s from 1 s stops at zero and does not go negative.
    timeval_sub(&t, 2, 0);
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.tv_usec, 0);
    t = {2, 100};
    // Needs a borrow: 2.000100 s less 0.000200 s is 1.999900 s, which keeps the microseconds
    // within 0 to 999,999.
    timeval_sub(&t, 0, 200);
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_usec, 999900);

    unsigned char echo[56] = {8, 0, 0, 0, 0x12, 0x34, 0, 7};
    // The checksum is taken while its own field, bytes 2 and 3, is still zero. Once it is stored
    // there, the sum over the whole packet comes to 0, which is how a receiver verifies it.
    uint16_t sum = in_chksum(echo, sizeof echo);
    memcpy(echo + 2, &sum, 2);
    EXPECT_EQ(in_chksum(echo, sizeof echo), 0);
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2 (before the complement).
    const unsigned char words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The plain sum is 2ddf0; folding the carry gives ddf0 + 2 = ddf2. The complement undoes the
    // one in the checksum, and ntohs is needed because the result is in network order.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(~in_chksum(words, sizeof words))), 0xddf2);
    // An odd last byte is padded with a zero on its right: 0102 + 0300 = 0402.
    const unsigned char odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(ntohs(static_cast<uint16_t>(~in_chksum(odd, 3))), 0x0402);
}

} // namespace
