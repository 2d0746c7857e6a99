// supd's NTP client and its resolver against real peers in the test's own
// network namespace: chronyd as the time server, dnsmasq as the name
// server, tshark watching the datagrams on loopback, socat sending the
// replies of a forger.
#include "supervisor_fixture.h"

#include "datagram_client.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace supd_test;
using bytes = std::string;

// One UDP datagram seen on loopback.
struct Packet {
    double time;
    std::string src, dst;
    int sport, dport;
    bytes payload;
};

// tshark capturing UDP datagrams on loopback, one line per datagram.
class Capture {
public:
    Capture(const harness::Root &root, const std::string &filter) : root_(root)
    {
        process_ = root.start({"/usr/bin/tshark", "-i", "lo", "-n", "-l", "-f", "(" + filter + ") or udp port 9", "-T", "fields", "-E", "separator=,",
                               "-e", "frame.time_epoch", "-e", "ip.src", "-e", "udp.srcport", "-e", "ip.dst", "-e",
                               "udp.dstport", "-e", "udp.payload"},
                              {}, "tshark");
        // Capturing only once a probe to the discard port shows up.
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in discard = {};
        discard.sin_family = AF_INET;
        discard.sin_port = htons(9);
        discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ready_ = harness::eventually([&] {
            sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard);
            std::this_thread::sleep_for(50ms);
            return !to_port(9).empty();
        }, 20s);
        close(probe);
    }
    bool ready() const { return ready_; }

    std::vector<Packet> packets()
    {
        std::vector<Packet> list;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, ',');)
                f.push_back(x);
            if (f.size() != 6 || f[0].empty() || !isdigit((unsigned char)f[0][0]))
                continue;
            Packet p{std::stod(f[0]), f[1], f[3], atoi(f[2].c_str()), atoi(f[4].c_str()), {}};
            for (size_t i = 0; i + 1 < f[5].size(); i += 2)
                p.payload += char(strtol(f[5].substr(i, 2).c_str(), nullptr, 16));
            list.push_back(p);
        }
        return list;
    }

    // The datagrams to (or from) `port` so far.
    std::vector<Packet> to_port(int port) { return filter([&](const Packet &p) { return p.dport == port; }); }
    std::vector<Packet> from_port(int port) { return filter([&](const Packet &p) { return p.sport == port; }); }

private:
    template <typename Pred>
    std::vector<Packet> filter(Pred pred)
    {
        std::vector<Packet> out;
        for (const Packet &p : packets())
            if (pred(p))
                out.push_back(p);
        return out;
    }
    std::string log() { return root_.read_file("/tmp/log/tshark.test.log"); }

    const harness::Root &root_;
    harness::Process process_;
    bool ready_ = false;
};

double wall_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

