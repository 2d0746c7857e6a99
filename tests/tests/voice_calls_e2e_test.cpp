// Voice both ways in the call flows of the phone as shipped: a root as
// scripts/mkroot makes it, supd starting the services of its
// /etc/svc.conf (dispd, phonectl, vgw, voipd, webcfgd) on devsim's
// devices, the account written to the store, Kamailio as registrar and
// record-routing proxy, and baresip far ends on veth pairs of the test's
// namespace. The DSP captures a 1 kHz tone; each far end sends a sine of
// its own. Keys are pressed at devsim's keypad. For each flow, each side's
// received audio must carry the other side's tone for at least 3 s (the
// phone's from devsim's record of the frames played on the DSP, a far
// end's from baresip's recording of what it decoded), and once the flow's
// calls have ended vgw holds no RTP port and the DSP's voice function is
// stopped.
#include "baresip_control.h"
#include "datagram_client.h"
#include "frame_check.h"
#include "golden_screen.h"
#include "handset_rig.h"
#include "harness.h"
#include "netns.h"
#include "tone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace handset::keys;
using golden::shown;

constexpr double phone_hz = 1000;

// One baresip: a user at the proxy with its display name and its tone, on
// the veth end 10.9.<n>.2 ("far<n>b").
struct FarEnd {
    std::string user, name;
    int hz;
    int n;
    harness::Process process;
    BaresipControl control;

    std::string address() const { return "10.9." + std::to_string(n) + ".2"; }
    int first_rtp_port() const { return 10000 + 100 * n; }
    std::string log_name() const { return "baresip-" + user; }
    // How often baresip has reported `event` so far.
    size_t count(const std::string &event)
    {
        control.saw("");
        return harness::occurrences(control.seen(), event);
    }
    // Waits for one more `event` than `before`.
    bool reports(const std::string &event, size_t before, std::chrono::milliseconds timeout = 10000ms)
    {
        return harness::eventually([&] { return count(event) > before; }, timeout);
    }
    void command(const std::string &name, const std::string &params = "") { control.command(name, params); }
};

