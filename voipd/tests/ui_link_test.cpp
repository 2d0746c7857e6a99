// A line's UI link end to end: voipd registering at Kamailio (digest, in
// this test's network namespace) and telling its front end, in each
// dialect, what became of the registration; the UDP link; the console.
#include "front_end_peer.h"
#include "harness.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAccount = {"-s", "127.0.0.1:5070", "-u", "1001", "-l",
                                           "1001", "-p", "secret", "-e", "60"};

class UiLink : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        vgw.emplace(root.at("/tmp/vgw0"));
    }
    // A REGISTER that goes unanswered gives up within 2 s.
    void store(std::vector<harness::StoreVar> extra = {})
    {
        std::vector<harness::StoreVar> vars = {{"RETRANSMIT_T1", "200"}, {"NON_INVITE_TS_EXP", "2"}};
        vars.insert(vars.end(), extra.begin(), extra.end());
        store_stub.emplace(root, vars);
    }
    harness::Process registrar()
    {
        harness::Process p = harness::start_kamailio(root, harness::source_path("voipd/tests/data/kamailio_registrar.cfg"));
        // Kamailio starts its processes first: on a loaded machine that
        // takes a while.
        EXPECT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 30000ms)) << "kamailio did not bind";
        return p;
    }
    // voipd with the account and, when given, a dialect option.
    harness::Process voipd(std::vector<std::string> args, const std::string &dialect = "")
    {
        if (!dialect.empty())
            args.insert(args.begin(), dialect);
        args.insert(args.begin(), "voipd");
        return root.start(args, {"PHONE_CLOCK_SCALE=20"});
    }
    std::string registrar_log() const { return root.read_file("/tmp/log/kamailio.test.log"); }
    void command(UnixPeer &peer, const std::string &text) { peer.send_to(root.at("/tmp/.phonectl_cli0"), text); }
    // Sends `text` again while voipd's receive queue is full.
    bool command_taken(UnixPeer &peer, const std::string &text)
    {
        return harness::eventually([&] { return peer.send_to(root.at("/tmp/.phonectl_cli0"), text); }, 5000ms);
    }

    harness::Root root;
    std::optional<harness::StoreStub> store_stub;
    std::optional<UnixPeer> vgw;
};

// The texts with repeats in a row taken as one: each registration
// refresh tells the front end again.
std::vector<std::string> changes(const std::vector<std::string> &texts)
{
    std::vector<std::string> out;
    for (const std::string &t : texts)
        if (out.empty() || out.back() != t)
            out.push_back(t);
    return out;
}

// `text` has come after the `n`th `mark`.
bool came_after(UnixPeer &peer, const std::string &mark, int n, const std::string &text)
{
    const std::vector<std::string> &all = peer.texts();
    int marks = 0;
    for (const std::string &t : all) {
        if (marks >= n && t == text)
            return true;
        marks += t == mark;
    }
    return false;
}

std::string state_message(const std::string &state)
{
    return "STATE CCP/1.0\nphone-state: " + state + "\n\n\n";
}

const std::string kLoginInfo = "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n";

TEST_F(UiLink, CcpFrontEndGetsStatesAndRegistrationInfo)
{
    store();
    UnixPeer ui(root.at("/tmp/.phonectl0"));
    harness::Process kamailio = registrar();
    harness::Process phone = voipd(kAccount, "--newui");
    ASSERT_TRUE(harness::eventually([&] { return ui.got(kLoginInfo) && ui.got(state_message("IDLE")); }, 10000ms));
    EXPECT_EQ(ui.raw().front(), "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n") << "the greeting has no NUL";
    for (size_t i = 1; i < ui.raw().size(); i++)
        EXPECT_EQ(ui.raw()[i].back(), '\0') << "text " << i << " carries its NUL";

    kamailio.stop();
    EXPECT_TRUE(harness::eventually([&] { return ui.got(state_message("IDLE-ERROR")); }, 15000ms))
        << "the refresh went unanswered";
    kamailio = registrar();
    ASSERT_TRUE(harness::eventually([&] { return came_after(ui, state_message("IDLE-ERROR"), 1, kLoginInfo); },
                                    15000ms));
    ASSERT_TRUE(harness::eventually(
        [&] { return came_after(ui, state_message("IDLE-ERROR"), 1, state_message("IDLE")); }, 5000ms));
    command(ui, ":logout\n");
    EXPECT_TRUE(harness::eventually([&] { return ui.got(state_message("LOGOUT")); }, 5000ms));
    EXPECT_TRUE(harness::eventually(
        [&] { return registrar_log().find("REGISTER sip:1001@127.0.0.1 expires 0") != std::string::npos; }, 5000ms))
        << registrar_log();
}

