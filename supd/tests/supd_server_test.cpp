// The store served by a running supd, over real datagrams.
#include "datagram_client.h"
#include "harness.h"
#include "netns.h"
#include "registry.h"
#include "syscfg.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

const char *const server_path = "/tmp/.syscfg-server";

using store_test::data;
using store_test::hex_of;
using store_test::run;

// Runs a real supd on a root of its own and talks to it through its datagram socket. SetUp just
// writes files, so a test can change the definitions or defaults before it calls start().
class SupdStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write_file("/etc/syscfg.def", data("server.def"));
        root.write_file("/usr/etc/syscfg.default", data("server.default"));
        root.write_file("/usr/etc/syscfg.constant", data("server.constant"));
        // supd does not start without a service file.
        root.write_file("/etc/svc.conf", "service reboot\nexec reboot\n");
    }

    // Starts supd with extra environment variables and returns when the store answers. Callers use
    // ASSERT inside, so a failed start ends this function but not the calling test.
    void start(const std::vector<std::string> &env = {})
    {
        // A socket file left by an earlier run would satisfy wait_for at once, before the new
        // process has bound its own.
        std::remove(root.at(server_path).c_str());
        supd = root.start({"supd"}, env);
        ASSERT_TRUE(root.wait_for(server_path)) << log();
        // The socket exists from bind on; the store answers once it runs.
        harness::DatagramClient probe(root, server_path);
        ASSERT_TRUE(harness::eventually([&] { return probe.request("?NAME", 100ms) != "<none>"; })) << log();
    }

    // Stops the process before the next start while the root stays, so what a test reads
    // afterwards comes from the files and the device, not from memory.
    void restart()
    {
        supd.stop();
        start();
    }

    // Also added to failure messages, where it shows why supd did not come up.
    std::string log() const { return root.read_file("/tmp/log/supd.test.log"); }

    harness::Root root;
    // Declared after `root`, so it is destroyed first, while the root still exists.
    harness::Process supd;
};

struct Exchange {
    std::string request;
    std::string reply;
};

// Each request of the table gets exactly its reply.
void expect_replies(harness::DatagramClient &client, std::span<const Exchange> table)
{
    // The rows are sent in order to the same store, so a row can rely on the values set by the
    // rows before it.
    for (const Exchange &e : table)
        EXPECT_EQ(client.request(e.request), e.reply) << "request: " << e.request;
}

