// The DSP audio path against devsim's DSP nodes: requests and records,
// tones, the key-tone queue, control messages, the ring writer's frames,
// spoken digits and the PA loopback.
#include "phone_fixture.h"

#include "clock.h"
#include "harness.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// Opens the phone's audio path on simulated DSP nodes and checks what arrives there: the logged
// requests, the frame counts and the sound bytes. start() comes first in each test, since it
// creates the phone, opens the path and fetches the `audio` pointer the other steps use. Playback
// is stepped on a frozen clock with ticks(), so the number of frames is exact. Whatever depends on
// the simulator's own messages is awaited with phone->until(), which keeps the event loop running
// meanwhile.
class Audio : public ::testing::Test {
protected:
    void start(std::vector<harness::StoreVar> vars = {})
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        // Level 3 is the base of the volume numbers in the tests: it gives an earpiece volume of
        // -45, sent as the byte 0xd3.
        vars.push_back({"SAVEEP_VOL", "3"});
        vars.push_back({"PA_MODE_ENABLE", std::nullopt});
        phone = std::make_unique<Phone>(vars);
        ASSERT_TRUE(phone->started);
        ASSERT_EQ(open_audio(&phonectl), 0);
        audio = phonectl.audio;
        ASSERT_NE(audio, nullptr);
    }
    // Counts each request 1, whether it starts a tone or silences one.
    long tones() { return phone->dsp_count("ioctl:0x40045601"); }
    long keys() { return phone->dsp_count("ioctl:0x40045603"); }
    // The sound bytes devsim took from the frames so far.
    std::string payload() { return phone->root.read_file("/var/log/devsim/vpdsp0.payload"); }
    // Ticks of the ring writer on a frozen clock.
    void ticks(int n)
    {
        // The loop gets a turn after each 40 ms step. One large step would not give the writer its
        // separate runs, each of which sends 8 frames of 40 bytes, or 40 ms of sound at 8000 bytes
        // a second.
        for (int i = 0; i < n; i++) {
            app_clock_advance(40);
            phone->turn(1);
        }
    }
    std::unique_ptr<Phone> phone;
    struct audio_path *audio = nullptr;
};

TEST_F(Audio, OpeningSendsTheStartRequestsOnce)
{
    start({{"INBAND_DTMF", "1"}, {"ring", "12345678901234567890"}});
    EXPECT_EQ(phone->dsp_last("ioctl:0x4004560f"), int_request(3));
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045610"), int_request(34));
    // The volume travels as a signed byte in the low eight bits: -6 becomes 0xfa, and the request
    // 0x1fa.
    EXPECT_EQ(phone->dsp_last("ioctl:0x4004560a"), int_request(0x100 + (-6 & 0xff)));
    EXPECT_EQ(audio->inband_dtmf, 1);
    EXPECT_EQ(audio->ring, 123456789);  // the value is read into ten bytes
    EXPECT_EQ(acp_out, 1);              // line 34 reads 0: the ACP output is on
    // Opening a path that is already open must succeed without touching the nodes, so the count of
    // opens stays the same.
    long opens = phone->dsp_count("open");
    EXPECT_EQ(open_audio(&phonectl), 0);
    EXPECT_EQ(phone->dsp_count("open"), opens);
    EXPECT_EQ(phonectl.ep_level, 3);
    EXPECT_EQ(ep_vol, -45);
    EXPECT_EQ(kt_vol, 3 * 7 - 60);
}

TEST_F(Audio, LinesTheirRecordsAndTheFallbackSetUp)
{
    start();
    // Bit 0x8000 marks a DSP line for this call: 0x8005 is accepted, while plain 5 is refused
    // below.
    EXPECT_EQ(vpdsp_gpio_ctl(audio->ctl_fd, 0x8005, 1), 0);
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045653"), int_request(0x251));
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045647"), "bytes 0200200020000000 -> 0");
    EXPECT_EQ(phone->dsp_last("line:0x8005"), "1");
    EXPECT_EQ(vpdsp_gpio_ctl(audio->ctl_fd, 5, 1), -1);  // not a DSP line
    EXPECT_EQ(phone->devsim->command("dsp vpdspctl0 line 34 1"), "ok");
    EXPECT_EQ(vpdsp_gpio_get_state(audio->ctl_fd, 34), 1);
    // A driver without request 83 gets the 8-byte set-up record instead.
    ASSERT_EQ(phone->devsim->command("answer vpdspctl0 0x40045653 -38"), "ok");
    // Error 38 is ENOSYS on Linux, and only that selects the older set-up record. Error 5, an I/O
    // error, makes the call fail instead, and the count stays where the fallback left it.
    long setups = phone->dsp_count("ioctl:0x40045648");
    EXPECT_EQ(vpdsp_gpio_ctl(audio->ctl_fd, 0x8001, 0), 0);
    EXPECT_EQ(phone->dsp_count("ioctl:0x40045648"), setups + 1);
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045648"), "bytes 000000000a000000 -> 0");
    ASSERT_EQ(phone->devsim->command("answer vpdspctl0 0x40045653 -5"), "ok");
    EXPECT_EQ(vpdsp_gpio_ctl(audio->ctl_fd, 0x8001, 0), -1);
    EXPECT_EQ(phone->dsp_count("ioctl:0x40045648"), setups + 1);
}