// Where a stretch of received audio starts: the phone's DSP record and
// the wall clock for the far ends' captured packets.
struct AudioMark {
    size_t payload_bytes = 0;
    double since = 0;
};

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class VoiceRig {
public:
    harness::Root root{true};
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process capture, kamailio, supd;
    std::unique_ptr<harness::DatagramClient> store;
    std::vector<std::unique_ptr<FarEnd>> far;
    std::vector<int> idle_ports;  // what vgw holds before any call
    std::string failure;

    bool fail(const std::string &why)
    {
        failure = why;
        return false;
    }
    std::string log() { return root.read_file("/tmp/log/supd.test.log"); }
    size_t count(const std::string &what) { return harness::occurrences(log(), what); }

    bool start()
    {
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        std::string build = std::filesystem::path(harness::program("supd")).parent_path().parent_path();
        if (!harness::sh(harness::source_path("scripts/mkroot") + " " + build + " " + root.path()))
            return fail("mkroot");
        // The phone's eth0, the PBX on its other end; a veth pair per far end.
        std::string net = "ip link add eth0 type veth peer name pbx0 && ip addr add 192.168.0.2/24 dev eth0 && "
                          "ip addr add 192.168.0.1/24 dev pbx0 && ip link set eth0 up && ip link set pbx0 up && "
                          "ip route add default via 192.168.0.1 dev eth0";
        for (int n = 1; n <= 2; n++) {
            std::string a = "far" + std::to_string(n) + "a", b = "far" + std::to_string(n) + "b",
                        prefix = "10.9." + std::to_string(n) + ".";
            net += " && ip link add " + a + " type veth peer name " + b + " && ip addr add " + prefix + "1/24 dev " +
                   a + " && ip addr add " + prefix + "2/24 dev " + b + " && ip link set " + a + " up && ip link set " +
                   b + " up";
        }
        if (!harness::sh(net))
            return fail("network");
        // The DSP's microphone: a 1 kHz tone in u-law, the calls' codec.
        if (!harness::sh("sox -n -r 8000 -c 1 -e u-law -t raw " + root.at("/tmp/phone-tone.ulaw") + " synth 1 sine " +
                         std::to_string(int(phone_hz))))
            return fail("sox");
        devsim = std::make_unique<harness::Devsim>(root);
        if (!devsim->ready() ||
            devsim->command("dsp vpdsp0 source samples " + root.at("/tmp/phone-tone.ulaw")).rfind("ok", 0) != 0)
            return fail("devsim");
        // What reaches the far ends' RTP ports.
        capture = root.start({"/usr/bin/tshark", "-n", "-i", "any", "-f", "udp portrange 10100-10299", "-F", "pcap",
                              "-w", root.at("/tmp/far-ends.pcap")},
                             {}, "tshark");
        auto capturing = [&] {
            return root.read_file("/tmp/log/tshark.test.log").find("Capturing") != std::string::npos;
        };
        if (!harness::eventually(capturing, 10000ms))
            return fail("no capture");
        kamailio = harness::start_kamailio(root, harness::source_path("tests/tests/data/kamailio_pbx.cfg"));
        if (!harness::eventually([] { return harness::udp_port_bound(5060); }, 10000ms))
            return fail("kamailio");
        if (!start_phone())
            return false;
        far.push_back(std::make_unique<FarEnd>(FarEnd{"2002", "Alice Smith", 440, 1, {}, {}}));
        far.push_back(std::make_unique<FarEnd>(FarEnd{"3003", "Carol Jones", 700, 2, {}, {}}));
        for (auto &f : far)
            if (!start_far_end(*f))
                return false;
        pid_t vgw = harness::find_program("vgw", root.path());
        idle_ports = harness::udp_ports_of(vgw);
        return vgw > 0 || fail("no vgw");
    }

    // supd with the shipped service file; phonectl first, as it ends any
    // voipd it finds; the account into the store; then the rest.
    bool start_phone()
    {
        supd = root.start({"supd"});
        if (!root.wait_for("/tmp/svcctl"))
            return fail("no supd");
        store = std::make_unique<harness::DatagramClient>(root, "/tmp/.syscfg-server");
        if (!harness::svcctl(root, "start dispd phonectl\n") ||
            !harness::eventually([&] { return count("load state: START UP") > 0; }, 15000ms))
            return fail("no phonectl:\n" + log());
        for (const char *setting : {"SIP_CONTACT0_GROUP=0", "SIP_LOCAL_PHONE_NUM=1001", "SIP_PHONE_AUTH_ID=1001",
                                    "SIP_PHONE_AUTH_PASSWD=secret", "SIP_REGISTRAR=192.168.0.1",
                                    "SIP_PROXY=192.168.0.1", "SIP_LOCAL_PORT=5062", "SIP_CONTACT0_EXPIRED=60"})
            if (store->request(setting, 1000ms) != "!OK")
                return fail(std::string("the store refused ") + setting);
        // Applied as a user's settings are, before voipd starts: left
        // pending, the next apply (the front end's at a call's end) would
        // restart voipd for them.
        if (store->request("%apply", 1000ms) != "!OK")
            return fail("the store refused the apply");
        if (!harness::svcctl(root, "start vgw voipd webcfgd\n"))
            return fail("svcctl");
        bool up = harness::eventually([&] {
            std::string text = log();
            size_t linked = text.rfind("voipd: vgw: simple vgw");
            return linked != std::string::npos && store->request("?GK_REG", 500ms) == ">REGISTERED" &&
                   text.find("ui client load state: IDLE") != std::string::npos;
        }, 40000ms);
        return up || fail("not registered:\n" + log());
    }

    bool start_far_end(FarEnd &f)
    {
        std::ifstream in(harness::source_path("tests/tests/data/baresip_far_end.conf"));
        std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto fill = [&](const std::string &word, const std::string &value) {
            for (size_t at; (at = config.find(word)) != std::string::npos;)
                config.replace(at, word.size(), value);
        };
        fill("@ADDRESS@", f.address());
        fill("@USER@", f.user);
        fill("@INTERFACE@", "far" + std::to_string(f.n) + "b");
        fill("@HZ@", std::to_string(f.hz));
        fill("@RTP@", std::to_string(f.first_rtp_port()) + "-" + std::to_string(f.first_rtp_port() + 20));
        fill("@CONTROL@", std::to_string(4443 + f.n));
        std::string dir = "/tmp/baresip-" + f.user;
        root.write_file(dir + "/config", config);
        root.write_file(dir + "/accounts", "\"" + f.name + "\" <sip:" + f.user +
                                               "@192.168.0.1;transport=udp>;auth_pass=secret;regint=600;"
                                               "audio_codecs=PCMU\n");
        f.process = root.start({"/usr/bin/baresip", "-f", root.at(dir)}, {}, f.log_name());
        auto log = [&] { return root.read_file("/tmp/log/" + f.log_name() + ".test.log"); };
        if (!f.control.connect_to(uint16_t(4443 + f.n)) ||
            !harness::eventually([&] { return log().find("} 200 OK") != std::string::npos; }, 10000ms))
            return fail(f.user + " not registered:\n" + log());
        return true;
    }

    void click(int key)
    {
        devsim->key(key);
        devsim->key(key + 128);
    }
    void type(const std::string &digits)
    {
        for (char d : digits)
            click(handset::digit_key(d));
    }
    // The screen shows `text`; if not, the last frame is kept in the root
    // as "/tmp/screen-<text>.png".
    ::testing::AssertionResult screen_shows(const std::string &text, std::chrono::milliseconds timeout = 10000ms)
    {
        if (harness::eventually([&] { return shows_text(shown(*devsim), text); }, timeout))
            return ::testing::AssertionSuccess();
        root.write_file("/tmp/screen-" + text + ".png", golden::png_of(shown(*devsim)));
        return ::testing::AssertionFailure() << "no \"" << text << "\" on the screen";
    }
    // Waits until phonectl has loaded `state` once more than `before` times.
    bool loads(const std::string &state, size_t before, std::chrono::milliseconds timeout = 10000ms)
    {
        return harness::eventually([&] { return count("ui client load state: " + state) > before; }, timeout);
    }
    size_t loaded(const std::string &state) { return count("ui client load state: " + state); }

    AudioMark mark() { return {root.read_file("/var/log/devsim/vpdsp0.payload").size(), wall_seconds()}; }

    // The u-law payloads of the RTP packets that reached `f` since `since`.
    std::string far_end_received(const FarEnd &f, double since)
    {
        char filter[160];
        snprintf(filter, sizeof filter, "rtp && udp.dstport >= %d && udp.dstport <= %d && frame.time_epoch >= %.3f",
                 f.first_rtp_port(), f.first_rtp_port() + 20, since);
        std::string hex = harness::sh_output("tshark -n -r " + root.at("/tmp/far-ends.pcap") +
                                             " -o rtp.heuristic_rtp:TRUE -Y '" + filter +
                                             "' -T fields -e rtp.payload 2>/dev/null");
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i++)
            if (isxdigit(uint8_t(hex[i])) && isxdigit(uint8_t(hex[i + 1]))) {
                bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
                i++;
            }
        return bytes;
    }

    // What one side received since `from` as linear samples at 8 kHz: the
    // phone (`f` null) from the DSP's record, a far end from the capture.
    std::vector<int16_t> heard(const FarEnd *f, const AudioMark &from)
    {
        if (f)
            return harness::g711_samples(far_end_received(*f, from.since), false);
        std::string payload = root.read_file("/var/log/devsim/vpdsp0.payload");
        return harness::g711_samples(std::string_view(payload).substr(std::min(from.payload_bytes, payload.size())),
                                     false);
    }
    // One side's ear: the phone (`who` null) or a far end, where its audio
    // starts, and the tones it must hear (several at once in a conference).
    struct Ear {
        const FarEnd *who;
        AudioMark from;
        std::vector<double> hz;
    };
    // Each ear's audio checked for its tones once 3.5 s of it have come (or
    // the wait is over).
    void expect_heard(const std::vector<Ear> &ears)
    {
        std::vector<std::vector<int16_t>> got(ears.size());
        std::this_thread::sleep_for(3500ms);
        harness::eventually([&] {
            bool enough = true;
            for (size_t i = 0; i < ears.size(); i++) {
                got[i] = heard(ears[i].who, ears[i].from);
                enough = enough && got[i].size() >= 28000;
            }
            return enough;
        }, 5000ms);
        for (size_t i = 0; i < ears.size(); i++) {
            const Ear &e = ears[i];
            harness::ToneCheck c = e.hz.size() == 1 ? harness::check_tone(got[i], 8000, e.hz[0])
                                                    : harness::check_tones(got[i], 8000, e.hz);
            std::string tones;
            for (double hz : e.hz)
                tones += " " + std::to_string(int(hz)) + " Hz";
            EXPECT_GE(c.tone_seconds, 3.0) << (e.who ? e.who->user : "the phone") << " hears" << tones << " in "
                                           << c.seconds << " s: " << c.detail;
        }
    }
    // What the phone and `f` received since `from`, each the other's tone.
    void expect_voice(FarEnd &f, const AudioMark &from) { expect_heard({{nullptr, from, {double(f.hz)}}, {&f, from, {phone_hz}}}); }
    // Voice both ways from a second after now.
    void expect_voice(FarEnd &f)
    {
        std::this_thread::sleep_for(1s);
        expect_voice(f, mark());
    }
    // Two far ends hear each other (the phone left their call).
    void expect_voice_between(FarEnd &a, FarEnd &b)
    {
        std::this_thread::sleep_for(1s);
        AudioMark from = mark();
        expect_heard({{&a, from, {double(b.hz)}}, {&b, from, {double(a.hz)}}});
    }

    // vgw holds only the ports it held before any call, and the voice
    // function of each DSP node is stopped.
    bool vgw_idle()
    {
        pid_t vgw = harness::find_program("vgw", root.path());
        return vgw > 0 && harness::udp_ports_of(vgw) == idle_ports && dsp_modes() == "ok 0xff0000 ok 0xff0000";
    }
    std::string dsp_modes() { return devsim->command("dsp vpdsp0 mode") + " " + devsim->command("dsp vpdsp1 mode"); }
};