uint16_t u16_at(const bytes &b, size_t at)
{
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

class NtpClient : public Supervisor {
protected:
    void SetUp() override
    {
        Supervisor::SetUp();
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        root.write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    }

    // dnsmasq on 127.0.0.1:53 with the test's names.
    void start_dnsmasq()
    {
        dnsmasq = root.start({"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
                              "--pid-file=" + root.at("/tmp/dnsmasq.pid"), "--log-queries", "--log-facility=-",
                              "--host-record=ntp.test,127.0.0.1", "--cname=time.test,ntp.test", "--address=/nx.test/"});
        ASSERT_TRUE(harness::eventually([&] { return root.read_file("/tmp/log/dnsmasq.test.log").find("started") != std::string::npos; }));
    }

    void start_chronyd()
    {
        chronyd = harness::start_chronyd(root);
        ASSERT_TRUE(chronyd.running());
    }

    std::string store_value(const char *name)
    {
        harness::DatagramClient store(root, "/tmp/.syscfg-server");
        return store.request(std::string("?") + name);
    }

    // The time of the first log line containing `text`, polled.
    double when_logged(const std::string &text, std::chrono::milliseconds timeout)
    {
        if (!harness::eventually([&] { return supd_log().find(text) != std::string::npos; }, timeout))
            return 0;
        return wall_now();
    }

    harness::Process dnsmasq, chronyd;
};

TEST_F(NtpClient, SetsTheClockFromChronyFoundThroughTheResolver)
{
    start_dnsmasq();
    start_chronyd();
    Capture capture(root, "udp port 53 or udp port 123");
    ASSERT_TRUE(capture.ready());
    start_supd();
    ASSERT_EQ(setsyscfg("NTP_SERVER", "time.test"), 0);
    harness::DatagramClient waiter(root, "/tmp/.syscfg-server");
    ASSERT_TRUE(waiter.send("%wait NTP_SYNC=1"));
    EXPECT_EQ(store_value("NTP_SYNC"), ">");  // read after the wait was taken
    command("start ntp\n");
    EXPECT_EQ(waiter.receive(10s), std::optional<std::string>("!OK"));
    EXPECT_EQ(store_value("NTP_SYNC"), ">1");

    std::string platform = root.read_file("/var/log/platform.log");
    long long seconds = 0, micros = -1;
    ASSERT_EQ(sscanf(platform.c_str(), "supd: settimeofday %lld %lld", &seconds, &micros), 2) << platform;
    EXPECT_LE(std::llabs(seconds - (long long)time(nullptr)), 1);
    EXPECT_GE(micros, 0);
    EXPECT_LT(micros, 1000000);

    // The answer: a CNAME and an A record, their owners compressed.
    ASSERT_TRUE(harness::eventually([&] { return !capture.from_port(123).empty(); }));
    std::vector<Packet> answers = capture.from_port(53);
    ASSERT_FALSE(answers.empty());
    const bytes &a = answers.front().payload;
    size_t rec = 12 + 11 + 4;  // after "time.test" A IN
    ASSERT_GE(a.size(), rec + 12);
    EXPECT_EQ(u16_at(a, 6), 2);         // two answer records
    EXPECT_EQ(u16_at(a, rec), 0xc00c);  // owner: the question's name
    EXPECT_EQ(u16_at(a, rec + 2), 5);   // CNAME
    rec += 12 + u16_at(a, rec + 10);
    ASSERT_GE(a.size(), rec + 16);
    EXPECT_EQ(uint8_t(a[rec]) & 0xc0, 0xc0);  // owner: a pointer
    EXPECT_EQ(u16_at(a, rec + 2), 1);                      // A
    EXPECT_EQ(a.substr(rec + 10, 6), bytes("\x00\x04\x7f\x00\x00\x01", 6));

    // The request went to the address found, with a random transmit
    // timestamp that the reply carried back.
    std::vector<Packet> requests = capture.to_port(123);
    ASSERT_EQ(requests.size(), 1u);
    const Packet &req = requests.front();
    EXPECT_EQ(req.dst, "127.0.0.1");
    EXPECT_EQ(req.sport, 1230);
    ASSERT_EQ(req.payload.size(), 48u);
    EXPECT_EQ(uint8_t(req.payload[0]), 0x1b);
    EXPECT_NE(req.payload.substr(40, 8), bytes(8, '\0'));
    EXPECT_EQ(capture.from_port(123).front().payload.substr(24, 8), req.payload.substr(40, 8));
}

TEST_F(NtpClient, CycleWithoutServerFailsAfterThreeRequests)
{
    constexpr int fast = 20;
    Capture capture(root, "udp port 53 or udp port 123");
    ASSERT_TRUE(capture.ready());
    start_supd_scaled(fast);
    ASSERT_EQ(setsyscfg("NTP_SERVER", "127.0.0.1"), 0);
    command("start ntp\n");
    ASSERT_TRUE(harness::eventually([&] { return !capture.to_port(123).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500 / fast));
    command("start ntp\n");  // while it runs: no second socket, no new attempt
    double failed = when_logged("get ntp failed", 10s);
    ASSERT_GT(failed, 0);
    EXPECT_EQ(store_value("NTP_SYNC"), ">1");
    ASSERT_TRUE(harness::eventually([&] { return capture.to_port(123).size() >= 6; }, 10s));
    std::vector<Packet> requests = capture.to_port(123);
    const double expected[] = {0, 5, 10, 75, 80, 85};  // on supd's clock
    double t0 = requests[0].time;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(requests[i].time - t0, expected[i] / fast, 0.06 + 0.05 * expected[i] / fast) << "request " << i;
        EXPECT_EQ(requests[i].dst, "127.0.0.1");
    }
    EXPECT_NEAR(failed - t0, 15.0 / fast, 0.25);
    // A dotted address needs no name server.
    EXPECT_TRUE(capture.to_port(53).empty());
}

TEST_F(NtpClient, UnknownNameIsAskedFiveTimesThenRetried)
{
    constexpr int fast = 10;
    start_dnsmasq();
    Capture capture(root, "udp port 53");
    ASSERT_TRUE(capture.ready());
    start_supd_scaled(fast);
    ASSERT_EQ(setsyscfg("NTP_SERVER", "nx.test"), 0);
    command("start ntp\n");
    double error = when_logged("resolver error", 10s);
    ASSERT_GT(error, 0);
    ASSERT_TRUE(harness::eventually([&] { return capture.to_port(53).size() >= 6; }, 10s));
    std::vector<Packet> queries = capture.to_port(53);
    const double expected[] = {0, 1, 3, 6, 10};
    double t0 = queries[0].time;
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(queries[i].time - t0, expected[i] / fast, 0.05 + 0.05 * expected[i] / fast) << "query " << i;
        EXPECT_EQ(queries[i].payload.substr(0, 2), queries[0].payload.substr(0, 2)) << "query " << i;
    }
    EXPECT_NEAR(error - t0, 15.0 / fast, 0.25);
    // The next attempt asks again, with a new id.
    EXPECT_NEAR(queries[5].time - t0, 15.0 / fast, 0.1);
    EXPECT_NE(queries[5].payload.substr(0, 2), queries[0].payload.substr(0, 2));
    // dnsmasq told it that the name does not exist: ignored.
    ASSERT_FALSE(capture.from_port(53).empty());
    EXPECT_EQ(uint8_t(capture.from_port(53).front().payload[3]) & 0x0f, 3);
    EXPECT_EQ(root.read_file("/var/log/platform.log"), "");
}

