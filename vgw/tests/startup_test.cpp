// vgw's start-up: devices, listen addresses, transport words, channel
// count and option sources; the program's exit status and messages.
#include "control_client.h"
#include "dsp_fixture.h"
#include "harness.h"
#include "media_gw.h"
#include "store_stub.h"
#include "vgw_options.h"
#include "vpdsp.h"

#include "options.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using vgwtest::control_client;

namespace {

// One run of the program. A failing case is judged by its exit status and log alone; the three
// address lists count only for a case that keeps running, and their defaults let a row stop early.
struct start_case {
    const char *name;
    std::vector<std::string> nodes;  // devsim's
    std::vector<std::string> args;
    bool fails;                      // exit status 255
    std::vector<std::string> messages;
    std::vector<std::string> unix_paths = {};  // listening when it runs
    std::vector<int> tcp_ports = {};
    std::vector<std::string> not_listening = {};
};

// Two DSP nodes make two gateways, numbered 0 and 1, which is why the cases expect addresses in
// pairs.
const std::vector<std::string> two_dsps{"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1"};

// Connecting alone proves little, as the kernel accepts connections on a listening socket by
// itself. A reply of 2 to request 1 shows that the gateway reads and answers.
bool answers_getinfo(control_client &c)
{
    c.send_message({1});
    vgwtest::bytes reply = c.receive();
    return !reply.empty() && reply[0] == 2;
}

// Runs one case in a directory tree of its own, so sockets and log lines of earlier cases cannot
// satisfy it. A failed ASSERT returns from here only, and the caller's loop goes on with the next
// case.
void run_case(const start_case &c)
{
    SCOPED_TRACE(c.name);
    harness::Root root;
    // Writing a file is what creates the directory /tmp/gw that the --vgwdir case listens in.
    root.write_file("/tmp/gw/.keep", "");
    harness::Devsim devsim(root, c.nodes);
    ASSERT_TRUE(devsim.ready());
    std::vector<std::string> argv{"vgw"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    harness::Process vgw = root.start(argv);
    if (c.fails) {
        // Bounded to ten seconds, so a program that wrongly keeps running fails the case instead
        // of hanging it.
        int status = vgw.wait(std::chrono::milliseconds(10000));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 255);
    } else {
        for (const std::string &p : c.unix_paths) {
            ASSERT_TRUE(root.wait_for(p)) << p;
            control_client client(root.at(p));
            EXPECT_TRUE(answers_getinfo(client)) << p;
        }
        for (int port : c.tcp_ports) {
            // TCP has no socket file to wait for, so a connection is tried until one succeeds. The
            // trial clients are temporary; a separate one asks for the information.
            bool up = harness::eventually([&] { return control_client("", port).connected(); });
            ASSERT_TRUE(up) << port;
            control_client client("", port);
            EXPECT_TRUE(answers_getinfo(client)) << port;
        }
        // Checked after the expected addresses have answered, so a refused connection is not
        // merely a gateway that was not up yet.
        for (const std::string &p : c.not_listening)
            EXPECT_FALSE(control_client(root.at(p)).connected()) << p;
        EXPECT_TRUE(vgw.running());
        vgw.stop();
    }
    // Read once the program has exited or been stopped, in either branch.
    std::string log = root.read_file("/tmp/log/vgw.test.log");
    for (const std::string &m : c.messages)
        EXPECT_NE(log.find(m), std::string::npos) << m << " in:\n" << log;
}

} // namespace

TEST(VgwStartUp, DevicesAndUnixAddresses)
{
    // An address pattern may hold one %d, replaced by the gateway number, and no other percent
    // sign: "unix:/tmp/c%d.sock" gives c0.sock and c1.sock. Without %d both gateways would share
    // one address, so only gateway 0 is served. An unknown transport word falls back to type 0,
    // while relay is a known word that cannot be set up here and ends the start.
    const start_case cases[] = {
        {"no DSP node, audio unset", {"/dev/kbd"}, {}, true, {"cannot initialize audio device!\n"}},
        {"no DSP node, audio vpdsp", {"/dev/kbd"}, {"--audio=vpdsp"}, true, {"cannot initial devices!\n"}},
        {"two devices",
         two_dsps,
         {},
         false,
         {"using audio device: vpdsp\n", "vpdsp_dev: /dev/vpdsp1 init OK!\n"},
         {"/tmp/vgw0", "/tmp/vgw1"},
         {},
         {"/tmp/vgw2"}},
        {"a directory", two_dsps, {"--vgwdir=/tmp/gw"}, false, {}, {"/tmp/gw/vgw0", "/tmp/gw/vgw1"}},
        {"unix: and %d", two_dsps, {"-l", "unix:/tmp/c%d.sock"}, false, {}, {"/tmp/c0.sock", "/tmp/c1.sock"}},
        {"no %d serves gateway 0 only",
         two_dsps,
         {"--vgwaddr=/tmp/only"},
         false,
         {"only vgw#0 is served"},
         {"/tmp/only"}},
        {"a %s in the pattern", two_dsps, {"--vgwaddr=/tmp/v%s%d"}, true, {"invalid listen address", "cannot create vgw#0\n"}},
        {"two %d", two_dsps, {"--vgwaddr=/tmp/v%d%d"}, true, {"cannot create vgw#0\n"}},
        {"a % in the directory", two_dsps, {"--vgwdir=/tmp/%x"}, true, {"cannot create vgw#0\n"}},
        {"fax devices", two_dsps, {"--enable-fax"}, false, {"using data device: vpdsp_t38fax\n"}, {"/tmp/vgw1"}},
        {"relay transport", two_dsps, {"--transport=relay"}, true, {"cannot initialize relay sockets!\n"}},
        {"another transport word",
         two_dsps,
         {"-t", "bogus"},
         false,
         {"invalid transport type: \"bogus\"\n", "unsing default transport type: 0\n"},
         {"/tmp/vgw0"}},
        {"poll interval", two_dsps, {"--poll-inval=20"}, false, {"set poll interval: 20\n"}, {"/tmp/vgw0"}},
        {"a refused command line", two_dsps, {"--channels=many"}, true, {}},
    };
    for (const start_case &c : cases)
        run_case(c);
}

