// voipd behind a masquerading router learns its public address from real
// STUN servers (coturn, stun-server) before it registers with sipp, and
// keeps asking; answers from anyone but the server change nothing.
//
//   test (phone) 10.1.0.1 --c0/r0-- router 10.1.0.254 | 10.2.0.254 (nft
//   masquerade) --r1/s0-- server 10.2.0.1, 10.2.0.2: STUN server, sipp
#include "harness.h"
#include "far_host.h"
#include "netns.h"
#include "sip_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One packet as tshark prints it. The time is in real seconds, so intervals of the phone's clock
// come out 20 times shorter here.
struct captured {
    double at;
    std::string src, dst;
    std::string payload;  // hex
};

class StunBehindNat : public testing::Test, public vt::PhoneRoot {
protected:
    void SetUp() override
    {
        // Comes before any link is made, so that the addresses and routes below stay out of the
        // machine's own network.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        router.emplace();
        server.emplace();
        std::string r = std::to_string(router->pid()), s = std::to_string(server->pid());
        // The far ends are moved before they get addresses, because an interface loses its
        // addresses when it changes namespace. The default route needs c0 up and addressed first.
        ASSERT_TRUE(harness::sh("ip link add c0 type veth peer name r0 && ip link set r0 netns " + r +
                                " && ip link add r1 type veth peer name s0 && ip link set r1 netns " + r +
                                " && ip link set s0 netns " + s +
                                " && ip addr add 10.1.0.1/24 dev c0 && ip link set c0 up"
                                " && ip route add default via 10.1.0.254"));
        ASSERT_TRUE(router->run("ip addr add 10.1.0.254/24 dev r0 && ip link set r0 up"
                                " && ip addr add 10.2.0.254/24 dev r1 && ip link set r1 up"
                                " && sysctl -qw net.ipv4.ip_forward=1"
                                " && nft add table ip nat"
                                " && nft add chain ip nat post \"{ type nat hook postrouting priority 100 ; }\""
                                " && nft add rule ip nat post oifname r1 meta l4proto udp masquerade to :40000-40999"));
        // The second address is for stund, which is started with two.
        ASSERT_TRUE(server->run("ip addr add 10.2.0.1/24 dev s0 && ip addr add 10.2.0.2/24 dev s0"
                                " && ip link set s0 up"));
    }

    harness::Process in_server(std::vector<std::string> argv, const std::string &name)
    {
        return vt::start_in(root, *server, std::move(argv), name);
    }
    bool server_bound(int port) { return vt::bound_in(*server, "udp", port); }

    // Captures on the phone's side of the router, where requests still carry the source 10.1.0.1.
    // The -l option flushes after each packet, so the log can be read while tshark runs. Waiting
    // for its message keeps the first requests from being missed.
    void start_capture()
    {
        capture = root.start({"/usr/bin/tshark", "-n", "-l", "-i", "c0", "-f", "udp port 3478", "-T", "fields", "-e",
                              "frame.time_epoch", "-e", "ip.src", "-e", "ip.dst", "-e", "udp.payload"},
                             {}, "tshark");
        ASSERT_TRUE(harness::eventually([&] { return log("tshark").find("Capturing on") != std::string::npos; },
                                        20000ms));
    }
    // Parses the whole log again on each call, so the list grows as packets arrive. Lines that do
    // not begin with a number and three more fields, such as tshark's own messages, are dropped.
    std::vector<captured> packets() const
    {
        std::vector<captured> out;
        std::istringstream in(log("tshark"));
        std::string line;
        while (std::getline(in, line)) {
            captured c;
            std::istringstream f(line);
            if (f >> c.at >> c.src >> c.dst >> c.payload)
                out.push_back(c);
        }
        return out;
    }
    std::vector<captured> requests() const
    {
        std::vector<captured> out;
        for (const captured &c : packets())
            if (c.src == "10.1.0.1")
                out.push_back(c);
        return out;
    }
    std::vector<std::string> registers() const
    {
        return sipcheck::sent_by_peer(sipcheck::read_sipp_log(root.at("/tmp/sipp.msg")));
    }

