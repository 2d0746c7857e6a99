// The codec back end against devsim's sound device and lines: a handset
// without the DSP control node plays through "/dev/audio" (requests per
// operation, looping sound blocks taken at the device's pace) and sets its
// outputs on "/dev/gpio"; its sound files come from "/usr/au", with the
// ring tone's own file only for a plain RING_TONE name.
#include "phone_fixture.h"

#include "backlight.h"
#include "codec_audio.h"

#include "clock.h"
#include "harness.h"
#include "syscfg.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class Codec : public ::testing::Test {
protected:
    void start(std::vector<harness::StoreVar> vars = {})
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        vars.push_back({"PA_MODE_ENABLE", std::nullopt});
        phone = std::make_unique<Phone>(vars, std::vector<std::string>{"/dev/audio", "/dev/gpio"});
        ASSERT_TRUE(phone->started);
        ASSERT_EQ(open_audio(&phonectl), 0);
        audio = phonectl.audio;
        ASSERT_EQ(audio->ops, &ep7211_ops);
    }
    std::string last(const std::string &event) { return phone->devsim->last("audio", event); }
    long count(const std::string &event) { return phone->devsim->count("audio", event); }
    std::string line(int n) { return phone->devsim->command("gpio gpio line " + std::to_string(n)); }
    std::string sound() { return phone->root.read_file("/var/log/devsim/audio.sound"); }
    std::unique_ptr<Phone> phone;
    struct audio_path *audio = nullptr;
};