// The first name server has no route (as at a boot before the network is
// up) and the second answers only once the first cycle of queries failed:
// the query still goes to the second, and the next attempt finds it.
TEST_F(NtpClient, AnUnreachableFirstNameServerIsPassedOver)
{
    constexpr int fast = 20;
    root.write_file("/etc/resolv.conf", "nameserver 10.99.0.1\nnameserver 127.0.0.1\n");
    start_chronyd();
    Capture capture(root, "udp port 53");
    ASSERT_TRUE(capture.ready());
    start_supd_scaled(fast);
    ASSERT_EQ(setsyscfg("NTP_SERVER", "time.test"), 0);
    command("start ntp\n");
    ASSERT_GT(when_logged("resolver error", 10s), 0);
    EXPECT_NE(supd_log().find("Network is unreachable"), std::string::npos);
    std::vector<Packet> queries;
    ASSERT_TRUE(harness::eventually([&] { return (queries = capture.to_port(53)).size() >= 5; }));
    for (const Packet &q : queries)
        EXPECT_EQ(q.dst, "127.0.0.1");
    start_dnsmasq();
    EXPECT_TRUE(harness::eventually([&] { return root.read_file("/var/log/platform.log").rfind("supd: settimeofday ", 0) == 0; },
                                    15s)) << supd_log();
    EXPECT_EQ(store_value("NTP_SYNC"), ">1");
}