TEST_F(Audio, TonesAreSentOnlyWhenTheyChange)
{
    start();
    // A change to another tone costs two requests, the last carrying the new tone; a change to
    // silence costs one and a repeated word none. Going from 3 to 6 takes two, 6 again takes none,
    // and 0 takes one.
    struct Case {
        unsigned word;
        long requests;  // requests 1 sent for it
        bool music_left;
    } cases[] = {
        {TONE_KEEP_SOUND | 3, 2, true}, {TONE_KEEP_SOUND | 3, 0, true}, {TONE_KEEP_SOUND, 1, true},
        {TONE_KEEP_SOUND | 3, 2, true},  // the ring sound keeps playing
        {6, 2, false},                   // without the bit the tone stops it
        {6, 0, false}, {0, 1, false}, {7, 2, false},
    };
    // Music runs before the first tone so that play_fd shows which words leave it alone: it stays
    // open while TONE_KEEP_SOUND is set and is closed by the plain 6.
    audio->ops->play_music(audio, "alarm1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        long before = tones();
        audio->ops->play_tone(audio, c.word);
        EXPECT_EQ(tones() - before, c.requests);
        EXPECT_EQ(audio->play_fd >= 0, c.music_left);
    }
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045601"), int_request(7));
}

TEST_F(Audio, KeyTonesQueueUntilTheDspEndsEach)
{
    start({{"INBAND_DTMF", std::nullopt}});
    testing::internal::CaptureStderr();
    for (int key : {'1', '*', '#'})
        EXPECT_EQ(audio->ops->play_dtmf(audio, key), 0);
    // The event loop has not run since the three keys were given, so only the first has reached
    // the DSP and the other two wait in the queue.
    EXPECT_EQ(keys(), 1);
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045603"), int_request(0x8101));
    // Running the loop lets the end of one tone send the next key. The low byte is the key's code:
    // 1 for the digit 1, and 12 for the pound key, which comes last.
    EXPECT_TRUE(phone->until([&] { return keys() == 3; }));
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045603"), int_request(0x810c));
    EXPECT_TRUE(phone->until([&] { return audio->dtmf_queue[0] == 0; }));
    // Keys sounded in a call are what the user dials: the log never says which.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("dsp_play_dtmf(): key given"), std::string::npos) << log;
    for (const char *shown : {"key=49", "key=42", "key=35", "#(35)", "*(42)"})
        EXPECT_EQ(log.find(shown), std::string::npos) << shown;
    // After the end of each tone the earpiece is put back.
    EXPECT_EQ(phone->dsp_last("ioctl:0x4004560a"), int_request(-45 & 0xff));

    // 127 keys wait; the 128th is refused; stopping empties the queue.
    ASSERT_EQ(phone->devsim->command("answer vpdspctl0 0x40045603 0"), "ok");
    // No turn of the event loop happens while the keys are given, so none leaves the queue: of 130
    // attempts 127 are taken and 3 refused.
    int taken = 0;
    for (int i = 0; i < 130; i++)
        taken += audio->ops->play_dtmf(audio, '5') == 0;
    EXPECT_EQ(taken, 127);
    EXPECT_EQ(audio->ops->play_dtmf(audio, 'x'), -1);
    audio->ops->stop_music(audio);
    EXPECT_EQ(audio->dtmf_queue[0], 0);
}

TEST_F(Audio, AcpLineMessagesUnlessPaModeIsOn)
{
    start();
    ASSERT_EQ(acp_out, 1);
    // Both messages are 128 bytes written as hex and differ only in byte 8, which is 1 for the
    // high line. The output follows the line inverted: high switches it off, low switches it on.
    std::string high = "ef" + std::string(14, '0') + "0100" + std::string(236, '0');
    std::string low = "ef" + std::string(254, '0');
    ASSERT_EQ(phone->devsim->command("send vpdspctl0 " + high), "ok 1");
    EXPECT_TRUE(phone->until([] { return acp_out == 0; }));
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045604"), int_request(9));
    setsyscfg("PA_MODE_ENABLE", "1");
    ASSERT_EQ(phone->devsim->command("send vpdspctl0 " + low), "ok 1");
    // An ignored message leaves nothing to wait for, so the loop runs, pauses 50 ms for a late
    // arrival and runs again before the output is checked.
    phone->turn(20);
    usleep(50000);
    phone->turn(20);
    EXPECT_EQ(acp_out, 0);
    // The same message works once PA mode is off, which shows that the setting held it back and
    // that it is looked up while the path is open.
    setsyscfg("PA_MODE_ENABLE", "0");
    ASSERT_EQ(phone->devsim->command("send vpdspctl0 " + low), "ok 1");
    EXPECT_TRUE(phone->until([] { return acp_out == 1; }));
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045604"), int_request(1));
}

