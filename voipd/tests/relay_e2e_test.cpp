// voipd carrying its SIP through a relay to sipp: the relay stand-in with
// the ZOQ method and keepalives, and dante-server with RFC 1929.
//
//   test (phone) 10.3.0.1 --p0/s0-- server 10.3.0.2: relay, sipp
#include "harness.h"
#include "far_host.h"
#include "netns.h"
#include "sip_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Puts the phone and its far side in two network namespaces joined by a veth pair, then judges
// voipd by what the far side wrote down. SetUp builds the link. The tests start the relay and sipp
// through helpers that wait for the port to be bound, and start voipd last, so its first packet
// finds a listener. The evidence lies in files under the root: sipp's message log, the relay's
// record and the program logs. Clocks run twenty times faster, so waits here are in real time
// while voipd counts scaled seconds.
class RelayedPhone : public testing::Test, public vt::PhoneRoot {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so server stays empty and the test body does not run.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        server.emplace();
        // s0 is moved by the pid of a process living in the server's namespace, so server has to
        // exist first. After the move the name s0 is known on that side alone.
        ASSERT_TRUE(harness::sh("ip link add p0 type veth peer name s0 && ip link set s0 netns " +
                                std::to_string(server->pid()) + " && ip addr add 10.3.0.1/24 dev p0 && ip link set p0 up"));
        // The address is given after the move and from inside, because an interface loses its
        // addresses when it changes namespace.
        ASSERT_TRUE(server->run("ip addr add 10.3.0.2/24 dev s0 && ip link set s0 up"));
    }

    harness::Process in_server(std::vector<std::string> argv, const std::string &name)
    {
        return vt::start_in(root, *server, std::move(argv), name);
    }
    bool server_bound(const char *table, int port) { return vt::bound_in(*server, table, port); }
    harness::Process registrar()
    {
        // With -m 1 sipp ends after one call, which is what lets a test wait for it and read exit
        // status 0 as a passed scenario. The message file is the one registers() reads.
        harness::Process p = in_server(
            {"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/registrar_plain.xml"), "-i", "10.3.0.2",
             "-p", "5070", "-m", "1", "-nostdin", "-trace_msg", "-message_file", root.at("/tmp/sipp.msg")},
            "sipp");
        // EXPECT rather than ASSERT: the helper returns a Process, and ASSERT's bare return does
        // not compile in such a function. The same holds in relaysim().
        EXPECT_TRUE(harness::eventually([&] { return server_bound("udp", 5070); }, 10000ms));
        return p;
    }
    harness::Process relaysim(std::vector<std::string> extra = {})
    {
        // User and password are the ones voipd() passes; a change on one side alone makes the
        // login fail.
        std::vector<std::string> argv = {harness::program("relaysim"), "--listen", "10.3.0.2:1080", "--record",
                                         root.at("/tmp/relay.record"), "--user", "phone", "--password", "s3cret"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        harness::Process p = in_server(argv, "relaysim");
        EXPECT_TRUE(harness::eventually([&] { return server_bound("tcp", 1080); }, 10000ms));
        return p;
    }
    // servers may be one address or a comma-separated list, tried in order on the same port.
    harness::Process voipd(const std::string &servers, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"voipd", "-s", "10.3.0.2:5070", "-u", "1001", "-l", "1001",
                                         "--relay-server", servers, "--relay-port", "1080",
                                         "--relay-user", "phone", "--relay-passwd", "s3cret"};
        args.insert(args.end(), extra.begin(), extra.end());
        return root.start(args, {"PHONE_CLOCK_SCALE=20"});
    }
    std::vector<std::string> registers() const
    {
        return sipcheck::sent_by_peer(sipcheck::read_sipp_log(root.at("/tmp/sipp.msg")));
    }
    std::string records() const { return root.read_file("/tmp/relay.record"); }
    int count(const std::string &line) const { return vt::count_lines(records(), line); }

    // The port the relay bound for the phone, from its record.
    std::string relayed_contact() const
    {
        // The record line holds the SOCKS5 request in hex, command 3 being UDP ASSOCIATE.
        // "\nrequest 3 " is 11 characters and the 8 bytes before the port are 16 digits, so the
        // port is the 4 digits after that: 13c4 gives 5060. The Contact joins it to the relay's
        // address, so the comparison holds while the relay binds the same port number the phone
        // named. Without such a request the result is empty.
        std::string r = records();
        size_t at = r.find("\nrequest 3 ");
        if (at == std::string::npos)
            return "";
        // 050300 01 00000000 PPPP: the phone's own UDP port
        std::string port_hex = r.substr(at + 11 + 16, 4);
        return "<sip:1001@10.3.0.2:" + std::to_string(std::stoi(port_hex, nullptr, 16)) + ">;expires=300";
    }

    // Optional because it can be made only once the test has entered its own namespace, in SetUp.
    std::optional<harness::NetNamespace> server;
};