// The far end calls the phone, which answers with SND once the ringing
// screen shows the caller.
void answered_call(VoiceRig &rig, FarEnd &caller)
{
    size_t established = caller.count("CALL_ESTABLISHED");
    caller.command("dial", "sip:1001@192.168.0.1");
    ASSERT_TRUE(rig.screen_shows("Incoming Call", 15000ms)) << rig.log();
    ASSERT_TRUE(rig.screen_shows(caller.name));
    size_t calling = rig.loaded("IN CALLING STATE");
    rig.click(key_snd);
    ASSERT_TRUE(caller.reports("CALL_ESTABLISHED", established)) << caller.control.seen() << rig.log();
    // The phone's in-call screen is up, as the user sees before the next key.
    ASSERT_TRUE(rig.loads("IN CALLING STATE", calling)) << rig.log();
}

// The phone dials `callee` at the keypad and SND; the far end accepts.
void dialled_call(VoiceRig &rig, FarEnd &callee)
{
    size_t incoming = callee.count("CALL_INCOMING"), established = callee.count("CALL_ESTABLISHED");
    size_t awaiting = rig.loaded("AWAITING INPUT");
    // The first digit takes the phone off hook; the rest go to the number
    // prompt before its auto-dial, SND dials.
    rig.click(handset::digit_key(callee.user[0]));
    ASSERT_TRUE(rig.loads("AWAITING INPUT", awaiting)) << rig.log();
    rig.type(callee.user.substr(1));
    ASSERT_TRUE(rig.screen_shows(callee.user));
    rig.click(key_snd);
    ASSERT_TRUE(callee.reports("CALL_INCOMING", incoming)) << callee.control.seen() << rig.log();
    callee.command("accept");
    ASSERT_TRUE(callee.reports("CALL_ESTABLISHED", established)) << callee.control.seen() << rig.log();
}