TEST(VgwStartUp, TcpAddresses)
{
    // In a namespace of its own the test can use fixed ports, whatever the host has in use. The
    // started programs inherit it.
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    const start_case cases[] = {
        {"a port pattern", two_dsps, {"--vgwaddr=tcp:127.0.0.1:242%d"}, false, {}, {}, {2420, 2421}},
        {"the default port", two_dsps, {"--vgwaddr=127.0.0.1"}, false, {"only vgw#0 is served"}, {}, {2427}},
        {"port 0 for gateway 0", two_dsps, {"--vgwaddr=tcp:127.0.0.1:%d"}, true, {"cannot create vgw#0\n"}},
        {"a port above 65535", two_dsps, {"--vgwaddr=tcp:127.0.0.1:7000%d"}, true, {"cannot create vgw#0\n"}},
        {"a number above 255", two_dsps, {"--vgwaddr=127.0.0.256:1%d"}, true, {"cannot create vgw#0\n"}},
        {"three numbers", two_dsps, {"--vgwaddr=127.0.0:1%d"}, true, {"cannot create vgw#0\n"}},
        {"a letter after the fourth", two_dsps, {"--vgwaddr=127.0.0.1x"}, true, {"cannot create vgw#0\n"}},
        {"an address not on this host", two_dsps, {"--vgwaddr=tcp:10.9.8.7:5%d"}, true, {"cannot create vgw#0\n"}},
    };
    for (const start_case &c : cases)
        run_case(c);
}

// Calls the set-up code inside the test process instead of starting the program, so that its
// globals can be read. For the same reason those globals must be put back between runs.
class VgwSetupTest : public ::testing::Test {
protected:
    harness::Root root;
    // Built from root, which therefore has to be declared first.
    harness::InRoot in_root{root};
    harness::Devsim devsim{root, two_dsps};

    void TearDown() override { clear(); }
    // Gateways are released before the driver beneath them is reset. The report interval is
    // restored by hand because an option of 0 leaves the global as it is: after a run with 20, a
    // later one would otherwise still see 20.
    void clear()
    {
        media_gw_release_all();
        vpdsp_driver_reset();
        rtp_report_interval = 15;
    }
    int setup(const std::vector<std::string> &args)
    {
        // One test calls setup() many times, so each call first drops the gateways of the call
        // before.
        clear();
        vgwtest::set_options(args);
        return media_gw_setup();
    }
};