TEST_F(SupdStore, RequestsAndTheirExactReplies)
{
    // The blanks after 1.2 must be dropped and the patch number joined with a dot: "1.2.7".
    root.write_file("/usr/etc/VERSION", "VERSION=1.2  \n");
    root.write_file("/usr/etc/PATCH", "PATCH=7\n");
    start();
    harness::DatagramClient client(root, server_path);
    // The order matters: OPERATION and MODE are two names of one variable, so "OPERATION=off" is
    // read back through MODE. %06d and %x format the number 5060 as 005060 and 13c4, while %n and
    // %*d, which need a further argument in printf, give the plain value. Refused sets leave the
    // old value, as "plain text" shows after several bad NAME requests. "%wait" answers at once
    // when the value already holds, with PORT compared as a number and FLAG=true matching 1.
    const Exchange table[] = {
        {"?NAME", ">phone"},
        {"?OPERATION", ">manual"},
        {"?PORT%06d", ">005060"},
        {"?PORT%x", ">13c4"},
        {"?PORT%s", ">5060"},
        {"?PORT%n", ">5060"},
        {"?PORT%*d", ">5060"},
        {"?MAC0%-", ">00-11-22-33-44-55"},
        {"?MAC0%", ">001122334455"},
        {"?FLAG%off:on", ">on"},
        {"?TZ", ">"},
        {"?PIN", ">"},
        {"?NOSUCH", "!ERR NOENT"},
        {"?@version", ">1.2.7"},
        {"?@nosuch", "!ERR NOENT"},
        {"NAME=desk", "!OK"},
        {"?NAME", ">desk"},
        {"NAME = \"  two  blanks  \" rest", "!OK"},
        {"?NAME", ">  two  blanks  "},
        {"  NAME  =  plain text  ", "!OK"},
        {"?NAME", ">plain text"},
        {"OPERATION=off", "!OK"},
        {"?MODE", ">off"},
        {"MODE=Auto", "!OK"},
        {"?OPERATION", ">auto"},
        {"NAME", "!ERR"},
        {"NAME=\"open", "!ERR"},
        {"", "!ERR"},
        {std::string(32, 'N') + "=x", "!ERR"},
        {"NAME=" + std::string(1024, 'v'), "!ERR"},
        {"1NAME=x", "!ERR BADNAM"},
        {"@version=9", "!ERR BADNAM"},
        {"=x", "!ERR BADNAM"},
        {"NOSUCH=1", "!ERR NOENT"},
        {"MODEL=Y100", "!ERR ACCESS"},
        {"?MODEL", ">X100"},
        {"PORT=abc", "!ERR INVAL"},
        {"PORT=2147483648", "!ERR INVAL"},
        {"PORT=0x13C4", "!OK"},
        {"?PORT%d", ">5060"},
        {"PORT=5060", "!OK"},
        {"FLAG=yes", "!ERR INVAL"},
        {"MODE=sometimes", "!ERR INVAL"},
        {"PIN=12345", "!ERR INVAL"},
        {"ADDR=300.1.1.1", "!ERR INVAL"},
        {"NAME=a\"b", "!ERR INVAL"},
        {"NAME=a\nTZ=x", "!ERR INVAL"},
        {"VENID=../etc", "!ERR INVAL"},
        {"VENID=acme-2", "!OK"},
        {"?NAME", ">plain text"},
        {"%wait PORT=5060", "!OK"},
        {"%waitPORT=5060", "!OK"},
        {"%wait FLAG=true", "!OK"},
        {"%wait PORT=abc", "!ERR NOENT"},
        {"%wait NOSUCH=1", "!ERR NOENT"},
        {"%wait PORT", "!ERR INVAL"},
        {"%apply", "!OK"},
        {"%apply:NAME,PORT", "!OK"},
        {"%save", "!OK"},
        {"%reload", "!OK"},
        {"%reset", "!OK"},
        {"?NAME", ">phone"},
        {"%list ", "!ERR"},
        {"%listx", "!ERR"},
        {"%apply ", "!ERR"},
        {"%bogus", "!ERR"},
        {"%", "!ERR"},
        {"?" + std::string(1100, 'x'), "!ERR"},
    };
    // The client is reused for the check below: a second reply to any row would still be queued.
    expect_replies(client, table);
    // Exactly one reply each.
    EXPECT_EQ(client.receive(200ms), std::nullopt);
}

TEST_F(SupdStore, ListSendsEveryVariableThenOk)
{
    start();
    harness::DatagramClient client(root, server_path);
    // The request has 5 + 1019 = 1024 bytes, the longest that is taken; in the table above, a
    // value of 1024 bytes is refused.
    ASSERT_EQ(client.request("NAME=" + std::string(1019, 'n')), "!OK");
    std::vector<std::string> lines = client.request_until("%list", "!OK");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "!OK");
    // Most recently defined first; a line never outgrows one reply.
    std::vector<std::string> expected = {
        ">VENID=\"\"\n", ">TZ=\"\"\n",        ">PIN=\"\"\n",      ">SCRATCH=\"\"\n",   ">MODEL=\"X100\"\n",
        ">ADDR=\"192.168.1.10\"\n", ">MODE=\"manual\"\n", ">FLAG=\"1\"\n", ">MAC0=\"00:11:22:33:44:55\"\n",
        ">PORT=\"5060\"\n",
    };
    // The ten lines listed, the NAME line and the closing "!OK" make twelve.
    ASSERT_EQ(lines.size(), expected.size() + 2);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]);
    const std::string &name_line = lines[expected.size()];
    // In full the line would need 7 + 1019 + 2 = 1028 bytes, so four characters of the value are
    // left out.
    EXPECT_EQ(name_line.size(), 1024u);
    EXPECT_EQ(name_line.substr(0, 7), ">NAME=\"");
    // The closing quote and the newline survive the cut, so the line can still be parsed.
    EXPECT_EQ(name_line.substr(name_line.size() - 2), "\"\n");
}