    // The whole run against one STUN server started by `stun_argv`.
    void run_against(const std::vector<std::string> &stun_argv, const std::vector<std::string> &voipd_extra = {})
    {
        // The order of the starts matters: the capture sees the first request, and sipp is already
        // bound, so an absent REGISTER means that the phone held it back. The STUN server comes
        // last, after four unanswered requests.
        start_capture();
        harness::Process sipp = in_server(
            {"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/registrar_plain.xml"), "-i", "10.2.0.1",
             "-p", "5070", "-m", "1", "-nostdin", "-trace_msg", "-message_file", root.at("/tmp/sipp.msg")},
            "sipp");
        ASSERT_TRUE(harness::eventually([&] { return server_bound(5070); }, 10000ms));
        std::vector<std::string> args = {"voipd", "-s", "10.2.0.1:5070", "-u", "1001", "-l", "1001", "-x", "10.2.0.1"};
        args.insert(args.end(), voipd_extra.begin(), voipd_extra.end());
        harness::Process phone = root.start(args, {"PHONE_CLOCK_SCALE=20"});

        // unanswered: a 28-byte request every 3 s (150 ms here), no REGISTER
        ASSERT_TRUE(harness::eventually([&] { return requests().size() >= 4; }, 10000ms));
        EXPECT_TRUE(registers().empty()) << "nothing registers before the public address is known";
        harness::Process stun = in_server(stun_argv, "stun");
        ASSERT_TRUE(harness::eventually([&] { return server_bound(3478); }, 10000ms));

        ASSERT_TRUE(harness::eventually([&] { return !registers().empty(); }, 10000ms)) << log("voipd");
        std::string voipd_log = log("voipd");
        // The log must show the router's outer address. The port follows it directly, and atoi
        // stops at the first character that is no digit.
        size_t nat = voipd_log.find("NAT IP:10.2.0.254:");
        ASSERT_NE(nat, std::string::npos) << voipd_log;
        int mapped_port = atoi(voipd_log.c_str() + nat + strlen("NAT IP:10.2.0.254:"));
        EXPECT_GE(mapped_port, 40000);
        EXPECT_LE(mapped_port, 40999);
        EXPECT_EQ(sipcheck::header(registers()[0], "Contact"),
                  "<sip:1001@10.2.0.254:" + std::to_string(mapped_port) + ">;expires=300")
            << "the router's address, as the STUN server saw it";

        // until the first answer a 28-byte request every 3 s, then every 30 s
        double answered_at = 0;
        // The REGISTER can be in sipp's log before tshark has printed the answer, hence the wait.
        // The first packet from the server divides the requests into the two phases.
        ASSERT_TRUE(harness::eventually([&] {
            for (const captured &c : packets())
                if (c.src == "10.2.0.1") {
                    answered_at = c.at;
                    return true;
                }
            return false;
        }));
        // Splits the requests at the first answer. The request that was answered falls into the
        // earlier part.
        auto split = [&](bool later) {
            std::vector<captured> out;
            for (const captured &c : requests())
                if ((c.at > answered_at) == later)
                    out.push_back(c);
            return out;
        };
        // Two later requests are 60 s of the phone's clock, about 3 s here.
        ASSERT_TRUE(harness::eventually([&] { return split(true).size() >= 2; }, 10000ms));
        std::vector<captured> before = split(false), after = split(true);
        for (const captured &c : requests())
            EXPECT_EQ(c.payload.size(), 56u) << "28 bytes";
        // on average, so that a late turn of a loaded machine does not count
        ASSERT_GE(before.size(), 4u);
        // Four requests 0.15 s apart span 0.45 s; divided by the 3 gaps and multiplied by 20 this
        // gives 3.0 clock seconds.
        double unanswered = (before.back().at - before.front().at) / double(before.size() - 1) * 20;
        EXPECT_NEAR(unanswered, 3.0, 0.75) << "clock seconds between unanswered requests";
        // The tolerance of 5 clock seconds is 0.25 s of real time.
        EXPECT_NEAR((after[0].at - answered_at) * 20, 30.0, 5.0);
        EXPECT_NEAR((after[1].at - after[0].at) * 20, 30.0, 5.0);

