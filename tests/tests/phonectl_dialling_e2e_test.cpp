// The handset dials end to end: keys typed at devsim's keypad (raw key
// codes) place calls that reach a sipp called party through Kamailio:
// automatic dialling after the pause, the prefix rules, caller-id
// withholding for one call, redial from the recall key, a phone-book entry,
// a stored memory entry; the side key and STO keep a volume across a
// restart of the front end. Star codes change the store: do-not-disturb
// survives a restart of supd and refuses the next caller, an interface's
// address is spoken, a fixed address is stored, and the full reset erases
// the configuration and asks supd for the reboot.
#include "dialling_rig.h"
#include "registry.h"

#include <gtest/gtest.h>

namespace {

using namespace dialling_rig;

// `text` in the small font at the left of some row of the page.
bool drawn_somewhere(const std::vector<uint8_t> &frame, const std::string &text, int32_t fg)
{
    for (int row = 0; row < 100; row++)
        for (int col = 0; col < 24; col++)
            if (text_drawn(frame, {text, &small_font, col, row}, fg))
                return true;
    return false;
}

class DiallingEndToEnd : public ::testing::Test, protected DiallingRig {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace here";
        ASSERT_TRUE(start()) << failure;
    }
};

TEST_F(DiallingEndToEnd, KeysPlaceCallsThroughTheProxy)
{
    // 1, 0, 1: off hook with the first digit, dialled after the pause.
    int dials = count("dialing");
    ASSERT_TRUE(dial("101")) << failure;
    auto first = next_invite(0);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ(first->user, "101");
    EXPECT_NE(first->from.find("sip:1001@"), std::string::npos) << first->from;
    EXPECT_GT(count("dialing"), dials);
    ASSERT_TRUE(end_call()) << failure;

    // *83: the next call withholds the caller's identity, the one after not.
    ASSERT_TRUE(dial("*83")) << failure;
    press(key_end);
    ASSERT_TRUE(dial("101")) << failure;
    auto hidden = next_invite(1);
    ASSERT_TRUE(hidden) << log();
    EXPECT_EQ(hidden->user, "101");
    EXPECT_NE(hidden->from.find("anonymous"), std::string::npos) << hidden->from;
    ASSERT_TRUE(end_call()) << failure;
    ASSERT_TRUE(dial("101")) << failure;
    auto shown = next_invite(2);
    ASSERT_TRUE(shown) << log();
    EXPECT_NE(shown->from.find("sip:1001@"), std::string::npos) << shown->from;
    ASSERT_TRUE(end_call()) << failure;

    // *50, then the index 1 and SND: the book's first entry.
    ASSERT_TRUE(dial("*501")) << failure;
    click(key_snd, key_snd_up);
    auto book = next_invite(3);
    ASSERT_TRUE(book) << log();
    EXPECT_EQ(book->user, "7788");
    ASSERT_TRUE(end_call()) << failure;

    // A number stored as memory entry 7 with a name, then RCL 0 7 and SND.
    const std::string prompts = "ui client load state: MEMORY SPEED NAME";
    int asked = count(prompts);
    ASSERT_TRUE(dial("123")) << failure;
    click(key_sto, key_sto_up);
    ASSERT_TRUE(logged(prompts, asked)) << "no location prompt";
    type("7");
    click(key_snd, key_snd_up);
    ASSERT_TRUE(logged(prompts, asked + 1)) << "no name prompt";
    type("2");  // one tap on 2 in letter entry: "2"
    click(key_snd, key_snd_up);
    ASSERT_TRUE(logged(prompts, asked + 2)) << "no question";
    press(key_sto);
    ASSERT_TRUE(harness::eventually([&] { return value("MDNO07") == ">123"; })) << log();
    EXPECT_EQ(value("MDNAME07"), ">2");
    // The save reaches the registry a moment after the store holds the values.
    std::string saved;
    harness::eventually([&] {
        char slot[8192] = {};
        harness::InRoot in(*root);
        if (read_registry("syscfg", slot, sizeof slot - 1) <= 0)
            return false;
        saved = slot;
        return saved.find("MDNO07=\"123\"") != std::string::npos && saved.find("MDNAME07=\"2\"") != std::string::npos;
    });
    EXPECT_NE(saved.find("MDNO07=\"123\""), std::string::npos);
    EXPECT_NE(saved.find("MDNAME07=\"2\""), std::string::npos);
    int lists = count("ui client load state: REDIAL MEMORY");
    press(key_rcl);
    type("07");
    ASSERT_TRUE(logged("ui client load state: REDIAL MEMORY", lists)) << log();
    // The list on the screen: location 7 marked (light on dark), 8 below.
    EXPECT_TRUE(harness::eventually([&] {
        std::vector<uint8_t> frame = golden::shown(*devsim);
        return drawn_somewhere(frame, "07:<2>123", 0xFFFFFF) && drawn_somewhere(frame, "08:", 0x000000);
    })) << "the memory list";
    press(key_snd);
    auto memory = next_invite(4);
    ASSERT_TRUE(memory) << log();
    EXPECT_EQ(memory->user, "123");
    ASSERT_TRUE(end_call()) << failure;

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
    ASSERT_TRUE(end_call()) << failure;

    // The side key in the idle screen: the earpiece one step up, its gain
    // at the DSP, the volume screen; STO keeps it.
    long gains = devsim->count("vpdspctl0", "ioctl:0x4004560a");
    press(key_side_up);
    ASSERT_TRUE(harness::eventually([&] { return value("EP_VOL") == ">4"; })) << log();
    EXPECT_TRUE(harness::eventually([&] { return devsim->count("vpdspctl0", "ioctl:0x4004560a") > gains; }));
    // The page's middle line in the middle font, centred, on some row
    // between the title bar and the two notice lines.
    dispd_test::placed volume = {"Earpiece Volume", &middle_font, (160 - 15 * 8) / 2, 0};
    EXPECT_TRUE(harness::eventually([&] {
        std::vector<uint8_t> frame = golden::shown(*devsim);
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
    ASSERT_TRUE(restart_phonectl()) << failure;
    EXPECT_EQ(value("EP_VOL"), ">4");
    ASSERT_TRUE(dial("0101234")) << failure;
    click(key_snd, key_snd_up);
    auto shaped = next_invite(6);
    ASSERT_TRUE(shaped) << log();
    EXPECT_EQ(shaped->user, "986101234");
    ASSERT_TRUE(end_call()) << failure;
}

TEST_F(DiallingEndToEnd, StarCodesChangeTheStore)
{
    // *80: do-not-disturb, kept in the registry over a restart of supd;
    // the next caller is refused and nothing rings.
    ASSERT_TRUE(dial("*80")) << failure;
    ASSERT_TRUE(harness::eventually([&] { return value("ENABLE_DO_NOT_DISTURB") == ">1"; })) << log();
    press(key_end);
    supd.stop();
    store.reset();
    ASSERT_TRUE(start_supd()) << failure;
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
    ASSERT_TRUE(dial("*01")) << failure;
    ASSERT_TRUE(harness::eventually([&] { return log().find("digit_buf = [10.7.0.5]") != std::string::npos; }))
        << log();
    EXPECT_TRUE(harness::eventually([&] { return devsim->count("vpdsp0", "frame") > frames + 8; })) << log();
    press(key_end);

    // *03 and an address: stored as eth0's fixed address.
    int hangups = count("send to voipd: hu");
    ASSERT_TRUE(dial("*03192*168*0*10")) << failure;
    click(key_snd, key_snd_up);
    ASSERT_TRUE(harness::eventually([&] { return value("ETH0_IPADDR") == ">192.168.0.10"; })) << log();
    // The mode is written after the address.
    EXPECT_TRUE(harness::eventually([&] { return value("ETH0_MODE") == ">FIXED"; })) << value("ETH0_MODE");

    // The full reset: the partitions zeroed, the counters kept in the
    // registry, and supd's reboot.
    ASSERT_EQ(store->request("UPTIME_COUNTER=42", 1000ms), "!OK");
    ASSERT_TRUE(logged("send to voipd: hu", hangups)) << "the call not cleared";
    ASSERT_TRUE(dial("*02253310")) << failure;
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