TEST_F(Codec, EachOperationItsRequests)
{
    start({{"TONE_MODE", "UK"}});
    EXPECT_EQ(last("ioctl:0x75"), "value 4 -> 0");  // the tone mode at opening
    EXPECT_EQ(bl, nullptr);                          // no backlight on this handset
    struct Case {
        const char *what;
        std::function<int()> op;
        int result;
        const char *event, *detail;  // the request it ends with
    } cases[] = {
        {"tone", [&] { return audio->ops->play_tone(audio, 3); }, 0, "ioctl:0x6e", "value 3 -> 0"},
        {"stop tone", [&] { return audio->ops->play_tone(audio, 0); }, 0, "ioctl:0x6f", "value 0 -> 0"},
        {"mute", [&] { return audio->ops->mute(audio, 1); }, 0, "ioctl:0x3731", "value 1 -> 0"},
        {"dtmf on", [&] { return audio->ops->enable_dtmf(audio, 1); }, 0, "ioctl:0x3729", "value 1 -> 0"},
        {"setfm", [&] { return audio->ops->setfm(audio, 2); }, 0, "ioctl:0x3732", "value 2 -> 0"},
        {"key 5", [&] { return audio->ops->play_dtmf(audio, '5'); }, 0, "ioctl:0x3736", "value 5 -> 0"},
        {"key x", [&] { return audio->ops->play_dtmf(audio, 'x'); }, -1, "ioctl:0x3736", "value 5 -> 0"},
        {"digits", [&] { return audio->ops->play_digit(audio, "12"); }, -1, "ioctl:0x3736", "value 5 -> 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), c.result);
        EXPECT_EQ(last(c.event), c.detail);
    }
    // The same tone twice: once; every tone sends the tone mode again.
    long modes = count("ioctl:0x75"), tones = count("ioctl:0x6e");
    audio->ops->play_tone(audio, 7);
    audio->ops->play_tone(audio, 7);
    EXPECT_EQ(count("ioctl:0x6e"), tones + 1);
    EXPECT_EQ(count("ioctl:0x75"), modes + 1);
    // The key tone ends 100 ms later on the loop; a key meanwhile sounds at
    // once and starts its own 100 ms.
    app_clock_freeze(true);
    long keys = count("ioctl:0x3736");
    audio->ops->play_dtmf(audio, '1');
    app_clock_advance(60);
    phone->turn();
    audio->ops->play_dtmf(audio, '#');
    EXPECT_EQ(last("ioctl:0x3736"), "value 12 -> 0");
    app_clock_advance(60);
    phone->turn();
    EXPECT_EQ(count("ioctl:0x3736"), keys + 2);
    app_clock_advance(40);
    EXPECT_TRUE(phone->until([&] { return count("ioctl:0x3736") == keys + 3; }));
    EXPECT_EQ(last("ioctl:0x3736"), "value 0 -> 0");
    app_clock_freeze(false);
}

TEST_F(Codec, PortsSetTheirLines)
{
    start();
    struct Case {
        int port, value;
        std::vector<std::pair<int, int>> lines;
    } cases[] = {
        {32, 3, {{19, 1}, {26, 1}}}, {32, 0, {{19, 0}, {26, 0}}}, {32, 2, {{19, 1}, {26, 0}}},
        {16, 1, {{17, 0}, {18, 1}}}, {16, 2, {{17, 1}, {18, 0}}}, {48, 5, {{24, 5}}}, {48, 0, {{24, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.value));
        EXPECT_EQ(audio->ops->set_port(audio, c.port, c.value), 0);
        for (auto [n, level] : c.lines)
            EXPECT_EQ(line(n), "ok " + std::to_string(level)) << n;
    }
    EXPECT_EQ(last("ioctl:0x5f0c"), "bytes 00000000 -> 0");  // the output switch follows line 24
    long pins = phone->devsim->count("gpio", "open");
    EXPECT_EQ(audio->ops->set_port(audio, 80, 1), 0);  // not a port of the codec
    EXPECT_EQ(phone->devsim->count("gpio", "open"), pins + 1);
}

TEST_F(Codec, RingingLoopsTheSoundAtTheDevicesPace)
{
    start({{"ENDPOINT_TYPE", "SIP"}, {"SAVERG_VOL", "3"}, {"RING_TONE", std::nullopt}});
    load_idle(&phonectl, -1);
    phone->line("ci(1234,Alice)");
    ASSERT_STREQ(phone->state(), "IN RINGING STATE");
    phone->line("rg1");
    std::string alarm2 = pattern(1000, '2');  // "alarm2" of the fixture
    auto start_ms = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone->until([&] { return sound().size() >= 2 * alarm2.size() + 160; }, 5000ms));
    EXPECT_EQ(sound().substr(0, 2 * alarm2.size()), alarm2 + alarm2);
    // 2160 bytes at 8000 a second take about a quarter of a second.
    auto took = std::chrono::steady_clock::now() - start_ms;
    EXPECT_GE(took, 200ms);
    // Blocks of at most 160 bytes: the file's end is a block of its own.
    EXPECT_GE(count("write") * 160, long(sound().size()));
    EXPECT_GT(count("write") * 160, long(sound().size()) + 100);
    // SND answers without the DSP's ACP line to read.
    ASSERT_TRUE(phone->display->send('K', "S"));
    std::optional<std::string> answer;
    EXPECT_TRUE(phone->until([&] { return (answer = phone->voipd->receive(10ms)).has_value(); }));
    EXPECT_EQ(answer.value_or(""), "hd\n");
    // Stopped: what the device still holds plays out, then nothing more.
    phone->line("ss");
    size_t heard = 0;
    EXPECT_TRUE(phone->until([&] {
        size_t was = heard;
        heard = sound().size();
        phone->until([&] { return false; }, 300ms);
        return sound().size() == was && was == heard;
    }, 5000ms));
}

TEST_F(Codec, RingToneFilesStayInTheSoundDirectory)
{
    struct Case {
        const char *ring_tone;
        bool own_file;  // "/usr/au/alarm.<RING_TONE>.au" exists
        std::string want;
    } cases[] = {
        {"soft", true, "soft"}, {"soft", false, "plain"}, {"x/../../../tmp/evil", true, "plain"},
        {"../x", true, "plain"}, {"a-b_C9", true, "a-b_C9"},
    };
    start({{"RING_TONE", std::nullopt}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ring_tone);
        phone->root.write_file("/usr/au/alarm.au", au_file("plain"));
        std::string own = std::string("/usr/au/alarm.") + c.ring_tone + ".au";
        // The escape needs its directory to resolve.
        phone->root.write_file("/usr/au/alarm.x/.keep", "");
        phone->root.write_file("/usr/au/alarm../.keep", "");
        if (c.own_file)
            phone->root.write_file(own, au_file(c.want == "plain" ? "outside" : c.want));
        else
            unlink(phone->root.at(own).c_str());
        setsyscfg("RING_TONE", c.ring_tone);
        load_music_file(audio);
        ASSERT_NE(audio->sounds, nullptr);
        EXPECT_STREQ(audio->sounds[0].name, "alarm");
        ASSERT_EQ(audio->sounds[0].length, int(c.want.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(audio->sounds[0].data), c.want.size()), c.want);
    }
    // Every name the front end plays has its row.
    std::vector<std::string> names;
    for (struct sound_row *r = audio->sounds; r->name; r++)
        names.push_back(r->name);
    EXPECT_EQ(names, (std::vector<std::string>{"alarm", "alarm1", "alarm2", "alarm3", "music"}));
}

} // namespace