        // a right-id answer from elsewhere: sent as soon as a request is seen
        size_t seen = requests().size();
        // Waits for a new request so that the forgery carries the id of the latest one, not of one
        // answered long ago.
        ASSERT_TRUE(harness::eventually([&] { return requests().size() > seen; }, 10000ms));
        // The first 8 hex digits are the type and length, the next 32 are the 16 bytes of the id.
        forge_answer(requests().back().payload.substr(8, 32));
        // One more request shows that the phone has gone on running since the forgery, so its log
        // can be judged.
        ASSERT_TRUE(harness::eventually([&] { return requests().size() > seen + 1; }, 10000ms));
        EXPECT_EQ(log("voipd").find("NAT IP:6.6.6.6"), std::string::npos);
        // 4 bytes of type and length, 16 of id and 12 of attribute make 32. Without this check a
        // lost datagram would look like a rejected one.
        EXPECT_NE(log("voipd").find("recv 32 bytes from:10.1.0.1"), std::string::npos) << "the forgery arrived";
    }

    // A Binding Response with `id_hex` mapping to 6.6.6.6:6666, from a
    // port of the phone's own host.
    void forge_answer(const std::string &id_hex)
    {
        // Built from a list of bytes, since a string literal would end at the first zero. The
        // length 0x000c counts the attribute alone, not the 20-byte header.
        std::string msg = {0x01, 0x01, 0x00, 0x0c};
        for (size_t i = 0; i < id_hex.size(); i += 2)
            msg += char(std::stoi(id_hex.substr(i, 2), nullptr, 16));
        // MAPPED-ADDRESS with 8 bytes of value: family 1 for IPv4, port 0x1a0a = 6666, then the
        // address.
        msg += std::string{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1a, 0x0a, 6, 6, 6, 6};
        // Left unbound, so the system picks a port. The answer has the right id, and its sender is
        // the one thing wrong with it.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        inet_pton(AF_INET, "10.1.0.1", &to.sin_addr);
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
    }

    // Filled in SetUp, once the test has entered its own namespace; they stay empty when it is
    // skipped.
    std::optional<harness::NetNamespace> router, server;
    harness::Process capture;
};

TEST_F(StunBehindNat, Coturn)
{
    run_against({"/usr/bin/turnserver", "-n", "--stun-only", "--listening-ip=10.2.0.1", "--no-cli", "--no-tls",
                 "--no-dtls", "--no-tcp"});
}

TEST_F(StunBehindNat, StunServer)
{
    run_against({"/usr/sbin/stund", "-h", "10.2.0.1", "-a", "10.2.0.2"});
}

// No sipp runs here, as the phone only has to learn its address. An answer from the real server
// shows that it could read the request with the RC4 options on.
TEST_F(StunBehindNat, Rc4ScramblesSipButNotStun)
{
    start_capture();
    harness::Process stun = in_server({"/usr/sbin/stund", "-h", "10.2.0.1", "-a", "10.2.0.2"}, "stun");
    ASSERT_TRUE(harness::eventually([&] { return server_bound(3478); }, 10000ms));
    harness::Process phone = root.start({"voipd", "-s", "10.2.0.1:5070", "-u", "1001", "-l", "1001", "-x", "10.2.0.1",
                                         "--rc4-crypt", "--rc4-key", "k"},
                                        {"PHONE_CLOCK_SCALE=20"});
    ASSERT_TRUE(harness::eventually([&] { return log("voipd").find("NAT IP:10.2.0.254:") != std::string::npos; },
                                    10000ms))
        << log("voipd");
    // The phone's log can be ahead of tshark's, so an empty list is waited out before the loop,
    // which would pass without checking anything.
    ASSERT_TRUE(harness::eventually([&] { return !requests().empty(); }));
    // 0001 is the Binding Request type and 0008 the length after the 20-byte header, which makes
    // the 28 bytes seen in the other tests.
    for (const captured &c : requests())
        EXPECT_EQ(c.payload.substr(0, 8), "00010008") << "the Binding Request goes out plain";
}

} // namespace