// END on the phone: the far end's call closes and the idle screen is back.
void phone_hangs_up(VoiceRig &rig, FarEnd &f)
{
    size_t closed = f.count("CALL_CLOSED"), idle = rig.loaded("IDLE");
    rig.click(key_end);
    ASSERT_TRUE(f.reports("CALL_CLOSED", closed)) << f.control.seen();
    ASSERT_TRUE(rig.loads("IDLE", idle)) << rig.log();
}

void far_end_hangs_up(VoiceRig &rig, FarEnd &f)
{
    size_t closed = f.count("CALL_CLOSED"), idle = rig.loaded("IDLE");
    f.command("hangup");
    ASSERT_TRUE(f.reports("CALL_CLOSED", closed)) << f.control.seen();
    ASSERT_TRUE(rig.loads("IDLE", idle, 15000ms)) << rig.log();
}

void incoming_answered_with_snd(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0];
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    // The in-call screen keeps the caller's name.
    EXPECT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    EXPECT_TRUE(rig.screen_shows(alice.name)) << rig.log();
    EXPECT_TRUE(rig.screen_shows(alice.user));
    rig.expect_voice(alice);
    phone_hangs_up(rig, alice);
}

void outgoing_dialled_at_the_keypad(VoiceRig &rig)
{
    FarEnd &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(dialled_call(rig, carol));
    EXPECT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    EXPECT_TRUE(rig.screen_shows(carol.user)) << rig.log();
    rig.expect_voice(carol);
    far_end_hangs_up(rig, carol);
}