TEST_F(Audio, RingFramesCarryTheSoundDataInOrderAndLoop)
{
    start();
    // 1000 bytes fill 25 frames exactly, and 88 frames play them three times plus 13 frames. 50
    // bytes need two frames, the second with 10 bytes of sound and 30 of silence, and 24 frames
    // repeat them twelve times.
    struct Case {
        size_t size;
        int ticks;
    } cases[] = {{1000, 10}, {50, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = pattern(c.size, 3);
        phone->root.write_file("/usr/au/alarm.au", au_file(data));
        phone->root.write_file("/var/log/devsim/vpdsp0.payload", "");
        long frames = phone->devsim->count("vpdsp0", "frame");
        // The clock is frozen before playback starts; otherwise real time could add ticks and the
        // frame count would vary.
        app_clock_freeze(true);
        ASSERT_EQ(audio->ops->play_music(audio, "alarm"), 0);
        EXPECT_EQ(phone->devsim->last("vpdsp0", "mode"), "0x10028");
        ticks(c.ticks);
        audio->ops->stop_music(audio);
        app_clock_freeze(false);
        long want = 8L * (c.ticks + 1);  // the first tick runs at once
        // Frames are counted in the simulator's process, a little after they are written, so the
        // count is awaited before it is compared.
        phone->until([&] { return phone->devsim->count("vpdsp0", "frame") - frames >= want; });
        long sent = phone->devsim->count("vpdsp0", "frame") - frames;
        EXPECT_EQ(sent, want);
        EXPECT_EQ(phone->devsim->last("vpdsp0", "mode"), "0xff0000");
        // Each frame's 40 bytes; the last of the file padded with silence.
        std::string file_frames;
        for (size_t at = 0; at < data.size(); at += 40) {
            std::string part = data.substr(at, 40);
            file_frames += part + std::string(40 - part.size(), '\xd5');
        }
        // Stopping can fall in the middle of the sound, so whole repetitions are built first and
        // then cut to the number of frames sent.
        std::string expected;
        while (expected.size() < size_t(sent) * 40)
            expected += file_frames;
        expected.resize(size_t(sent) * 40);
        EXPECT_TRUE(payload() == expected) << "payload differs";
    }
    // Sequence numbers and timestamps step per frame.
    std::string a = phone->devsim->last("vpdsp0", "frame");
    EXPECT_EQ(a.rfind("1 20 ", 0), 0u) << a;
}

TEST_F(Audio, DigitsAreSpokenAfterAPauseAndStopAtTheirEnd)
{
    start();
    // Each file holds one frame of a single letter, A for 0 up to K for the dot, so one byte per
    // frame tells which file was played: "12.5" reads back as BCKF.
    const char *files[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "dot"};
    for (int i = 0; i < 11; i++)
        phone->root.write_file(std::string("/usr/au/digit/") + files[i] + ".au", au_file(std::string(40, char('A' + i))));
    struct Case {
        // A character without a sound file ends the announcement: "1a2" speaks the 1 and never
        // reaches the 2.
        const char *digits, *spoken;
    } cases[] = {{"12.5", "BCKF"}, {"1a2", "B"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digits);
        phone->root.write_file("/var/log/devsim/vpdsp0.payload", "");
        app_clock_freeze(true);
        ASSERT_EQ(audio->ops->play_digit(audio, c.digits), 0);
        // The loop turns but the frozen clock stands still, so nothing may be sent until ticks()
        // moves time past the pause.
        phone->turn(3);
        EXPECT_EQ(payload(), "");  // the pause
        ticks(6);
        app_clock_freeze(false);
        phone->until([&] { return payload().size() >= 40 * strlen(c.spoken); });
        std::string spoken;
        for (size_t at = 0; at < payload().size(); at += 40)
            spoken += payload()[at];
        EXPECT_EQ(spoken, c.spoken);
        // The path closes by itself after the last digit; no stop_music() is called here.
        EXPECT_EQ(audio->play_fd, -1);
        EXPECT_EQ(phone->devsim->last("vpdsp0", "mode"), "0xff0000");
    }
}

TEST_F(Audio, PaTalkPathEchoesTheMicrophoneAndSurvivesAnError)
{
    start();
    ASSERT_EQ(audio->ops->set_port(audio, 112, 1), 0);
    EXPECT_EQ(phone->devsim->last("vpdsp0", "mode"), "0x80010028");
    EXPECT_EQ(phone->dsp_last("line:0x8005"), "1");
    EXPECT_TRUE(phone->until([&] { return phone->devsim->count("vpdsp0", "frame") >= 5; }));
    // devsim goes away: the read fails, the path ends, the program goes on.
    testing::internal::CaptureStderr();
    // Ending the simulator takes the nodes away while the loopback is in use. The path must close
    // its descriptor by itself, and a later tone must still return 0.
    phone->devsim->process().stop();
    EXPECT_TRUE(phone->until([&] { return audio->play_fd == -1; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("loopback "), std::string::npos) << err;  // the read or the write
    EXPECT_EQ(err.find("msg.type"), std::string::npos) << "a gone control node is not read";
    EXPECT_EQ(audio->ops->play_tone(audio, 2), 0);
}

} // namespace
