// Calls on the handset end to end: supd runs vgw, voipd, dispd and
// phonectl on devsim's devices, voipd registers at Kamailio, and sipp
// calls through it as Bob (2002). While it rings the backlight (DSP line
// 0x8003) blinks every 2 s; the SND key answers (sipp gets its 200), the
// in-call screen shows the caller, the key 5 sounds its key tone, FCN 6
// mutes and unmutes the microphone; Bob's hold plays the hold music, his
// resume stops it, and his BYE gives the call-ended screen and then the
// idle screen again. A handset without the DSP control node rings through
// the codec's "/dev/audio" with the ring sound's bytes.
#include "datagram_client.h"
#include "dispd_fixture.h"
#include "frame_check.h"
#include "golden_screen.h"
#include "handset_rig.h"
#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using handset::below_title;
using golden::shown;


// The phone registered at Kamailio, with its media gateway, on devsim.
struct Rig {
    harness::Root root{true};
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process supd, kamailio;
    std::unique_ptr<harness::DatagramClient> store;

    std::string log() { return root.read_file("/tmp/log/supd.test.log"); }

    bool start(const std::vector<std::string> &nodes)
    {
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        root.write_file("/etc/test-svc.conf", handset::services);
        std::filesystem::create_directories(root.at("/usr/au"));
        // "rg1" rings "alarm2"; Bob's hold plays "music".
        for (const char *sound : {"alarm2.au synth 0.4 sine 620 : synth 0.2 sine 0 vol 0", "music.au synth 1 sine 300"})
            if (!harness::sh("sox -n -r 8000 -c 1 -e a-law " + root.at("/usr/au/") + sound))
                return false;
        std::filesystem::create_symlink("/proc", root.at("/proc"));
        devsim = std::make_unique<harness::Devsim>(root, nodes);
        if (!devsim->ready())
            return false;
        supd = root.start({"supd", "/etc/test-svc.conf"});
        if (!root.wait_for("/tmp/svcctl") || !harness::svcctl(root, "start dispd phonectl vgw voipd\n"))
            return false;
        store = std::make_unique<harness::DatagramClient>(root, "/tmp/.syscfg-server");
        if (!harness::sh("ip link add c0 type veth peer name c1 && ip addr add 10.9.0.1/24 dev c0 && "
                         "ip addr add 10.9.0.2/24 dev c1 && ip link set c0 up && ip link set c1 up"))
            return false;
        kamailio = harness::start_kamailio(root, harness::source_path("voipd/tests/data/kamailio_proxy.cfg"));
        if (!harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms))
            return false;
        // Registered through the voipd that phonectl's start left running,
        // and linked to its media gateway.
        return harness::eventually([&] {
            std::string text = log();
            size_t linked = text.rfind("voipd: vgw: simple vgw");
            return store->request("?GK_REG", 500ms) == ">REGISTERED" && linked != std::string::npos &&
                   linked > text.rfind("voipd: number:1001");
        }, 40000ms);
    }

    harness::Process call(const std::string &scenario)
    {
        return root.start({"/usr/bin/sipp", "-sf", harness::source_path("tests/tests/data/" + scenario),
                           "10.9.0.1:5070", "-i", "10.9.0.2", "-p", "5090", "-s", "1001", "-m", "1", "-nostdin",
                           "-trace_err", "-error_file", root.at("/tmp/sipp.err")},
                          {}, "sipp");
    }

    bool screen_shows(const std::string &text, std::chrono::milliseconds timeout = 10000ms)
    {
        return harness::eventually([&] { return shows_text(shown(*devsim), text); }, timeout);
    }
};