// HLD holds the call, HLD again takes it back.
void hold_and_resume_from_the_phone(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0];
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    size_t holds = rig.loaded("HOLD STATE"), calling = rig.loaded("IN CALLING STATE");
    rig.click(key_hld);
    ASSERT_TRUE(rig.loads("HOLD STATE", holds)) << rig.log();
    std::this_thread::sleep_for(1s);
    rig.click(key_hld);
    ASSERT_TRUE(rig.loads("IN CALLING STATE", calling)) << rig.log();
    rig.expect_voice(alice);
    phone_hangs_up(rig, alice);
}

// The far end holds (the phone plays its hold music on the DSP) and
// resumes (the music stops).
void hold_and_resume_from_the_far_end(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0];
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    size_t opens = size_t(rig.devsim->count("vpdsp0", "open")), closes = size_t(rig.devsim->count("vpdsp0", "close"));
    alice.command("hold");
    ASSERT_TRUE(harness::eventually([&] { return size_t(rig.devsim->count("vpdsp0", "open")) > opens; }, 10000ms))
        << "no hold music\n" << rig.log();
    std::this_thread::sleep_for(1s);
    alice.command("resume");
    ASSERT_TRUE(harness::eventually([&] { return size_t(rig.devsim->count("vpdsp0", "close")) > closes; }, 10000ms))
        << "the hold music plays on\n" << rig.log();
    rig.expect_voice(alice);
    far_end_hangs_up(rig, alice);
}