TEST_F(UiLink, DefaultFrontEndGetsRegistrationTexts)
{
    store();
    UnixPeer ui(root.at("/tmp/.phonectl0"));
    harness::Process kamailio = registrar();
    harness::Process phone = voipd(kAccount);
    ASSERT_TRUE(harness::eventually([&] { return ui.got("SVRD0"); }, 10000ms));
    EXPECT_EQ(ui.raw().front(), "RSIP") << "the greeting is 4 bytes";
    kamailio.stop();
    ASSERT_TRUE(harness::eventually([&] { return ui.got("RSIP", 2); }, 15000ms));
    kamailio = registrar();
    ASSERT_TRUE(harness::eventually([&] { return came_after(ui, "RSIP", 2, "SVRD0"); }, 15000ms));
    command(ui, ":logout\n");
    ASSERT_TRUE(harness::eventually([&] { return ui.got("logout"); }, 5000ms));
    command(ui, ":login\n");
    ASSERT_TRUE(harness::eventually([&] { return came_after(ui, "login", 1, "SVRD0"); }, 10000ms));
    std::vector<std::string> seen = changes(ui.texts());
    seen.resize(6);
    EXPECT_EQ(seen, (std::vector<std::string>{"RSIP", "SVRD0", "RSIP", "SVRD0", "logout", "login"}));
    TextForms forms;
    for (const std::string &t : ui.texts())
        EXPECT_NE(forms.section_of(t), "") << t;
    EXPECT_EQ(registrar_log().find("ERROR"), std::string::npos) << registrar_log();
}

TEST_F(UiLink, OldFrontEndGetsNoGreetingThenLoginAndFail)
{
    store();
    UnixPeer ui(root.at("/tmp/.phonectl0"));
    harness::Process kamailio = registrar();
    harness::Process phone = voipd(kAccount, "--oldui");
    ASSERT_TRUE(harness::eventually([&] { return ui.got("LOGIN"); }, 10000ms));
    kamailio.stop();
    ASSERT_TRUE(harness::eventually([&] { return ui.got("FAIL"); }, 15000ms));
    EXPECT_EQ(changes(ui.texts()), (std::vector<std::string>{"LOGIN", "FAIL"}));
}