TEST(PhonectlCallsEndToEnd, AnswerTalkFarEndHoldAndHangUp)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    Rig rig;
    ASSERT_TRUE(rig.start({})) << rig.log();
    harness::Devsim &devsim = *rig.devsim;
    std::vector<uint8_t> idle;
    ASSERT_TRUE(harness::eventually([&] {
        idle = shown(devsim);
        return idle.size() == 61440;
    }));
    long light_steps = devsim.count("vpdspctl0", "line:0x8003");
    harness::Process bob = rig.call("bob_holds_and_hangs_up.xml");

    // Ringing: the light changes every 2 s.
    ASSERT_TRUE(rig.screen_shows("Incoming Call", 15000ms)) << rig.log();
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("vpdspctl0", "line:0x8003") >= light_steps + 4; },
                                    12000ms));
    // An expiry that lights the line again puts it out first: one step.
    std::vector<long> steps;
    for (long t : devsim.times("vpdspctl0", "line:0x8003"))
        if (steps.empty() || t - steps.back() > 100)
            steps.push_back(t);
    ASSERT_GE(steps.size(), 3u);
    for (size_t i = steps.size() - 2; i < steps.size(); i++)
        EXPECT_NEAR(steps[i] - steps[i - 1], 2000, 300) << i;
    EXPECT_GT(devsim.count("vpdsp0", "frame"), 100);  // the ring sound

    // SND answers: sipp has its 200 and the call is up.
    long opens = devsim.count("vpdsp0", "open");
    devsim.key(17);
    devsim.key(145);
    EXPECT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    EXPECT_TRUE(rig.screen_shows("GUEST"));
    EXPECT_TRUE(rig.screen_shows("2002"));
    // The digit 5: its key tone at the DSP.
    devsim.key(66);
    devsim.key(66 + 128);
    EXPECT_TRUE(harness::eventually(
        [&] { return devsim.command("last vpdspctl0 ioctl:0x40045603") == "ok bytes 05810000 -> 0"; }));
    // FCN 6: muted, and the mute screen; again: back.
    devsim.key(115), devsim.key(115 + 128), devsim.key(65), devsim.key(65 + 128);
    EXPECT_TRUE(rig.screen_shows("MICROPHONE MUTE")) << rig.log();
    EXPECT_EQ(devsim.last("vpdspctl0", "ioctl:0x40045607"), "bytes 01000000 -> 0");
    devsim.key(115), devsim.key(115 + 128), devsim.key(65), devsim.key(65 + 128);
    EXPECT_TRUE(harness::eventually(
        [&] { return devsim.command("last vpdspctl0 ioctl:0x40045607") == "ok bytes 00000000 -> 0"; }));
    EXPECT_TRUE(harness::eventually([&] { return !shows_text(shown(devsim), "MICROPHONE MUTE"); }));
    EXPECT_TRUE(rig.screen_shows("Call In Progress"));

    // Bob holds: the hold music opens the voice node; his resume closes it.
    opens = devsim.count("vpdsp0", "open");
    long closes = devsim.count("vpdsp0", "close");
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("vpdsp0", "open") > opens; }, 15000ms)) << rig.log();
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("vpdsp0", "close") > closes; }, 15000ms)) << rig.log();

    // Bob hangs up: the call-ended screen, then idle again.
    EXPECT_TRUE(rig.screen_shows("Call ended", 20000ms)) << rig.log();
    EXPECT_EQ(bob.wait(10000ms), 0) << rig.root.read_file("/tmp/sipp.err");
    EXPECT_TRUE(harness::eventually([&] { return below_title(shown(devsim)) == below_title(idle); }, 10000ms));
}

TEST(PhonectlCallsEndToEnd, ACodecHandsetRingsThroughTheSoundDevice)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    Rig rig;
    // No DSP control node: phonectl takes the codec back end.
    ASSERT_TRUE(rig.start({"/dev/vpdsp0:/dev/vpdsp", "/dev/glcd", "/dev/kbd", "/dev/gpio", "/dev/audio"}))
        << rig.log();
    harness::Process alice = rig.call("alice_cancels.xml");
    std::string ring = rig.root.read_file("/usr/au/alarm2.au");
    ASSERT_GT(ring.size(), 24u);
    // The sound bytes start at the header's data offset.
    auto byte = [&](size_t i) { return uint32_t(uint8_t(ring[i])); };
    ring = ring.substr(byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7));
    ASSERT_TRUE(harness::eventually([&] { return rig.root.read_file("/var/log/devsim/audio.sound").size() >= ring.size() + 800; },
                                    20000ms))
        << rig.log();
    std::string sound = rig.root.read_file("/var/log/devsim/audio.sound");
    EXPECT_EQ(sound.substr(0, ring.size()), ring);
    EXPECT_EQ(sound.substr(ring.size(), 800), ring.substr(0, 800));  // and again from its start
    EXPECT_EQ(alice.wait(20000ms), 0) << rig.root.read_file("/tmp/sipp.err");
}

} // namespace