// While talking to Alice, Carol calls: the waiting-call screen names her;
// HLD holds Alice and answers Carol; END ends Carol's call and Alice is
// back.
void call_waiting_switch_and_back(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    size_t established = carol.count("CALL_ESTABLISHED"), waiting = rig.loaded("IN CALL WAITING STATE");
    carol.command("dial", "sip:1001@192.168.0.1");
    ASSERT_TRUE(rig.loads("IN CALL WAITING STATE", waiting)) << rig.log();
    EXPECT_TRUE(rig.screen_shows("Incoming Call from"));
    EXPECT_TRUE(rig.screen_shows(carol.name));
    EXPECT_TRUE(rig.screen_shows(carol.user));
    rig.click(key_hld);
    ASSERT_TRUE(carol.reports("CALL_ESTABLISHED", established)) << carol.control.seen() << rig.log();
    rig.expect_voice(carol);
    size_t closed = carol.count("CALL_CLOSED"), calling = rig.loaded("IN CALLING STATE");
    rig.click(key_end);
    ASSERT_TRUE(carol.reports("CALL_CLOSED", closed)) << carol.control.seen();
    ASSERT_TRUE(rig.loads("IN CALLING STATE", calling)) << rig.log();
    rig.expect_voice(alice);
    phone_hangs_up(rig, alice);
}

// Alice's call held, Carol's number typed in the hold screen.
void hold_and_type_carol(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    // HLD and the number typed at once, without waiting for the screens.
    size_t typing = rig.loaded("AWAITING INPUT IN HOLD STATE");
    rig.click(key_hld);
    rig.type(carol.user);
    ASSERT_TRUE(rig.loads("AWAITING INPUT IN HOLD STATE", typing)) << rig.log();
}

// The phone's consultation call: Carol typed, SND, Carol accepts.
void consultation_call(VoiceRig &rig)
{
    FarEnd &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(hold_and_type_carol(rig));
    size_t incoming = carol.count("CALL_INCOMING"), established = carol.count("CALL_ESTABLISHED");
    size_t another = rig.loaded("ANOTHER CALLING");
    rig.click(key_snd);
    ASSERT_TRUE(carol.reports("CALL_INCOMING", incoming)) << carol.control.seen() << rig.log();
    carol.command("accept");
    ASSERT_TRUE(carol.reports("CALL_ESTABLISHED", established)) << carol.control.seen() << rig.log();
    ASSERT_TRUE(rig.loads("ANOTHER CALLING", another)) << rig.log();
}

// Alice, handed over to Carol, calls her; Carol takes the call (at once
// when it replaces the phone's), the phone's calls end and the two talk.
void alice_reaches_carol(VoiceRig &rig, size_t alice_established, size_t carol_incoming)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    if (harness::eventually([&] { return carol.count("CALL_INCOMING") > carol_incoming; }, 5000ms))
        carol.command("accept");
    ASSERT_TRUE(alice.reports("CALL_ESTABLISHED", alice_established, 15000ms)) << alice.control.seen() << rig.log();
    ASSERT_TRUE(harness::eventually([&] { return rig.vgw_idle(); }, 15000ms))
        << "the phone's calls go on\n" << rig.log();
    rig.expect_voice_between(alice, carol);
    size_t closed = alice.count("CALL_CLOSED");
    alice.command("hangup");
    ASSERT_TRUE(alice.reports("CALL_CLOSED", closed)) << alice.control.seen();
}

// Carol typed in the hold screen and END: Alice is referred to her.
void blind_transfer(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(hold_and_type_carol(rig));
    size_t established = alice.count("CALL_ESTABLISHED"), incoming = carol.count("CALL_INCOMING");
    rig.click(key_end);
    alice_reaches_carol(rig, established, incoming);
}

// The phone talks to Carol first, then FCN 8: Alice is referred to Carol
// in place of the phone's call.
void attended_transfer(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(consultation_call(rig));
    rig.expect_voice(carol);
    size_t established = alice.count("CALL_ESTABLISHED"), incoming = carol.count("CALL_INCOMING");
    rig.click(key_fcn);
    rig.click(handset::digit_key('8'));
    alice_reaches_carol(rig, established, incoming);
}