TEST_F(VgwSetupTest, TransportWordsChannelsAndInfoPaths)
{
    ASSERT_TRUE(devsim.ready());
    // Start-up fails for a transport kind that the media path cannot make
    // (relay, STUN and unknown types; port forwarding without a gateway).
    struct {
        // Words match in any letter case, and a number may have a C prefix: 0x2 is 2 and 010 is
        // octal for 8. An unknown word such as sctp gives type 0. Zero for the channel count or
        // the report interval keeps the default, 4 or 15.
        std::vector<std::string> args;
        int transport, channels, interval;
        int result = 0;  // the transport's pool cannot be built without its server
    } cases[] = {
        {{}, 0, 4, 15},
        {{"--transport=NoRmAl"}, 0, 4, 15},
        {{"--transport=portfwd", "--portfwd-gwaddr=192.0.2.1"}, 1, 4, 15},
        {{"--transport=STUN"}, 3, 4, 15, -1},
        {{"--transport=7"}, 7, 4, 15, -1},
        {{"--transport=0x2"}, 2, 4, 15, -1},
        {{"--transport=010"}, 8, 4, 15, -1},
        {{"--transport=sctp"}, 0, 4, 15},
        {{"--channels=0"}, 0, 4, 15},
        {{"-n", "3"}, 0, 3, 15},
        {{"--rtp-report-interval=0"}, 0, 4, 15},
        {{"--rtp-report-interval=20"}, 0, 4, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
        ASSERT_EQ(setup(c.args), c.result);
        // Checked for failing rows too: the word has been turned into its type by then, even
        // though no transport of that type could be set up.
        EXPECT_EQ(vgw_transport_type, c.transport);
        // After a failed start there are no gateways to compare.
        if (c.result < 0)
            continue;
        EXPECT_EQ(vgw_channel_count, c.channels);
        EXPECT_EQ(rtp_report_interval, c.interval);
        ASSERT_EQ(media_gw_list().size(), 2u);
        for (int i = 0; i < 2; i++) {
            const media_gw *gw = media_gw_list()[size_t(i)];
            // Each gateway also has an information socket, numbered like the gateway and placed
            // inside the test's root.
            EXPECT_EQ(std::string(gw->info_addr.sun_path), root.at("/tmp/vgwinfo" + std::to_string(i)));
            EXPECT_GE(gw->info_fd, 0);
            EXPECT_STREQ(media_gw_getinfo(gw)->name, "simple vgw");
        }
    }
}

TEST_F(VgwSetupTest, ListenAddressPatterns)
{
    // A pattern without %d is valid and gives the same address for any index; the indexed flag
    // tells the caller so. Every other percent sequence is refused, even "%%", and so is a second
    // %d.
    struct {
        const char *pattern;
        int index;
        bool ok;
        const char *address;
        bool indexed;
    } cases[] = {
        {"/tmp/vgw%d", 1, true, "/tmp/vgw1", true},
        {"tcp:127.0.0.1:242%d", 1, true, "tcp:127.0.0.1:2421", true},
        {"/tmp/only", 1, true, "/tmp/only", false},
        {"/tmp/%n%d", 0, false, "", true},
        {"/tmp/%d%%", 0, false, "", true},
        {"/tmp/%d/%d", 0, false, "", true},
        {"/tmp/%", 0, false, "", false},
    };
    for (const auto &c : cases) {
        std::string address, error;
        bool indexed;
        EXPECT_EQ(media_gw_listen_address(c.pattern, c.index, address, indexed, error), c.ok) << c.pattern;
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(indexed, c.indexed) << c.pattern;
        } else {
            // A refused pattern must come with a text for the log.
            EXPECT_FALSE(error.empty());
        }
    }
    std::string address, error;
    bool indexed;
    // The text has 265 characters and no percent sign, so only its length can be wrong: a Unix
    // socket path on Linux has room for 108 bytes.
    EXPECT_FALSE(media_gw_listen_address("/tmp/" + std::string(260, 'x'), 0, address, indexed, error));
}

TEST_F(VgwSetupTest, OptionSourcesInOrder)
{
    // Each value names the source it comes from, so a wrong winner can be told from the failure
    // text. The store has its own names for some options: AUDIO_DEVICE stands for audio and
    // VPDSP_VAD for vad.
    harness::StoreStub store(root, {{"VGWADDR", "/tmp/store%d"},
                                    {"VGWDIR", "/tmp/store"},
                                    {"TRANSPORT", "stun"},
                                    {"AUDIO_DEVICE", "none"},
                                    {"VPDSP_VAD", "1"}});
    // String values keep the blanks after "=": the lines have none.
    root.write_file("/home/t/.vgwrc", "vgwaddr=/tmp/rc%d\naudio=rc\n");
    root.write_file("/etc/vgw.conf", "vgwaddr=/tmp/conf%d\nvgwdir=/tmp/conf\naudio=conf\n");
    const char *old_home = getenv("HOME");
    // A copy, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", "/home/t", 1);
    app_opt_clear();
    // argv needs writable characters, which string literals do not offer; the two strings must
    // outlive the call.
    std::string a0 = "vgw", a1 = "--audio=vpdsp";
    char *argv[] = {a0.data(), a1.data()};
    EXPECT_EQ(app_load_options(2, argv, vgw_options, "vgw"), 0);
    // HOME is restored before the checks below, since a failed ASSERT would leave the test and
    // skip it.
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    // Each step down drops the strongest source left: audio is set in all four, vgwaddr in both
    // files and the store, vgwdir in the system's file and the store, and the last two in the
    // store alone.
    struct {
        const char *option, *value;
    } want[] = {
        {"audio", "vpdsp"},          // command line
        {"vgwaddr", "/tmp/rc%d"},    // the user's file
        {"vgwdir", "/tmp/conf"},     // the system's file
        {"transport", "stun"},       // the store
        {"vad", "1"},                // the store
    };
    for (const auto &w : want) {
        const char *got = app_getopt(w.option);
        ASSERT_NE(got, nullptr) << w.option;
        EXPECT_STREQ(got, w.value) << w.option;
    }
}
