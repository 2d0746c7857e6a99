// The handset dials end to end: supd runs dispd, phonectl, vgw and voipd
// on devsim's devices, voipd registers at Kamailio, and keys typed at
// devsim's keypad (raw key codes) place calls that reach a sipp called
// party through the proxy: automatic dialling after the pause, the prefix
// rules, caller-id withholding for one call, redial from the recall key,
// a phone-book entry, a stored memory entry; the side key and STO keep a
// volume across a restart of the front end. Star codes change the store:
// do-not-disturb survives a restart of supd and refuses the next caller,
// an interface's address is spoken, a fixed address is stored, and the
// full reset erases the configuration and asks supd for the reboot.
#include "datagram_client.h"
#include "dispd_fixture.h"
#include "frame_check.h"
#include "harness.h"
#include "netns.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Raw key codes of devsim's keypad.
enum : int {
    key_end = 1, key_sto = 2, key_snd = 17, key_rcl = 19, key_sto_up = 130, key_snd_up = 145, key_side_up = 114,
};

int digit_key(char d)
{
    static const std::map<char, int> codes = {{'1', 83}, {'2', 82}, {'3', 81}, {'4', 67}, {'5', 66}, {'6', 65},
                                              {'7', 51}, {'8', 50}, {'9', 49}, {'0', 34}, {'*', 35}, {'#', 33}};
    return codes.at(d);
}

// phonectl's clock runs twice as fast: its 5 s auto-dial takes 2.5 s.
const char *const services = R"(service vgw
exec vgw

service voipd
exec voipd --no-ui --ui /tmp/.phonectl --vgw /tmp/vgw0 -s 127.0.0.1:5070 -u 1001 -l 1001 -p secret -e 60

service dispd
exec dispd

service phonectl
exec phonectl-scaled
depends dispd

service reboot
exec reboot
)";

// A phone book whose first used entry (record 4) holds `number`.
std::string phone_book(const std::string &number)
{
    std::string f(201 * 256, '\0');
    memcpy(&f[0], "PHNBOOK", 8);
    f[10] = 4;
    f[4 * 256] = 1, f[4 * 256 + 4] = 4;
    memcpy(&f[4 * 256 + 40], number.data(), number.size());
    return f;
}

struct Invite {
    std::string user, from;
};

class DiallingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace here";
        root = std::make_unique<harness::Root>(true);
        root->write_file("/etc/resolv.conf", "");
        root->write_file("/etc/hosts", "127.0.0.1 localhost\n");
        root->write_file("/tmp/kamailio/.keep", "");
        root->write_file("/etc/test-svc.conf", services);
        root->write_file("/usr/bin/phonectl-scaled",
                         "#!/bin/sh\nPHONE_CLOCK_SCALE=2 exec \"$PHONE_ROOT/usr/bin/phonectl\" \"$@\"\n");
        chmod(root->at("/usr/bin/phonectl-scaled").c_str(), 0755);
        root->write_file("/var/lib/voipd/phonebook.db", phone_book("7788"));
        std::filesystem::create_directories(root->at("/usr/au/digit"));
        std::string sounds = "sox -n -r 8000 -c 1 -e a-law " + root->at("/usr/au/alarm2.au") + " synth 0.4 sine 620";
        for (char d = '0'; d <= '9'; d++)
            sounds += " && sox -n -r 8000 -c 1 -e a-law " + root->at(std::string("/usr/au/digit/") + d + ".au") +
                      " synth 0.2 sine " + std::to_string(400 + (d - '0') * 50);
        sounds += " && sox -n -r 8000 -c 1 -e a-law " + root->at("/usr/au/digit/dot.au") + " synth 0.2 sine 1000";
        ASSERT_TRUE(harness::sh(sounds));
        std::filesystem::create_symlink("/proc", root->at("/proc"));
        devsim = std::make_unique<harness::Devsim>(*root);
        ASSERT_TRUE(devsim->ready());
        kamailio = root->start({"/usr/sbin/kamailio", "-DD", "-E", "-f",
                                harness::source_path("tests/tests/data/kamailio_dialling.cfg"), "-P",
                                root->at("/tmp/kamailio/kamailio.pid"), "-Y", root->at("/tmp/kamailio"), "-m", "16",
                                "-M", "4"},
                               {}, "kamailio");
        ASSERT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms));
        called = root->start({"/usr/bin/sipp", "-sf", harness::source_path("tests/tests/data/called_busy.xml"), "-i",
                              "127.0.0.1", "-p", "5080", "-m", "50", "-nostdin", "-trace_msg", "-message_file",
                              root->at("/tmp/called.msg")},
                             {}, "called");
        start_supd();
        store = std::make_unique<harness::DatagramClient>(*root, "/tmp/.syscfg-server");
        ASSERT_EQ(store->request("USER_CMD_ENABLE=1", 1000ms), "!OK");
        ASSERT_TRUE(harness::svcctl(*root, "start dispd phonectl vgw voipd\n"));
        ASSERT_TRUE(registered()) << log();
    }

    void start_supd()
    {
        supd = root->start({"supd", "/etc/test-svc.conf"});
        ASSERT_TRUE(root->wait_for("/tmp/svcctl"));
    }
    std::string log() { return root->read_file("/tmp/log/supd.test.log"); }
    // Registered through the phonectl and voipd running now, the idle
    // screen drawn.
    bool registered()
    {
        return harness::eventually([&] {
            pid_t voipd = harness::find_program("voipd", root->path());
            std::string text = log();
            size_t restart = text.rfind("phonectl_init()");
            // voipd takes calls once it has its media gateway.
            size_t linked = text.rfind("voipd: vgw: simple vgw");
            return linked != std::string::npos && linked > text.rfind("voipd: number:1001") && voipd > 0 &&
                   store->request("?GK_REG", 500ms) == ">REGISTERED" && restart != std::string::npos &&
                   text.find("current pbx mode", restart) != std::string::npos &&
                   text.find("ui client load state: IDLE", restart) != std::string::npos;
        }, 40000ms) && harness::eventually([&] {
            // The idle screen once it stays as it is.
            std::vector<uint8_t> frame = shown_frame(*devsim), last = idle;
            idle = below_title(frame);
            return frame.size() == 61440 && idle == last;
        });
    }
    void press(int code) { devsim->key(code); }
    void type(const std::string &keys)
    {
        for (char c : keys)
            press(digit_key(c));
    }
    // From the idle screen: the first key takes the phone off hook, the
    // others are typed once the dialling screen is up.
    void dial(const std::string &keys)
    {
        auto shows_idle = [&] { return below_title(shown_frame(*devsim)) == idle; };
        ASSERT_TRUE(harness::eventually(shows_idle)) << "not idle";
        press(digit_key(keys[0]));
        // Typed once the display server shows the prompt, so that the
        // digits go into its input.
        ASSERT_TRUE(harness::eventually([&] { return !shows_idle(); })) << "no dialling screen";
        type(keys.substr(1));
    }
    // SND or STO: the press and its release.
    void click(int down, int up)
    {
        press(down);
        press(up);
    }
    int count(const std::string &what)
    {
        std::string text = log();
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // Waits until `what` appears in the log once more than `before` times.
    bool logged(const std::string &what, int before, std::chrono::milliseconds timeout = 10000ms)
    {
        return harness::eventually([&] { return count(what) > before; }, timeout);
    }
    // The INVITEs the called party received, in order.
    std::vector<Invite> invites()
    {
        std::vector<Invite> out;
        std::ifstream f(root->at("/tmp/called.msg"));
        static const std::regex request("^INVITE sip:([^@;>]*)@"), from("^From: *(.*)$", std::regex::icase);
        for (std::string line; std::getline(f, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::smatch m;
            if (std::regex_search(line, m, request))
                out.push_back({m[1], ""});
            else if (!out.empty() && out.back().from.empty() && std::regex_search(line, m, from))
                out.back().from = m[1];
        }
        return out;
    }
    // The next INVITE after the first `seen` ones.
    std::optional<Invite> next_invite(size_t seen, std::chrono::milliseconds timeout = 15000ms)
    {
        std::optional<Invite> got;
        harness::eventually([&] {
            auto all = invites();
            if (all.size() > seen && !all[seen].from.empty())
                got = all[seen];
            return got.has_value();
        }, timeout);
        return got;
    }
    // END after the busy call: the idle screen again.
    void end_call()
    {
        int idles = count("ui client load state: IDLE");
        press(key_end);
        ASSERT_TRUE(logged("ui client load state: IDLE", idles)) << "no idle screen after END";
    }
    void restart_phonectl()
    {
        int inits = count("phonectl_init()");
        pid_t pid = harness::find_program("phonectl", root->path());
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(logged("phonectl_init()", inits, 20000ms)) << log();
        ASSERT_TRUE(registered()) << log();
    }
    std::string value(const std::string &name) { return store->request("?" + name, 1000ms); }

    std::unique_ptr<harness::Root> root;
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process kamailio, called, supd;
    std::unique_ptr<harness::DatagramClient> store;
    std::vector<uint8_t> idle;  // the registered idle screen below the title
};

TEST_F(DiallingEndToEnd, KeysPlaceCallsThroughTheProxy)
{
    // 1, 0, 1: off hook with the first digit, dialled after the pause.
    int dials = count("dialing");
    dial("101");
    auto first = next_invite(0);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ(first->user, "101");
    EXPECT_NE(first->from.find("sip:1001@"), std::string::npos) << first->from;
    EXPECT_GT(count("dialing"), dials);
    end_call();

    // *83: the next call withholds the caller's identity, the one after not.
    dial("*83");
    press(key_end);
    dial("101");
    auto hidden = next_invite(1);
    ASSERT_TRUE(hidden) << log();
    EXPECT_EQ(hidden->user, "101");
    EXPECT_NE(hidden->from.find("anonymous"), std::string::npos) << hidden->from;
    end_call();
    dial("101");
    auto shown = next_invite(2);
    ASSERT_TRUE(shown) << log();
    EXPECT_NE(shown->from.find("sip:1001@"), std::string::npos) << shown->from;
    end_call();

    // *50, then the index 1 and SND: the book's first entry.
    dial("*501");
    click(key_snd, key_snd_up);
    auto book = next_invite(3);
    ASSERT_TRUE(book) << log();
    EXPECT_EQ(book->user, "7788");
    end_call();

    // A number stored as memory entry 7 with a name, then RCL 0 7 and SND.
    const std::string prompts = "ui client load state: MEMORY SPEED NAME";
    int asked = count(prompts);
    dial("123");
    click(key_sto, key_sto_up);
    ASSERT_TRUE(logged(prompts, asked)) << "no location prompt";
    type("7");
    click(key_snd, key_snd_up);
    ASSERT_TRUE(logged(prompts, asked + 1)) << "no name prompt";
    type("22");  // the second tap on 2: the letter a
    click(key_snd, key_snd_up);
    ASSERT_TRUE(logged(prompts, asked + 2)) << "no question";
    press(key_sto);
    ASSERT_TRUE(harness::eventually([&] { return value("MDNO07") == ">123"; })) << log();
    EXPECT_EQ(value("MDNAME07"), ">a");
    char slot[8192] = {};
    {
        harness::InRoot in(*root);
        ASSERT_GT(read_registry("syscfg", slot, sizeof slot - 1), 0);
    }
    EXPECT_NE(std::string(slot).find("MDNO07=\"123\""), std::string::npos);
    EXPECT_NE(std::string(slot).find("MDNAME07=\"a\""), std::string::npos);
    int lists = count("ui client load state: REDIAL MEMORY");
    press(key_rcl);
    type("07");
    ASSERT_TRUE(logged("ui client load state: REDIAL MEMORY", lists)) << log();
    press(key_snd);
    auto memory = next_invite(4);
    ASSERT_TRUE(memory) << log();
    EXPECT_EQ(memory->user, "123");
    end_call();

    // RCL alone: the last number on the screen; SND redials it (the
    // phone's own dialling keeps voipd's dial-out answer from opening a
    // dialling screen for a second, so this comes after a typed call).
    int redials = count("ui client load state: REDIAL");
    press(key_rcl);
    ASSERT_TRUE(logged("ui client load state: REDIAL", redials)) << log();
    press(key_snd);
    auto again = next_invite(5);
    ASSERT_TRUE(again) << log();
    EXPECT_EQ(again->user, "123");
    end_call();

    // The side key in the idle screen: the earpiece one step up, its gain
    // at the DSP, the volume screen; STO keeps it.
    long gains = devsim->count("vpdspctl0", "ioctl:0x4004560a");
    press(key_side_up);
    ASSERT_TRUE(harness::eventually([&] { return value("EP_VOL") == ">4"; })) << log();
    EXPECT_GT(devsim->count("vpdspctl0", "ioctl:0x4004560a"), gains);
    // The page's middle line in the middle font, centred, on some row
    // between the title bar and the two notice lines.
    dispd_test::placed volume = {"Earpiece Volume", &middle_font, (160 - 15 * 8) / 2, 0};
    EXPECT_TRUE(harness::eventually([&] {
        std::vector<uint8_t> frame = shown_frame(*devsim);
        for (volume.row = 18; volume.row < 100 - 16; volume.row++)
            if (text_drawn(frame, volume, 0x000000))
                return true;
        return false;
    })) << "the volume screen";
    press(key_sto);
    ASSERT_TRUE(harness::eventually([&] { return value("SAVEEP_VOL") == ">4"; })) << log();

    // The dial mode is read at start: the voice-gateway prefixes after a
    // restart, which keeps the saved volume.
    ASSERT_EQ(store->request("ENDPOINT_MODE=AS_DEFAULT_VOICE_GW", 1000ms), "!OK");
    ASSERT_EQ(store->request("ACCESS_KEY=9", 1000ms), "!OK");
    ASSERT_EQ(store->request("EP_VOL=1", 1000ms), "!OK");
    restart_phonectl();
    EXPECT_EQ(value("EP_VOL"), ">4");
    dial("0101234");
    click(key_snd, key_snd_up);
    auto shaped = next_invite(6);
    ASSERT_TRUE(shaped) << log();
    EXPECT_EQ(shaped->user, "986101234");
    end_call();
}

TEST_F(DiallingEndToEnd, StarCodesChangeTheStore)
{
    // *80: do-not-disturb, kept in the registry over a restart of supd;
    // the next caller is refused and nothing rings.
    dial("*80");
    ASSERT_TRUE(harness::eventually([&] { return value("ENABLE_DO_NOT_DISTURB") == ">1"; })) << log();
    press(key_end);
    supd.stop();
    store.reset();
    start_supd();
    store = std::make_unique<harness::DatagramClient>(*root, "/tmp/.syscfg-server");
    std::string dnd;
    EXPECT_TRUE(harness::eventually([&] { return (dnd = value("ENABLE_DO_NOT_DISTURB")) == ">1"; }, 15000ms)) << dnd;
    ASSERT_TRUE(harness::svcctl(*root, "start dispd phonectl vgw voipd\n"));
    ASSERT_TRUE(registered()) << log();
    long frames = devsim->count("vpdsp0", "frame");
    harness::Process carol = root->start({"/usr/bin/sipp", "-sf", harness::source_path("tests/tests/data/caller_refused.xml"),
                                          "127.0.0.1:5070", "-i", "127.0.0.1", "-p", "5090", "-s", "1001", "-m", "1",
                                          "-nostdin", "-trace_err", "-error_file", root->at("/tmp/carol.err")},
                                         {}, "carol");
    ASSERT_EQ(carol.wait(20000ms), 0) << root->read_file("/tmp/carol.err") << log();
    EXPECT_EQ(devsim->count("vpdsp0", "frame"), frames);

    // *01: eth0's address, spoken digit by digit at the DSP.
    ASSERT_TRUE(harness::sh("ip link add eth0 type veth peer name eth0p && ip addr add 10.7.0.5/24 dev eth0"));
    dial("*01");
    ASSERT_TRUE(harness::eventually([&] { return log().find("digit_buf = [10.7.0.5]") != std::string::npos; }))
        << log();
    EXPECT_TRUE(harness::eventually([&] { return devsim->count("vpdsp0", "frame") > frames + 8; })) << log();
    press(key_end);

    // *03 and an address: stored as eth0's fixed address.
    int hangups = count("send to voipd: hu");
    dial("*03192*168*0*10");
    click(key_snd, key_snd_up);
    ASSERT_TRUE(harness::eventually([&] { return value("ETH0_IPADDR") == ">192.168.0.10"; })) << log();
    EXPECT_EQ(value("ETH0_MODE"), ">FIXED");

    // The full reset: the partitions zeroed, the counters kept in the
    // registry, and supd's reboot.
    ASSERT_EQ(store->request("UPTIME_COUNTER=42", 1000ms), "!OK");
    ASSERT_TRUE(logged("send to voipd: hu", hangups)) << "the call not cleared";
    dial("*02253310");
    EXPECT_TRUE(harness::eventually([&] {
        return root->read_file("/var/log/platform.log").find("reboot") != std::string::npos;
    }, 15000ms)) << log();
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_EQ(root->read_file(p), std::string(harness::flash_partition_size, '\0')) << p;
    char slot[256] = {};
    harness::InRoot in(*root);
    ASSERT_GT(read_registry("syscfg", slot, sizeof slot - 1), 0);
    EXPECT_EQ(std::string(slot).substr(0, 20), "UPTIME_COUNTER=\"42\"\n");
}

} // namespace