// FCN 3 joins the held Alice and Carol: each of the three hears the other
// two; END ends both calls.
void local_conference(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(consultation_call(rig));
    size_t conf = rig.loaded("IN CONFERENCE STATE");
    rig.click(key_fcn);
    rig.click(handset::digit_key('3'));
    ASSERT_TRUE(rig.loads("IN CONFERENCE STATE", conf)) << rig.log();
    std::this_thread::sleep_for(1s);
    AudioMark from = rig.mark();
    rig.expect_heard({{nullptr, from, {double(alice.hz), double(carol.hz)}},
                      {&alice, from, {phone_hz, double(carol.hz)}},
                      {&carol, from, {phone_hz, double(alice.hz)}}});
    size_t alice_closed = alice.count("CALL_CLOSED"), carol_closed = carol.count("CALL_CLOSED");
    size_t idle = rig.loaded("IDLE");
    rig.click(key_end);
    ASSERT_TRUE(alice.reports("CALL_CLOSED", alice_closed)) << alice.control.seen();
    ASSERT_TRUE(carol.reports("CALL_CLOSED", carol_closed)) << carol.control.seen();
    ASSERT_TRUE(rig.loads("IDLE", idle)) << rig.log();
}

// While the call with Alice is up, Carol calls and waits; Alice hangs up.
// The waiting call is shown (CLR brings back no ended call), END takes it.
void waiting_call_after_the_far_end_hangs_up(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    ASSERT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    size_t ringing = carol.count("CALL_RINGING"), established = carol.count("CALL_ESTABLISHED");
    carol.command("dial", "sip:1001@192.168.0.1");
    ASSERT_TRUE(carol.reports("CALL_RINGING", ringing)) << carol.control.seen();
    ASSERT_TRUE(rig.screen_shows("Incoming Call from")) << rig.log();
    size_t closed = alice.count("CALL_CLOSED");
    alice.command("hangup");
    ASSERT_TRUE(alice.reports("CALL_CLOSED", closed));
    // The waiting call's screen once voipd's call-ended texts are in, and
    // after CLR.
    for (int key : {0, int(key_clr)}) {
        if (key)
            rig.click(key);
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(rig.screen_shows("Incoming Call from", 0ms) && rig.screen_shows(carol.user, 0ms)) << key;
    }
    rig.click(key_end);
    ASSERT_TRUE(carol.reports("CALL_ESTABLISHED", established)) << carol.control.seen() << rig.log();
    rig.expect_voice(carol);
    far_end_hangs_up(rig, carol);
}

// Keys typed in the call reach `f` as telephone events, in order.
void keys_reach(VoiceRig &rig, FarEnd &f, const std::string &keys)
{
    size_t ends = f.count("CALL_DTMF_END");
    std::string seen_before = f.control.seen();
    rig.type(keys);
    ASSERT_TRUE(harness::eventually([&] { return f.count("CALL_DTMF_END") >= ends + keys.size(); }, 10000ms))
        << f.user << " got no telephone events for " << keys << ":\n" << f.control.seen() << rig.log();
    std::string got, text = f.control.seen().substr(seen_before.size());
    for (size_t at = text.find("CALL_DTMF_START"); at != std::string::npos; at = text.find("CALL_DTMF_START", at + 1)) {
        size_t param = text.find("\"param\":\"", at);
        if (param != std::string::npos)
            got += text[param + 9];
    }
    EXPECT_EQ(got, keys) << text;
}

// With the shipped settings, keys typed in a call the phone placed and in
// one it answered go to the far end as RFC 2833 events.
void keys_reach_the_far_end_as_events(VoiceRig &rig)
{
    FarEnd &alice = *rig.far[0], &carol = *rig.far[1];
    ASSERT_NO_FATAL_FAILURE(dialled_call(rig, carol));
    ASSERT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    ASSERT_NO_FATAL_FAILURE(keys_reach(rig, carol, "123"));
    ASSERT_NO_FATAL_FAILURE(far_end_hangs_up(rig, carol));
    ASSERT_NO_FATAL_FAILURE(answered_call(rig, alice));
    ASSERT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    ASSERT_NO_FATAL_FAILURE(keys_reach(rig, alice, "123"));
    phone_hangs_up(rig, alice);
}