TEST_F(RelayedPhone, RegistersThroughTheStandInWithScrambledPayloads)
{
    harness::Process sipp = registrar();
    harness::Process relay = relaysim();
    harness::Process phone = voipd("10.3.0.2", {"--relay-encrypt"});
    // sipp's exit is the point of synchronisation: its log is complete before registers() reads
    // it.
    ASSERT_EQ(sipp.wait(15000ms), 0) << log("voipd");
    std::vector<std::string> got = registers();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(sipcheck::start_line(got[0]), "REGISTER sip:10.3.0.2:5070 SIP/2.0") << "no SOCKS header left";
    EXPECT_EQ(sipcheck::header(got[0], "Contact"), relayed_contact()) << "the relay's address for the phone";
    // The greeting is version 5, two methods, db and 02. Hex db is 219, the method the next line
    // expects the relay to have taken over user/password.
    EXPECT_EQ(count("greeting 0502db02"), 1);
    EXPECT_EQ(count("method 219"), 1);
    EXPECT_EQ(count("auth ok user=phone"), 1) << "the digest checked";
    EXPECT_NE(records().find("\nto 10.3.0.2:5070 len "), std::string::npos);
    // Polled, unlike the request above: sipp can end before the relay has noted the 200, while the
    // request must have passed for sipp to answer.
    EXPECT_TRUE(harness::eventually([&] { return records().find("\nfrom 10.3.0.2:5070 len ") != std::string::npos; }))
        << "the 200 went back through the relay";
    EXPECT_TRUE(harness::eventually([&] { return count("udp ack") >= 1 && count("tcp ack") >= 1; }))
        << "the relay's keepalives are acknowledged on both paths";
    EXPECT_EQ(log("voipd").find("s3cret"), std::string::npos);
}