TEST_F(SupdStore, SaveWritesTheRegistryAndValuesSurviveARestart)
{
    start();
    harness::DatagramClient client(root, server_path);
    ASSERT_EQ(client.request("NAME=sekrit-value-1"), "!OK");
    // This set is answered "!OK" like any other; that the variable is not kept shows later, in the
    // slot text and after the restart.
    ASSERT_EQ(client.request("SCRATCH=not saved"), "!OK");
    ASSERT_EQ(client.request("%save"), "!OK");
    // Three requests that fail with the value in different places, so that the log check at the
    // end covers the error paths too.
    EXPECT_EQ(client.request("%NAME=sekrit-value-1"), "!ERR");
    EXPECT_EQ(client.request("%wait sekrit-value-1"), "!ERR INVAL");
    EXPECT_EQ(client.request("PORT=sekrit-value-1"), "!ERR INVAL");

    std::string dev = root.read_file("/dev/syscfg");
    ASSERT_EQ(dev.size(), harness::syscfg_device_size);
    EXPECT_EQ(dev.substr(0, 4), std::string("REG\0", 4));
    // The same layout as on a device written directly: the digest covers the 192 bytes of the slot
    // table.
    EXPECT_EQ(hex_of(dev.substr(4, 16)), store_test::md5sum(root, dev.substr(20, 192)));
    int32_t length = 0;
    std::memcpy(&length, dev.data() + 20 + 24 + 20, 4);  // the "syscfg" entry, little-endian
    // The slot starts after the 256-byte header and the 512 bytes of "hwinfo"; only its stored
    // length is valid text.
    std::string slot = dev.substr(768, static_cast<size_t>(length));
    EXPECT_NE(slot.find("NAME=\"sekrit-value-1\"\n"), std::string::npos) << slot;
    EXPECT_EQ(slot.find("SCRATCH"), std::string::npos);
    EXPECT_EQ(slot.find("MODEL"), std::string::npos);

    restart();
    harness::DatagramClient after(root, server_path);
    EXPECT_EQ(after.request("?NAME"), ">sekrit-value-1");
    EXPECT_EQ(after.request("?SCRATCH"), ">");
    // No %save follows, yet the default has to outlast the restart, so %reset must take effect in
    // the registry as well as in memory.
    ASSERT_EQ(after.request("%reset"), "!OK");
    EXPECT_EQ(after.request("?NAME"), ">phone");
    restart();
    harness::DatagramClient reset(root, server_path);
    EXPECT_EQ(reset.request("?NAME"), ">phone");
    // Values never reach the log, only names.
    EXPECT_EQ(log().find("sekrit-value-1"), std::string::npos);
    // Covers the variable that is not saved; its value was set successfully and must stay out of
    // the log all the same.
    EXPECT_EQ(log().find("not saved"), std::string::npos);
}

TEST_F(SupdStore, CommandsThatFailAnswerOnceWithErr)
{
    // supd still starts without the defaults file; %reset is the command that has to fail, since
    // it has nothing to go back to.
    std::remove(root.at("/usr/etc/syscfg.default").c_str());
    start();
    harness::DatagramClient client(root, server_path);
    EXPECT_EQ(client.request("%reset"), "!ERR");
    std::string dev = root.read_file("/dev/syscfg");
    // Byte 40 is 20 + 20, the length field of the first entry. Changing it leaves a header that is
    // neither valid nor erased, which the next two commands must refuse.
    dev[40] ^= 1;  // damage the slot table
    root.write_file("/dev/syscfg", dev);
    EXPECT_EQ(client.request("%save"), "!ERR");
    EXPECT_EQ(client.request("%reload"), "!ERR");
    // A failing command must not send an error and then a second reply.
    EXPECT_EQ(client.receive(200ms), std::nullopt);
    EXPECT_EQ(root.read_file("/dev/syscfg"), dev);  // left as it was
}