// With INBAND_DTMF "1" a key goes in band: the far end hears its two
// frequencies over the phone's tone, and gets no telephone event.
void inband_keys_reach_the_far_end_as_tones(VoiceRig &rig)
{
    FarEnd &carol = *rig.far[1];
    ASSERT_EQ(rig.store->request("INBAND_DTMF=1", 1000ms), "!OK");
    ASSERT_NO_FATAL_FAILURE(dialled_call(rig, carol));
    ASSERT_TRUE(rig.screen_shows("Call In Progress")) << rig.log();
    std::this_thread::sleep_for(1s);
    AudioMark from = rig.mark();
    size_t events = carol.count("CALL_DTMF_START");
    rig.type("1");
    std::vector<int16_t> heard;
    harness::eventually([&] {
        heard = rig.heard(&carol, from);
        return heard.size() >= 12000;
    }, 5000ms);
    const int rate = 8000;
    // The loudest 50 ms of key '1' (697 and 1209 Hz) against key '9' (852 and 1477 Hz).
    double key = 0, other = 0;
    size_t block = size_t(rate) / 20;
    for (size_t at = 0; at + block <= heard.size(); at += block / 2) {
        std::span<const int16_t> b = std::span(heard).subspan(at, block);
        key = std::max(key, std::min(harness::tone_level(b, rate, 697), harness::tone_level(b, rate, 1209)));
        other = std::max(other, std::min(harness::tone_level(b, rate, 852), harness::tone_level(b, rate, 1477)));
    }
    EXPECT_GT(key, 1000) << "no key tone in " << heard.size() << " samples";
    EXPECT_LT(other, key / 5);
    EXPECT_EQ(carol.count("CALL_DTMF_START"), events);
    far_end_hangs_up(rig, carol);
}

// A flow: a row of the table below, run in a rig of its own; it ends its
// calls, and the test then checks that vgw is idle.
struct Flow {
    const char *name;
    void (*run)(VoiceRig &);
    const char *known_fault;  // skipped with this reason until it is mended
};

const Flow flows[] = {
    {"IncomingAnsweredWithSnd", incoming_answered_with_snd, nullptr},
    {"OutgoingDialledAtTheKeypad", outgoing_dialled_at_the_keypad, nullptr},
    {"HoldAndResumeFromThePhone", hold_and_resume_from_the_phone, nullptr},
    {"HoldAndResumeFromTheFarEnd", hold_and_resume_from_the_far_end, nullptr},
    {"CallWaitingSwitchAndBack", call_waiting_switch_and_back, nullptr},
    {"BlindTransfer", blind_transfer, nullptr},
    {"AttendedTransfer", attended_transfer, nullptr},
    {"LocalConference", local_conference, nullptr},
    {"WaitingCallAfterTheFarEndHangsUp", waiting_call_after_the_far_end_hangs_up, nullptr},
    {"KeysReachTheFarEndAsEvents", keys_reach_the_far_end_as_events, nullptr},
    {"InBandKeysReachTheFarEndAsTones", inband_keys_reach_the_far_end_as_tones, nullptr},
};

void PrintTo(const Flow &flow, std::ostream *out)
{
    *out << flow.name;
}

class VoiceCalls : public ::testing::TestWithParam<Flow> {};

TEST_P(VoiceCalls, VoiceBothWaysAndNoChannelLeft)
{
    if (GetParam().known_fault)
        GTEST_SKIP() << GetParam().known_fault;
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    VoiceRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure;
    GetParam().run(rig);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(harness::eventually([&] { return rig.vgw_idle(); }, 10000ms))
        << "vgw holds " << harness::udp_ports_of(harness::find_program("vgw", rig.root.path())).size()
        << " UDP ports, " << rig.idle_ports.size() << " at idle; the DSP nodes' modes: " << rig.dsp_modes();
}

INSTANTIATE_TEST_SUITE_P(Flows, VoiceCalls, ::testing::ValuesIn(flows),
                         [](const ::testing::TestParamInfo<Flow> &info) { return std::string(info.param.name); });

} // namespace