TEST_F(RelayedPhone, SeventhUnansweredKeepaliveEndsVoipdWith255AndSupdRestartsIt)
{
    harness::Process relay = relaysim({"--silent"});
    // No --relay-encrypt here, so the greeting in the record is 050102, with one method offered.
    root.write_file("/etc/relay-svc.conf",
                    "service voipd\nexec voipd -s 10.3.0.2:5070 -u 1001 -l 1001 --relay-server 10.3.0.2 "
                    "--relay-port 1080 --relay-user phone --relay-passwd s3cret\n");
    root.write_file("/tmp/log/voipd.svc.log", "");  // supd notes each exit there
    // supd and voipd run inside the root, so the files they read are copied there from the source
    // tree.
    for (const char *file : {"/etc/syscfg.def", "/etc/voipd.def", "/usr/etc/syscfg.default"}) {
        std::ifstream in(harness::source_path(std::string("rootfs") + file));
        root.write_file(file, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    // The scale is set on supd; the timings below count on voipd inheriting it.
    harness::Process supd = root.start({"supd", "/etc/relay-svc.conf"}, {"PHONE_CLOCK_SCALE=20"});
    ASSERT_TRUE(harness::eventually([&] { return log("supd").find("supd started!") != std::string::npos; }));
    // O_NONBLOCK makes opening a FIFO without a reader fail at once instead of hanging, and the
    // missing O_CREAT keeps a wrong path from passing unnoticed.
    int fd = open(root.at("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "start voipd\n", 12), 12);
    close(fd);
    // a keepalive every 30 s (1.5 s here) on both paths
    ASSERT_TRUE(harness::eventually([&] { return count("tcp keepalive") >= 6; }, 15000ms)) << log("supd");
    // The next keepalive is 1.5 s away, which is the time this check has before voipd may end.
    EXPECT_EQ(root.read_file("/tmp/log/voipd.svc.log"), "") << "six unanswered keepalives";
    ASSERT_TRUE(harness::eventually([&] { return !root.read_file("/tmp/log/voipd.svc.log").empty(); }, 5000ms));
    EXPECT_EQ(root.read_file("/tmp/log/voipd.svc.log"), "exited with 255\n");
    EXPECT_TRUE(harness::eventually([&] { return count("greeting 050102") == 2; }, 5000ms))
        << "supd started voipd again, which binds the relay afresh";
    // Cuts the record just before its second client line, since the restarted voipd adds
    // keepalives of its own. With client lines at 40 and 900 the inner find gives 40, the outer
    // one starts at 41 and finds 900, and the first 900 characters are kept.
    std::string first_run = records().substr(0, records().find("\nclient ", records().find("\nclient ") + 1));
    // Seven, not six: the last keepalive is still sent before voipd gives up.
    EXPECT_EQ(vt::count_lines(first_run, "tcp keepalive"), 7);
}

TEST_F(RelayedPhone, UnresolvableFirstServerGoesOnWithTheSecond)
{
    harness::Process sipp = registrar();
    harness::Process relay = relaysim();
    // Names under .invalid are reserved and do not resolve, so the first entry fails at the lookup
    // and not at the connection.
    harness::Process phone = voipd("no-such-relay.invalid,10.3.0.2");
    ASSERT_EQ(sipp.wait(20000ms), 0) << log("voipd");
    EXPECT_NE(log("voipd").find("cannot relove relay server name"), std::string::npos);
    EXPECT_EQ(sipcheck::header(registers()[0], "Contact"), relayed_contact());
    EXPECT_EQ(count("method 2"), 1) << "user/password without the scramble option";
}

TEST_F(RelayedPhone, AllServersTimingOutExitWith255)
{
    // the relay hosts swallow every connection attempt
    ASSERT_TRUE(server->run("ip addr add 10.3.0.3/24 dev s0 && nft add table ip f"
                            " && nft add chain ip f in \"{ type filter hook input priority 0 ; }\""
                            " && nft add rule ip f in tcp dport 1080 drop"));
    // Dropped packets bring no reset, so each connection attempt runs into voipd's own timeout
    // instead of being refused. No relaysim is needed, as the rule takes the packets before a
    // listener would see them.
    harness::Process phone = voipd("10.3.0.2,10.3.0.3");
    int status = phone.wait(20000ms);
    // wait() gives the raw status, so the exit code has to be unpacked. Elsewhere a plain
    // comparison with 0 is enough.
    ASSERT_TRUE(WIFEXITED(status)) << status << log("voipd");
    EXPECT_EQ(WEXITSTATUS(status), 255);
    std::string out = log("voipd");
    EXPECT_NE(out.find("trying relay server: 10.3.0.2:1080"), std::string::npos);
    EXPECT_NE(out.find("trying relay server: 10.3.0.3:1080"), std::string::npos);
    EXPECT_NE(out.find("cannot bind relay socket!"), std::string::npos);
}

TEST_F(RelayedPhone, RegistersThroughDante)
{
    // sipp takes nothing straight from the phone: only what dante relays
    ASSERT_TRUE(server->run("nft add table ip f && nft add chain ip f in \"{ type filter hook input priority 0 ; }\""
                            " && nft add rule ip f in ip saddr 10.3.0.1 udp dport 5070 drop"));
    // dante checks the user against the system's files: its own, mounted
    // over them in a mount namespace of dante alone
    std::string hash;
    ASSERT_TRUE(harness::sh("openssl passwd -6 s3cret > " + root.at("/tmp/hash")));
    hash = root.read_file("/tmp/hash");
    // Cuts the newline openssl prints, which would split the shadow entry in two. For "abc\n" the
    // last other character is at 2 and the erase starts at 3; for an empty file npos + 1 is 0 and
    // nothing is left.
    hash.erase(hash.find_last_not_of("\n") + 1);
    // The x sends the password check to the shadow file, where * matches no password, so phone is
    // the one account that can log in.
    root.write_file("/tmp/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n"
                                   "phone:x:1500:1500:phone:/:/bin/false\n");
    root.write_file("/tmp/shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\nphone:" + hash +
                                       ":19000:0:99999:7:::\n");
    std::string net = "/proc/" + std::to_string(server->pid()) + "/ns/net";
    // Private propagation keeps the bind mounts inside the new mount namespace. nsenter changes
    // the network namespace alone, so danted still sees the mounted files. The exec leaves no
    // shell in between, and signals reach danted itself.
    harness::Process dante = root.start(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind " + root.at("/tmp/passwd") + " /etc/passwd && mount --bind " + root.at("/tmp/shadow") +
             " /etc/shadow && exec nsenter --net=" + net + " -- /usr/sbin/danted -f " +
             harness::source_path("voipd/tests/data/dante/danted.conf")},
        {}, "danted");
    ASSERT_TRUE(harness::eventually([&] { return server_bound("tcp", 1080); }, 10000ms)) << log("danted");
    harness::Process sipp = registrar();
    harness::Process phone = voipd("10.3.0.2");
    ASSERT_EQ(sipp.wait(15000ms), 0) << log("voipd") << log("danted");
    std::vector<std::string> got = registers();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(sipcheck::start_line(got[0]), "REGISTER sip:10.3.0.2:5070 SIP/2.0") << "no SOCKS header left";
    // Just the address is compared: dante writes no relay.record, so relayed_contact() has no port
    // to offer.
    EXPECT_NE(sipcheck::header(got[0], "Contact").find("<sip:1001@10.3.0.2:"), std::string::npos);
    EXPECT_NE(log("danted").find("pass(1): udp/udpassociate [: username%phone@"), std::string::npos)
        << "dante let the user in by RFC 1929";
    EXPECT_TRUE(phone.running()) << "dante answers no keepalive; the test ends before the seventh";
}

} // namespace