TEST_F(SupdStore, ServerSocketIsOwnerOnly)
{
    start();
    struct stat st;
    ASSERT_EQ(stat(root.at(server_path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Sending to a socket file needs write permission on it, so this mode keeps other users from
    // making requests.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SupdStore, AnIndependentPeerIsServed)
{
    start();
    // printf turns %% into one %, so the request is "?MAC0%:". The bind option gives socat an
    // address that the reply can go to, and -t 1 keeps it waiting for that reply after its input
    // has ended.
    std::string out = run("printf '?MAC0%%:' | socat -t 1 - UNIX-SENDTO:" + root.at(server_path) +
                          ",bind=" + root.at("/tmp/socat-client"));
    EXPECT_EQ(out, ">00:11:22:33:44:55");
}

TEST_F(SupdStore, WaitIsAnsweredByTheWriteThatSetsTheValue)
{
    start();
    harness::DatagramClient waiter(root, server_path), writer(root, server_path);
    // send() and not request(), as no reply is due while PORT has another value.
    ASSERT_TRUE(waiter.send("%wait PORT=7000"));
    EXPECT_EQ(waiter.receive(200ms), std::nullopt);
    // A write to the right variable with the wrong value must not wake the waiter.
    EXPECT_EQ(writer.request("PORT=7001"), "!OK");
    EXPECT_EQ(waiter.receive(200ms), std::nullopt);
    EXPECT_EQ(writer.request("PORT=7000"), "!OK");
    EXPECT_EQ(waiter.receive(), "!OK");
    // The value leaves 7000 and comes back, which would match again if the wait were still
    // registered.
    EXPECT_EQ(writer.request("PORT=7001"), "!OK");
    EXPECT_EQ(writer.request("PORT=7000"), "!OK");
    EXPECT_EQ(waiter.receive(200ms), std::nullopt);  // answered once
}

TEST_F(SupdStore, WaitersAreBoundedAndGoneClientsMakeRoom)
{
    start();
    std::vector<std::unique_ptr<harness::DatagramClient>> waiters;
    // Ports 8000 to 8063 differ from the current 5060, so none of the waits is answered at once
    // and all 64 places are taken.
    for (int i = 0; i < 64; ++i) {
        waiters.push_back(std::make_unique<harness::DatagramClient>(root, server_path));
        ASSERT_TRUE(waiters.back()->send("%wait PORT=" + std::to_string(8000 + i)));
    }
    harness::DatagramClient extra(root, server_path);
    EXPECT_EQ(extra.request("%wait PORT=9000"), "!ERR");
    // The same client waiting again takes no second place.
    EXPECT_TRUE(waiters[0]->send("%wait PORT=8000"));
    // The repeated wait has neither freed a place nor changed the limit.
    EXPECT_EQ(extra.request("%wait PORT=9000"), "!ERR");
    for (int i = 0; i < 32; ++i)
        waiters[static_cast<size_t>(i)]->close();
    // At the normal clock the regular check for gone clients runs every 10 s, so this wait relies
    // on room being made when it arrives.
    ASSERT_TRUE(extra.send("%wait PORT=9000"));
    EXPECT_EQ(extra.receive(200ms), std::nullopt);  // now waiting
    harness::DatagramClient writer(root, server_path);
    EXPECT_EQ(writer.request("PORT=9000"), "!OK");
    EXPECT_EQ(extra.receive(), "!OK");
    EXPECT_EQ(writer.request("PORT=8040"), "!OK");
    // Client 40 is among the 32 left open, and its wait for 8000 + 40 has outlived the clearing of
    // the others.
    EXPECT_EQ(waiters[40]->receive(), "!OK");
}

TEST_F(SupdStore, WaitersOfGoneClientsAreDropped)
{
    start({"PHONE_CLOCK_SCALE=50"});  // the check every 10 s comes every 200 ms
    harness::DatagramClient waiter(root, server_path), writer(root, server_path);
    ASSERT_TRUE(waiter.send("%wait PORT=7000"));
    // Silence shows that the wait is registered; without this step the client could be gone before
    // supd has read its request.
    EXPECT_EQ(waiter.receive(100ms), std::nullopt);
    // Put together while the client is still open, since it needs the client's path.
    std::string gone = "waiter " + waiter.path() + " on PORT gone";
    waiter.close();
    // Nothing is sent to a client that is gone, so the log is where the removal can be seen. Three
    // seconds leave room for about 15 checks.
    EXPECT_TRUE(harness::eventually([&] { return log().find(gone) != std::string::npos; }, 3000ms)) << log();
    EXPECT_EQ(writer.request("PORT=7000"), "!OK");
}

// A definition of `count` string variables V0..V(count-1), each with a value.
void many_variables(const harness::Root &root, int count)
{
    // Adds to the files of the fixture instead of replacing them, so the 11 usual variables remain
    // and come before the new ones. It has to run before start(), as supd takes its definitions
    // from these files when it starts.
    std::string def, values;
    for (int i = 0; i < count; ++i) {
        def += "V" + std::to_string(i) + " string\n";
        values += "V" + std::to_string(i) + "=value-of-" + std::to_string(i) + "\n";
    }
    root.write_file("/etc/syscfg.def", data("server.def") + def);
    root.write_file("/usr/etc/syscfg.default", data("server.default") + values);
}

TEST_F(SupdStore, SlowListReaderGetsEveryLineAndStallsNobody)
{
    // A thousand variables make the list far longer than a socket's queue holds, so supd has to
    // keep the rest and send it as the client reads.
    many_variables(root, 1000);
    start();
    harness::DatagramClient slow(root, server_path), other(root, server_path);
    ASSERT_TRUE(slow.send("%list"));
    // While the slow client reads nothing, others are answered at once.
    for (int i = 0; i < 20; ++i) {
        // Measured in real time: a store that blocked on the slow client would exceed the 200 ms.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(other.request("?V" + std::to_string(i * 7)), ">value-of-" + std::to_string(i * 7));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> lines;
    // Ends on "!OK" or after a second of silence, so a list that breaks off fails the count below
    // instead of hanging the test.
    while (auto line = slow.receive(1000ms)) {
        lines.push_back(*line);
        if (*line == "!OK")
            break;
    }
    // 1000 added variables, 11 from the usual definition and the closing "!OK".
    ASSERT_EQ(lines.size(), 1000u + 11 + 1);
    EXPECT_EQ(lines.front(), ">V999=\"value-of-999\"\n");
    // The list runs from the latest definition to the earliest, so V999 has index 0 and V0 has
    // index 999; the usual variables follow.
    EXPECT_EQ(lines[999], ">V0=\"value-of-0\"\n");
    EXPECT_EQ(lines.back(), "!OK");
}

TEST_F(SupdStore, ClientThatNeverReadsIsDroppedNotWaitedFor)
{
    many_variables(root, 300);
    start({"PHONE_CLOCK_SCALE=10"});
    harness::DatagramClient deaf(root, server_path), other(root, server_path);
    ASSERT_TRUE(deaf.send("%list"));
    // These sets come from the client whose replies cannot be delivered. They must be carried out
    // all the same: the other client reads x39, the last of the forty.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(deaf.send("NAME=x" + std::to_string(i)));
    EXPECT_EQ(other.request("?NAME", 500ms), ">x39");
    // The queued list is given up once the client has read nothing for a
    // while (500 ms at this clock scale); others are served meanwhile.
    EXPECT_TRUE(harness::eventually([&] { return log().find("client not reading") != std::string::npos; }, 3000ms));
    // Takes out what had reached the client's queue before supd gave up.
    std::vector<std::string> got;
    while (auto d = deaf.receive(100ms))
        got.push_back(*d);
    EXPECT_LT(got.size(), 300u);
    // A list that was cut short must not end in "!OK", or the client would take it for complete.
    EXPECT_TRUE(got.empty() || got.back() != "!OK");
    // Its next list is served in full.
    std::vector<std::string> again = deaf.request_until("%list", "!OK");
    // 300 + 11 + 1 datagrams: being dropped once does not count against the client later.
    EXPECT_EQ(again.size(), 300u + 11 + 1);
}

// The phone's own definition and default files, with the hardware
// information of a device: what the programs read, as they read it.
TEST(SupdShippedStore, ProgramsGetTheVariablesTheyRead)
{
    harness::Root root(true);
    {
        // The scope makes this process leave the root again before supd is started; the hardware
        // information must be on the device by then.
        harness::InRoot in_root(root);
        std::string hw = "MAC0=00:11:22:aa:bb:cc\n";
        ASSERT_EQ(write_hwinfo(hw.data(), static_cast<int>(hw.size())), static_cast<int>(hw.size()));
    }
    harness::Process supd = root.start({"supd"});
    ASSERT_TRUE(root.wait_for(server_path));
    harness::DatagramClient client(root, server_path);
    ASSERT_TRUE(harness::eventually([&] { return client.request("?TZ", 100ms) != "<none>"; }));
    // The address is stored with lower-case letters and read with capitals: aa:bb:cc becomes
    // AA-BB-CC.
    const Exchange table[] = {
        // voipd's MAC header; the hardware information locks the address.
        {"?MAC0%-", ">00-11-22-AA-BB-CC"},
        {"MAC0=00:00:00:00:00:01", "!ERR ACCESS"},
        // voipd takes an empty payload type as 96 and an empty call-wait
        // setting as none: the defaults are voipd's own.
        {"?DTMF_PAYLOAD_TYPE", ">101"},
        {"?SIP_CONTACT0_CALL_WAIT", ">1"},
        {"?SIP_CONTACT19_CALL_WAIT", ">1"},
        {"?WD_TIMER", ">1000"},
        {"?SIP_GROUP_NUM", ">1"},
    };
    expect_replies(client, table);
}

// The phone as shipped: a service that supd stops with SIGTERM takes its
// store client socket with it.
TEST(SupdShippedStore, AStoppedServiceLeavesNoClientSocket)
{
    harness::Root root(true);
    // Entered before supd starts, so that supd and the services it launches inherit the namespace.
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "network namespaces are not available";
    harness::Process supd = root.start({"supd"});
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    // Lists the client sockets by their name prefix; rfind with position 0 tests just the
    // beginning of the name.
    auto client_sockets = [&] {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(root.at("/tmp")))
            if (entry.path().filename().string().rfind(".syscfg-client.", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    };
    ASSERT_TRUE(harness::svcctl(root, "start voipd\n"));
    // Waits for the socket to appear before the stop; otherwise the final check could pass because
    // voipd had not opened one yet.
    ASSERT_TRUE(harness::eventually([&] { return !client_sockets().empty(); }, 10s));
    ASSERT_TRUE(harness::svcctl(root, "stop voipd\n"));
    EXPECT_TRUE(harness::eventually([&] { return client_sockets().empty(); }, 10s))
        << client_sockets().front() << "\n" << root.read_file("/tmp/log/supd.test.log");
}

TEST_F(SupdStore, ComputedNamesReadTheSystemUnderTheRoot)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "network namespaces are not available";
    // A veth pair: d0 with an address, its peer d1 without.
    ASSERT_TRUE(harness::sh("ip link add d0 type veth peer name d1 && "
                            "ip addr add 10.9.8.7/24 broadcast 10.9.8.255 dev d0 && ip link set d0 up"));
    root.write_file("/proc/net/route", data("route"));
    root.write_file("/etc/resolv.conf", data("resolv.conf"));
    start();
    harness::DatagramClient client(root, server_path);
    // Without VERSION and PATCH files the version is 00.00. The last name has 16 characters, one
    // more than Linux allows for an interface, and must be answered like an unknown one.
    const Exchange table[] = {
        {"?@default_route", ">192.168.1.254"},
        {"?@version", ">00.00"},
        {"?@dns", ">10.0.0.53"},
        {"?@dns1", ">10.0.0.53"},
        {"?@dns2", ">10.0.0.54"},
        {"?@dns3", "!ERR NOENT"},
        {"?@d0_ip", ">10.9.8.7"},
        {"?@d0_netmask", ">255.255.255.0"},
        {"?@d0_broadcast", ">10.9.8.255"},
        {"?@lo_ip", ">127.0.0.1"},
        {"?@d1_ip", "!ERR NOENT"},
        {"?@nosuchif_ip", "!ERR NOENT"},
        {"?@abcdefghijklmnop_ip", "!ERR NOENT"},
    };
    expect_replies(client, table);
    std::string t = client.request("?@time");
    struct tm tm {};
    // The reply is '>' and 19 characters of date and time. The size is checked first, and strptime
    // must then stop exactly at the end of the text.
    const char *end = t.size() == 20 ? strptime(t.c_str() + 1, "%Y-%m-%d %H:%M:%S", &tm) : nullptr;
    ASSERT_TRUE(end && *end == '\0') << t;
    time_t now = time(nullptr);
    // A tolerance of five seconds allows for the time between the reply and this comparison.
    EXPECT_LT(std::abs(difftime(mktime(&tm), now)), 5.0) << t;
    std::remove(root.at("/proc/net/route").c_str());
    // The same supd is still running, so the route is read for each request and not remembered
    // from the start.
    EXPECT_EQ(client.request("?@default_route"), "!ERR NOENT");
}

} // namespace

namespace {

TEST_F(SupdStore, ConfigurationClientFunctionsAgainstTheStore)
{
    start();
    // Lets the client functions called in this process find the supd of this root.
    harness::InRoot in_root(root);
    const char *mac = getsyscfg("MAC0%-");
    ASSERT_NE(mac, nullptr);
    EXPECT_STREQ(mac, "00-11-22-33-44-55");
    const char *tz = getsyscfg("TZ");
    ASSERT_NE(tz, nullptr);
    // An existing variable without a value gives an empty string; an unknown name gives a null
    // pointer.
    EXPECT_STREQ(tz, "");
    EXPECT_EQ(getsyscfg("NOSUCH"), nullptr);
    EXPECT_LT(setsyscfg("MODEL", "other"), 0);
    EXPECT_LT(setsyscfg("PORT", "many"), 0);
    // The store trims blanks around an unquoted value, so this value survives only if the client
    // function quotes it.
    EXPECT_GE(setsyscfg("NAME", " padded "), 0);
    EXPECT_STREQ(getsyscfg("NAME"), " padded ");
    EXPECT_EQ(syscfg_apply(), 0);
    EXPECT_EQ(syscfg_save(), 0);
    // Comes after the save on purpose: the reload takes the values from the registry, and the next
    // check shows that NAME was stored there.
    EXPECT_EQ(syscfg_reload(), 0);
    EXPECT_STREQ(getsyscfg("NAME"), " padded ");
    EXPECT_EQ(syscfg_reset(), 0);
    EXPECT_STREQ(getsyscfg("NAME"), "phone");
}

// supd's own services write with setsyscfg2 and never read the replies;
// neither that nor any other client that does not read stalls the store.
TEST_F(SupdStore, ClientsThatDoNotReadTheirRepliesStallNothing)
{
    start();
    harness::InRoot in_root(root);
    harness::DatagramClient deaf(root, server_path), other(root, server_path);
    // Two clients leave their replies unread, 2000 each, far more than a socket queues.
    for (int i = 0; i < 2000; ++i) {
        // Sends that find the store's queue full wait for it to catch up.
        std::string port = std::to_string(i);
        ASSERT_TRUE(harness::eventually([&] { return setsyscfg2("PORT", port.c_str(), 16) == 0; }, 1000ms)) << i;
        ASSERT_TRUE(harness::eventually([&] { return deaf.send("NAME=n" + port); }, 1000ms)) << i;
        if (i % 250 == 0) {
            // Datagrams to one socket are handled in the order they arrive, so this answer also
            // shows that the sets sent before it have been carried out.
            ASSERT_EQ(other.request("?NAME", 1000ms), ">n" + port) << i;
        }
    }
    EXPECT_EQ(other.request("?PORT"), ">1999");
    // The dropped replies have to be visible in the log, with the path of the client that did not
    // read.
    EXPECT_NE(log().find("reply to " + deaf.path() + " dropped: client not reading"), std::string::npos);
}

} // namespace

namespace {

// The save text has a slot of 30720 bytes: sets that would make it larger
// are refused, so every value answered "!OK" survives a save and a restart.
TEST_F(SupdStore, ValuesFillTheSaveSlotToTheByteAndNoFurther)
{
    // Adds V10 to V49. Two digits throughout keep the fixed part of a save line at the same length
    // for each of them.
    std::string def = data("server.def");
    for (int i = 0; i < 40; ++i)
        def += "V" + std::to_string(10 + i) + " string\n";
    root.write_file("/etc/syscfg.def", def);
    start();
    harness::DatagramClient client(root, server_path);
    // Saves the untouched values first, to measure how much of the slot they fill.
    ASSERT_EQ(client.request("%save"), "!OK");
    auto saved_length = [&] {
        // Enters the root just for the read; supd goes on running beside it.
        harness::InRoot in_root(root);
        std::string slot(30720, '\0');
        return read_registry("syscfg", slot.data(), int(slot.size()));
    };
    int base = saved_length();
    ASSERT_GT(base, 0);
    // Save lines "Vnn=\"value\"\n" of 7 bytes and the value; a request
    // carries at most 1020 bytes of value.
    std::vector<std::pair<std::string, std::string>> answered;
    size_t room = 30720 - size_t(base);
    for (int i = 10; room > 0; ++i) {
        // Fills the room exactly. A full line takes 1020 + 7 = 1027 bytes, and the last one gets
        // what is left. With room for 2500 bytes the values would be 1020, 1020 and 439 bytes
        // long: 2500 - 1027 - 1027 - 446 = 0. About 30 lines fill the slot, so V49 stays unused
        // for the check below.
        size_t len = room > 1027 ? 1020 : room - 7;
        std::string name = "V" + std::to_string(i);
        std::string value(len, char('a' + i % 26));
        ASSERT_EQ(client.request(name + "=" + value), "!OK") << name;
        answered.emplace_back(name, value);
        room -= 7 + len;
    }
    // Sent with the slot full: both sets that add bytes are refused, even by a single byte, while
    // writing a value again adds none and passes.
    const Exchange table[] = {
        {"V49=x", "!ERR INVAL"},                                          // one more line
        {"NAME=phones", "!ERR INVAL"},                                    // one byte longer
        {answered[0].first + "=" + answered[0].second, "!OK"},            // the same again
        {"%save", "!OK"},
    };
    expect_replies(client, table);
    // The save itself must succeed at the limit, with the text ending on the last byte of the
    // slot.
    EXPECT_EQ(saved_length(), 30720);
    restart();
    harness::DatagramClient after(root, server_path);
    for (const auto &[name, value] : answered)
        EXPECT_EQ(after.request("?" + name), ">" + value) << name;
    // The two refused sets have left no trace: V49 is still empty and NAME keeps its default.
    EXPECT_EQ(after.request("?V49"), ">");
    EXPECT_EQ(after.request("?NAME"), ">phone");
}

} // namespace
