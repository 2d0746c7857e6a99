// The handset end to end: supd starts dispd, phonectl, vgw and voipd on
// devsim's devices; the start-up screen takes the keypad's Enter key, and
// voipd's registration at Kamailio (digest) takes the phone to its idle
// screen; phonectl ends the running voipd, which supd starts again; when
// dispd dies both come back and show their screens again; without the
// registrar the failed registration takes the phone back to START UP.
// A caller rings the phone through Kamailio: the incoming-call screen
// in the display server's fonts, the ring sound at the DSP until the
// caller gives up, then the idle screen again. The registered, ringing and
// failed-registration screens are compared with their golden pictures
// (golden_screen.h). On the segment display the service bars flash until
// the phone registers, then stay on.
#include "datagram_client.h"
#include "dispd_fixture.h"
#include "frame_check.h"
#include "golden_screen.h"
#include "handset_rig.h"
#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using golden::shown;

// Recognises the screen with all of `lines` drawn in black.
golden::Recognise drawn(const std::vector<dispd_test::placed> &lines)
{
    return [lines](const std::vector<uint8_t> &frame) {
        return std::all_of(lines.begin(), lines.end(), [&](const auto &p) { return text_drawn(frame, p, 0x000000); });
    };
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The service bars as each two-byte icon-bank write of devsim's display
// log leaves them: all four on (bank 2: 0x80 in byte 0, 0x07 in byte 1),
// all off, or part way.
enum class Bars { on, off, between };

std::vector<Bars> bar_states(const harness::Root &root)
{
    std::vector<Bars> states;
    std::istringstream log(root.read_file("/var/log/devsim/glcd.log"));
    std::string time, client, event, detail;
    while (log >> time >> client >> event) {
        std::getline(log, detail);
        if (event != "write" || detail.size() != 5)
            continue;
        int byte0 = std::stoi(detail.substr(1, 2), nullptr, 16), byte1 = std::stoi(detail.substr(3, 2), nullptr, 16);
        bool bar1 = byte0 & 0x80;
        states.push_back(bar1 && (byte1 & 7) == 7 ? Bars::on : !bar1 && (byte1 & 7) == 0 ? Bars::off : Bars::between);
    }
    return states;
}

// How often the bars went from all on to all off or back, from `from` on.
int flips(const std::vector<Bars> &states, size_t from)
{
    int n = 0;
    Bars last = Bars::between;
    for (size_t i = from; i < states.size(); i++) {
        if (states[i] == Bars::between || states[i] == last)
            continue;
        n += last != Bars::between;
        last = states[i];
    }
    return n;
}


TEST(PhonectlEndToEnd, WaitsRegistersAndComesBackWithTheDisplay)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    harness::Root root(true);
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    root.write_file("/etc/test-svc.conf", handset::services);
    // The ring sound of "rg1", as scripts/mkroot makes it.
    std::filesystem::create_directories(root.at("/usr/au"));
    ASSERT_TRUE(harness::sh("sox -n -r 8000 -c 1 -e a-law " + root.at("/usr/au/alarm2.au") +
                            " synth 0.4 sine 620 : synth 0.2 sine 0 vol 0"));
    // As scripts/mkroot makes it: the kernel's process table is the machine's.
    std::filesystem::create_symlink("/proc", root.at("/proc"));
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    harness::Process supd = root.start({"supd", "/etc/test-svc.conf"});
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    ASSERT_TRUE(harness::svcctl(root, "start dispd phonectl vgw voipd\n"));
    auto log = [&] { return root.read_file("/tmp/log/supd.test.log"); };
    harness::DatagramClient store(root, "/tmp/.syscfg-server");
    const std::string waiting = "<MWaiting for\n<MSystem Availability...";

    // No registrar yet: the waiting screen, and the start-up keys.
    ASSERT_TRUE(harness::eventually([&] { return log().find(waiting) != std::string::npos; }, 15000ms)) << log();
    ASSERT_TRUE(harness::eventually([&] {
        devsim.key(17);
        return store.request("?NETWORK_VISA", 500ms) == ">1";
    }, 10000ms));
    ASSERT_TRUE(harness::eventually([&] {
        devsim.key(145);
        return store.request("?NETWORK_VISA", 500ms) == ">0";
    }, 10000ms));
    // phonectl ended the voipd it found; supd starts it again.
    EXPECT_TRUE(harness::eventually([&] { return log().find("restart service: voipd") != std::string::npos; },
                                    15000ms))
        << log();

    // Callers come in over a veth pair: 10.9.0.1 is the proxy's side.
    ASSERT_TRUE(harness::sh("ip link add c0 type veth peer name c1 && ip addr add 10.9.0.1/24 dev c0 && "
                            "ip addr add 10.9.0.2/24 dev c1 && ip link set c0 up && ip link set c1 up"));
    auto registrar = [&] {
        return harness::start_kamailio(root, harness::source_path("voipd/tests/data/kamailio_proxy.cfg"));
    };
    harness::Process kamailio = registrar();
    ASSERT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms));
    ASSERT_TRUE(harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">REGISTERED"; }, 30000ms))
        << log();
    EXPECT_TRUE(harness::eventually([&] { return log().find("current pbx mode = 0") != std::string::npos; }))
        << log();

    // Alice (1234) calls, once voipd has its media gateway, and gives up
    // after two seconds of ringing.
    EXPECT_TRUE(harness::eventually([&] {
        std::string text = log();
        size_t linked = text.rfind("voipd: vgw: simple vgw");
        return linked != std::string::npos && linked > text.rfind("voipd: number:1001");
    }, 10000ms)) << log();
    EXPECT_TRUE(golden::shows(devsim, "registered", root.path()));
    long screens = devsim.count("glcd", "write");
    long frames = devsim.count("vpdsp0", "frame");
    harness::Process alice = root.start({"/usr/bin/sipp", "-sf", harness::source_path("tests/tests/data/alice_cancels.xml"),
                                         "10.9.0.1:5070", "-i", "10.9.0.2", "-p", "5090", "-s", "1001", "-m", "1",
                                         "-nostdin", "-trace_err", "-error_file", root.at("/tmp/alice.err")},
                                        {}, "alice");
    // One notice line: its window is 13 + 2 rows high, the page above it.
    const auto lines = dispd_test::layout(0, 15, 160, 110 - 15,
                                          {{"Alice", &large_font}, {"1234", &large_font}, {"Incoming Call", &middle_font}});
    EXPECT_TRUE(harness::eventually([&] {
        if (devsim.count("glcd", "write") == screens)
            return false;
        std::vector<uint8_t> frame = shown(devsim);
        return std::all_of(lines.begin(), lines.end(), [&](const auto &p) { return text_drawn(frame, p, 0x000000); });
    }, 15000ms)) << log();
    EXPECT_TRUE(golden::shows(devsim, "incoming_call", root.path(), golden::below_title, 1500ms, drawn(lines)));
    std::vector<uint8_t> ringing = shown(devsim);
    for (const auto &p : dispd_test::layout(0, 0, 160, 15, {{"Press SND to answer", &small_font}}))
        EXPECT_TRUE(text_drawn(ringing, p, 0xFFFFFF)) << "the notice";
    ASSERT_EQ(alice.wait(20000ms), 0) << root.read_file("/tmp/alice.err") << log();
    // The ring stops with the CANCEL, and the idle screen comes back.
    EXPECT_TRUE(harness::eventually([&] {
        long before = devsim.count("vpdsp0", "frame");
        usleep(200000);
        return devsim.count("vpdsp0", "frame") == before;
    }, 5000ms));
    EXPECT_TRUE(golden::shows(devsim, "registered", root.path(), golden::below_title, 5000ms));
    std::vector<long> times = devsim.times("vpdsp0", "frame");
    ASSERT_GT(long(times.size()) - frames, 200);
    times.erase(times.begin(), times.begin() + frames);
    double rate = double(times.size() - 8) * 1000.0 / double(times.back() - times.front());
    EXPECT_NEAR(rate, 200.0, 20.0) << times.size() << " frames";

    // dispd dies: phonectl ends with its connection, and both come back.
    int shown = count(log(), waiting);
    int registrations = count(log(), ": SVRD");
    ASSERT_EQ(devsim.command("reset glcd"), "ok");
    pid_t dispd = harness::find_program("dispd", root.path());
    ASSERT_GT(dispd, 0);
    ASSERT_EQ(kill(dispd, SIGKILL), 0);
    EXPECT_TRUE(harness::eventually([&] { return count(log(), waiting) > shown; }, 20000ms)) << log();
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") > 0; }, 10000ms));
    // Registered again through the new phonectl and voipd (which phonectl
    // ended once more): the registered screen is back.
    pid_t voipd = -1;
    EXPECT_TRUE(harness::eventually([&] {
        voipd = harness::find_program("voipd", root.path());
        return voipd > 0 && count(log(), ": SVRD") > registrations && store.request("?GK_REG", 500ms) == ">REGISTERED";
    }, 30000ms)) << log();
    EXPECT_TRUE(golden::shows(devsim, "registered", root.path()));

    // The registrar goes and voipd starts again: not registered, and ten
    // seconds later the failed registration sends the phone back to START
    // UP, which polls every second and takes the Enter key again.
    kamailio.stop();
    ASSERT_EQ(store.request("NETWORK_VISA=0", 500ms), "!OK");
    ASSERT_GT(voipd, 0);
    ASSERT_EQ(kill(voipd, SIGKILL), 0);
    EXPECT_TRUE(harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">UNREGISTERED"; }, 15000ms))
        << log();
    int polls = count(log(), "startup_update_time()");
    EXPECT_TRUE(harness::eventually([&] { return count(log(), "startup_update_time()") > polls + 1; }, 20000ms))
        << log();
    EXPECT_TRUE(harness::eventually([&] {
        devsim.key(17);
        return store.request("?NETWORK_VISA", 500ms) == ">1";
    }, 10000ms));
    const auto unable = dispd_test::layout(0, 15, 160, 110 - 15, {{"Unable", &large_font}, {"To Register", &large_font}});
    EXPECT_TRUE(golden::shows(devsim, "unable_to_register", root.path(), golden::below_title, 20000ms, drawn(unable)));

    // The segment display: phonectl starts again on it, its service bars
    // flash while the registrar is away and stay on once voipd registers.
    ASSERT_EQ(store.request("LCD=1", 500ms), "!OK");
    size_t seen = bar_states(root).size();
    pid_t phonectl = harness::find_program("phonectl", root.path());
    ASSERT_GT(phonectl, 0);
    ASSERT_EQ(kill(phonectl, SIGKILL), 0);
    EXPECT_TRUE(harness::eventually([&] { return flips(bar_states(root), seen) >= 3; }, 15000ms))
        << root.read_file("/var/log/devsim/glcd.log");
    kamailio = registrar();
    ASSERT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms));
    voipd = harness::find_program("voipd", root.path());
    ASSERT_GT(voipd, 0);
    ASSERT_EQ(kill(voipd, SIGKILL), 0);
    EXPECT_TRUE(harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">REGISTERED"; }, 30000ms))
        << log();
    EXPECT_TRUE(harness::eventually([&] {
        std::vector<Bars> states = bar_states(root);
        return !states.empty() && states.back() == Bars::on;
    })) << log();
    // Past two flash periods the bars are still on.
    size_t registered = bar_states(root).size();
    usleep(2500000);
    std::vector<Bars> after = bar_states(root);
    EXPECT_TRUE(std::find(after.begin() + long(registered), after.end(), Bars::off) == after.end());
    EXPECT_TRUE(!after.empty() && after.back() == Bars::on);
    EXPECT_TRUE(supd.running());
}

} // namespace