TEST_F(UiLink, UdpLinkHearsOnlyItsFrontEnd)
{
    store({{"SIP_GROUP_NUM", "1"},
           {"SIP_LINE0_UI", "127.0.0.1:5005"},
           {"SIP_CONTACT0_GROUP", "0"},
           {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
           {"SIP_CONTACT0_LOGIN", "1001"},
           {"SIP_CONTACT0_PASSWD", "secret"},
           {"SIP_CONTACT0_SERVER", "127.0.0.1:5070"}});
    UnixPeer ui(5005), stranger(5006);
    ASSERT_TRUE(ui.ok() && stranger.ok());
    harness::Process kamailio = registrar();
    harness::Process phone = voipd({"--syscfg", "--newui"});
    ASSERT_TRUE(harness::eventually([&] { return ui.got(state_message("IDLE")); }, 10000ms));
    EXPECT_EQ(ui.raw().front(), "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n");
    int link = ui.last_port();
    ASSERT_GT(link, 0);
    // Loopback queues a datagram at once: the stranger's comes first, if
    // at all, and the front end's shows when both have been read.
    stranger.send_to(link, ":logout\n");
    ui.send_to(link, "HWF\n");
    ASSERT_TRUE(harness::eventually([&] { return ui.got(state_message("UNKNOWN")); }, 5000ms));
    EXPECT_FALSE(ui.got(state_message("LOGOUT"))) << "a stranger logged the line out";
    ui.send_to(link, "HWOK\n");
    ui.send_to(link, ":logout\n");
    EXPECT_TRUE(harness::eventually([&] { return ui.got(state_message("LOGOUT")); }, 5000ms));
}

TEST_F(UiLink, ConsoleWritesTextsAndStopsReadingAtTheEndOfInput)
{
    store();
    std::string input = root.at("/tmp/console.in");
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    harness::Process kamailio = registrar();
    std::string args = " --ui ''";
    for (const std::string &a : kAccount)
        args += " " + a;
    harness::Process phone = root.start(
        {"/bin/sh", "-c", "exec " + harness::program("voipd") + " --no-ui --vgw /tmp/vgw0" + args + " < " + input},
        {"PHONE_CLOCK_SCALE=20"}, "voipd");
    int writer = open(input.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    auto out = [&] { return root.read_file("/tmp/log/voipd.test.log"); };
    ASSERT_TRUE(harness::eventually([&] { return out().find("\033[1;36mSVRD0\n\033[m") != std::string::npos; },
                                    10000ms))
        << out();
    ASSERT_EQ(write(writer, ":logout\n", 8), 8);
    EXPECT_TRUE(harness::eventually([&] { return out().find("\033[1;36mlogout\n\033[m") != std::string::npos; },
                                    5000ms))
        << out();
    long before = harness::cpu_ms(phone.pid());
    close(writer);
    std::this_thread::sleep_for(2000ms);
    // A loop spinning on the closed input burns most of the 2 s; the line's
    // own work (retrying its absent vgw every scaled second, under the
    // sanitizers on a loaded machine) stays far below 200 ms.
    EXPECT_LT(harness::cpu_ms(phone.pid()) - before, 200) << "the loop keeps reading a closed input";
    EXPECT_TRUE(phone.running());
    std::string log = out();
    size_t first = log.find("end of input");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("end of input", first + 1), std::string::npos) << "logged once";
}

TEST_F(UiLink, FrontEndThatStopsReadingCostsNoCpuAndCatchesUp)
{
    store();
    UnixPeer ui(root.at("/tmp/.phonectl0"));
    harness::Process phone = voipd(kAccount);
    ASSERT_TRUE(harness::eventually([&] { return ui.got("RSIP"); }, 10000ms));
    size_t greeted = ui.texts().size();
    // The front end stops reading while its keys make voipd answer: far
    // more texts than its receive queue holds.
    const int presses = 120;
    for (int i = 0; i < presses; i++)
        ASSERT_TRUE(command_taken(ui, "hd\n") && command_taken(ui, "hu\n")) << "press " << i;
    std::this_thread::sleep_for(200ms);
    long before = harness::cpu_ms(phone.pid());
    std::this_thread::sleep_for(2000ms);
    // Waiting for the front end is sleeping; a loop that polls its full
    // queue for writing burns the whole 2 s.
    EXPECT_LT(harness::cpu_ms(phone.pid()) - before, 200) << "voipd spins on a front end that does not read";
    EXPECT_TRUE(phone.running());

    // Reading again, the front end gets what its receive queue held, then
    // the newest texts voipd kept, in order, down to the last press's.
    size_t seen = 0;
    for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < 500ms;) {
        std::this_thread::sleep_for(10ms);
        if (ui.texts().size() != seen)
            quiet = std::chrono::steady_clock::now();
        seen = ui.texts().size();
    }
    std::vector<std::string> got(ui.texts().begin() + long(greeted), ui.texts().end());
    // Each press (hd and hu on a line without registration) gives six texts.
    const size_t per_press = 6, kept = 256;
    size_t kernel_queue = 10;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> kernel_queue;
    kernel_queue++;  // one datagram past the queue's length still goes in
    ASSERT_GE(got.size(), kept);
    EXPECT_LE(got.size(), kernel_queue + kept) << "voipd keeps every text for a front end that does not read";
    EXPECT_EQ(std::vector<std::string>(got.end() - per_press, got.end()),
              std::vector<std::string>(got.begin(), got.begin() + per_press))
        << "the last press's texts came whole";
}

} // namespace
