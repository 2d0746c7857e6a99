// The volume levels: the side keys step the selected level, the gains go
// to the DSP, the bars and screens show, FCN 1 and 2 pick the ringer and
// the key tone, STO keeps a level; in a call the screen is on channel 2;
// the colour display's up/down scheme uses the overlay channel.
#include "dial_fixture.h"

namespace {

using Volume = DialTest;

TEST_F(Volume, SideKeysStepTheSelectedLevel)
{
    start({{"SAVEEP_VOL", "5"}, {"SAVERG_VOL", "0"}, {"SAVEKT_VOL", "0"}});
    struct Case {
        const char *key;
        const char *variable, *value;
        int gain;             // the gain afterwards
        const char *screen;   // the volume screen
        int bars;
    } cases[] = {
        {"l", "EP_VOL", "5", -11, "earpiece", 5},  // at most 5
        {"r", "EP_VOL", "4", -28, "earpiece", 4},
        {"G", "RG_VOL", "0", -96, "ringer", 0},    // FCN 1: the ringer, unchanged
        {"r", "RG_VOL", "0", -96, "ringer", 0},    // at least 0
        {"l", "RG_VOL", "1", -79, "ringer", 1},
        {"g", "KT_VOL", "0", -60, "key_tone", 0},  // FCN 2: the key tone
        {"l", "KT_VOL", "1", -53, "key_tone", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.variable);
        load_idle(&phonectl, -1);
        key(c.key);
        EXPECT_EQ(value(c.variable), c.value);
        EXPECT_NE(phone->store->saved().find(std::string(c.variable) + "=\"" + c.value + "\""), std::string::npos);
        int gain = c.screen[0] == 'e' ? ep_vol : c.screen[0] == 'r' ? rg_vol : kt_vol;
        EXPECT_EQ(gain, c.gain);
        EXPECT_EQ(phone->display->last_text(), screen_text(c.screen));
        auto icons = frames('B');
        ASSERT_FALSE(icons.empty());
        std::string bars = c.bars ? std::string{3, char(c.bars)} : std::string(1, 3);
        EXPECT_EQ(icons.back(), bars);
        EXPECT_EQ(phonectl.volume_icon_shown, 1);
    }
    // The click at the key-tone gain, ended by the arrow timer.
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045601"), int_request(6));
    EXPECT_EQ(phone->dsp_last("ioctl:0x4004560a"), int_request(kt_vol & 0xff));

    // The 2 s time-out: the bars hidden, the side keys on the earpiece again.
    advance(2010);
    EXPECT_EQ(frames('B').back(), std::string("\x03\xff"));
    EXPECT_EQ(phonectl.volume_target, 1);
    key("l");
    EXPECT_EQ(value("EP_VOL"), "5");
}

TEST_F(Volume, StoKeepsTheLevelForTheNextStart)
{
    start({{"SAVERG_VOL", "2"}});
    key("G");
    key("l");
    EXPECT_EQ(value("RG_VOL"), "3");
    EXPECT_EQ(value("SAVERG_VOL"), "2");
    key("Y");
    EXPECT_EQ(value("SAVERG_VOL"), "3");
    EXPECT_NE(phone->store->saved().find("SAVERG_VOL=\"3\""), std::string::npos);

    key("l");  // not kept: only the live level moves (a restart takes
    EXPECT_EQ(value("RG_VOL"), "4");  // the kept one, end to end)
    EXPECT_EQ(value("SAVERG_VOL"), "3");
}

const struct ui_state_row talking[] = {{nullptr, nullptr}};

TEST_F(Volume, InACallTheScreenIsOnChannelTwo)
{
    start();
    size_t before = phone->display->connections();
    set_volume_in_call(&phonectl, "l", "IN CALLING STATE", talking);
    settle();
    EXPECT_EQ(phonectl.channel, 2);
    EXPECT_EQ(phone->display->connections(), before + 1);
    auto texts = phone->display->frames(int(before));  // the new connection's frames
    bool shown = false;
    for (const auto &f : texts)
        shown |= f.code == 'T' && f.payload == screen_text("earpiece");
    EXPECT_TRUE(shown);
    EXPECT_STREQ(phone->state(), "IN CALLING STATE");
    EXPECT_EQ(value("EP_VOL"), "4");
}

TEST_F(Volume, UpDownOnTheColourDisplayUsesTheOverlayAndSavesAfterASecond)
{
    start({{"speaker", "1"}, {"ring", "5"}});
    size_t before = phone->display->connections();
    off_hook();
    key("u");
    EXPECT_EQ(phonectl.channel, 3);
    EXPECT_EQ(phone->display->connections(), before + 1);
    auto overlay = phone->display->frames(int(before));
    ASSERT_FALSE(overlay.empty());
    EXPECT_EQ(overlay.back().payload, "ALPHABET:SPEAKER: ***");
    EXPECT_EQ(phonectl.audio->speaker, 2);
    advance(990);
    EXPECT_EQ(value("speaker"), "1");
    advance(20);
    EXPECT_EQ(value("speaker"), "2");
    EXPECT_EQ(phonectl.channel, 2);  // the overlay closed

    phonectl.audio->ringing = 1;  // while it rings: the ring level
    key("u");
    EXPECT_EQ(phone->display->frames(int(before) + 1).back().payload, "ALPHABET:RING: ******");
    EXPECT_EQ(phonectl.audio->ring, 5);
}

} // namespace