// The test plays the time server on 127.0.0.1:123 and, through socat,
// the forger.
TEST_F(NtpClient, OnlyTheServersReplyToTheRequestSetsTheClock)
{
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(123);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    start_supd_scaled(1);
    command("start ntpforever\n");

    // The newest request waiting at the server.
    auto request = [&](int timeout_ms) {
        bytes last;
        char buf[100];
        pollfd p = {server, POLLIN, 0};
        while (poll(&p, 1, last.empty() ? timeout_ms : 0) == 1) {
            ssize_t n = recv(server, buf, sizeof buf, 0);
            if (n > 0)
                last.assign(buf, size_t(n));
        }
        return last;
    };
    // A valid reply: server mode, stratum 2, the request's transmit time as
    // its originate time, and a transmit time in the era after 2036.
    auto reply_to = [](const bytes &req) {
        bytes r(48, '\0');
        r[0] = 0x24;  // LI 0, version 4, mode 4
        r[1] = 2;
        r.replace(24, 8, req.substr(40, 8));
        r.replace(40, 8, bytes("\x00\x00\x00\x10\x80\x00\x00\x00", 8));
        return r;
    };
    auto send_with_socat = [&](const bytes &datagram, int source_port) {
        root.write_file("/tmp/reply.bin", datagram);
        return harness::sh("socat -u OPEN:" + root.at("/tmp/reply.bin") +
                           " UDP-SENDTO:127.0.0.1:1230,sourceport=" + std::to_string(source_port) + ",reuseaddr");
    };
    struct Case {
        const char *what;
        void (*spoil)(bytes &r);
        int source_port = 123;
    } cases[] = {
        {"from another port", [](bytes &) {}, 1124},
        {"another originate time", [](bytes &r) { r[31] ^= 1; }},
        {"client mode", [](bytes &r) { r[0] = 0x23; }},
        {"leap indicator 3", [](bytes &r) { r[0] = char(0xe4); }},
        {"stratum 0", [](bytes &r) { r[1] = 0; }},
        {"stratum 16", [](bytes &r) { r[1] = 16; }},
        {"no transmit time", [](bytes &r) { r.replace(40, 8, bytes(8, '\0')); }},
        {"47 bytes", [](bytes &r) { r.resize(47); }},
    };
    bytes req = request(5000);
    ASSERT_EQ(req.size(), 48u);
    for (const Case &c : cases) {
        bytes r = reply_to(req);
        r.replace(12, 4, std::string(c.what).substr(0, 4));  // the reference id tells them apart
        c.spoil(r);
        ASSERT_TRUE(send_with_socat(r, c.source_port)) << c.what;
        if (bytes newer = request(0); !newer.empty())
            req = newer;
    }
    EXPECT_EQ(store_value("NTP_SYNC"), ">");
    EXPECT_EQ(root.read_file("/var/log/platform.log"), "");
    // The clock cannot be set: a failed attempt, retried after 5 s.
    fs::remove(root.at("/var/log/platform.log"));
    fs::create_directories(root.at("/var/log/platform.log"));
    ASSERT_TRUE(send_with_socat(reply_to(req), 123));
    bytes retry = request(8000);
    ASSERT_EQ(retry.size(), 48u);
    EXPECT_NE(retry.substr(40, 8), req.substr(40, 8));  // a new transmit time
    EXPECT_EQ(store_value("NTP_SYNC"), ">");
    fs::remove(root.at("/var/log/platform.log"));

    ASSERT_TRUE(send_with_socat(reply_to(retry), 123));
    ASSERT_TRUE(harness::eventually([&] { return store_value("NTP_SYNC") == ">1"; }));
    // 2^32 + 16 s after 1900, half a second.
    EXPECT_EQ(root.read_file("/var/log/platform.log"), "supd: settimeofday 2085978512 499996\n");
    close(server);
}

TEST_F(NtpClient, StartNeedsAHostAndKnownOptions)
{
    start_supd();
    command("start ntpnohost ntpbad\n");
    ASSERT_TRUE(harness::eventually([&] { return supd_log().find("unknown option: -x\n") != std::string::npos; }));
    EXPECT_NE(supd_log().find("missing hostname\n"), std::string::npos);
    // Counted as the end of a cycle all the same.
    EXPECT_EQ(store_value("NTP_SYNC"), ">1");
}

} // namespace
