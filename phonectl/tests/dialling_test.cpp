// The dialling screen: off hook with the first digit, the auto-dial time,
// the typed number and its limits, redial, the SND release, dialling from
// the fifo, the queue key's steps and the end of a call in the screen.
#include "dial_fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using Dialling = DialTest;

TEST_F(Dialling, AnIdleDigitGoesOffHookAndIsDialledAfterTheAutoDialTime)
{
    struct Case {
        std::optional<std::string> setting;
        int seconds;
    } cases[] = {{std::nullopt, 5}, {"0", 5}, {"-3", 5}, {"", 5}, {"12", 12}, {"7x", 7}};
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting.value_or("<unset>"));
        if (c.setting) {
            ASSERT_EQ(setsyscfg("AUTO_DIAL_TIME", c.setting->c_str()), 0);
        }
        EXPECT_EQ(get_auto_dial_timer(), c.seconds);
        load_idle(&phonectl, -1);
        phone->display->clear();
        key("5");
        EXPECT_EQ(joined(), "hd");
        from_voipd("dial");  // voipd's answer to the off hook
        ASSERT_STREQ(phone->state(), "AWAITING INPUT");
        auto prompts = frames('i'), values = frames('m');
        ASSERT_FALSE(prompts.empty());
        EXPECT_EQ(prompts.back(), screen_text("dial_prompt"));
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back(), "5");
        advance(c.seconds * 1000 - 10);
        EXPECT_EQ(joined(), "");
        advance(20);
        EXPECT_EQ(joined(), "5");
        EXPECT_STREQ(phonectl.redial, "5");
    }
}

TEST_F(Dialling, TypedDigitsBackspaceAndTheirLimit)
{
    start();
    off_hook();
    // Nothing typed: a minute, then the hang-up.
    advance(59990);
    EXPECT_EQ(joined(), "");
    advance(20);
    EXPECT_EQ(joined(), "hu");

    off_hook();
    keys("12");
    EXPECT_STREQ(phonectl.dial_buffer, "12");
    EXPECT_EQ(phonectl.volume_target, 4);
    for (const char *left : {"1", "", ""}) {  // the last on an empty buffer
        key("C");
        EXPECT_STREQ(phonectl.dial_buffer, left);
    }
    advance(59990);
    EXPECT_EQ(joined(), "");
    advance(20);
    EXPECT_EQ(joined(), "hu");

    off_hook();
    keys(std::string(70, '7'));
    EXPECT_EQ(std::string(phonectl.dial_buffer), std::string(63, '7'));
    key("x");  // not a dial key: not typed
    EXPECT_EQ(strlen(phonectl.dial_buffer), 63u);
}

TEST_F(Dialling, SndReleaseDialsTheSubmittedTextShapedByThePrefixRules)
{
    struct Case {
        std::optional<std::string> mode, access;
        const char *typed, *sent;
    } cases[] = {
        {std::nullopt, std::nullopt, "101", "101"},
        {"AS_DEFAULT_VOICE_GW", "9", "0101234", "986101234"},
        {"AS_DEFAULT_VOICE_GW", "9", "0049301", "949301"},
        {"AS_LAN_PHONE", std::nullopt, "12", "7712"},
    };
    start({{"ENDPOINT_TYPE", "SIP"}, {"LAN_PHONE_SUBNET", "77"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        setsyscfg("ENDPOINT_MODE", c.mode.value_or("").c_str());
        setsyscfg("ACCESS_KEY", c.access.value_or("").c_str());
        init_vgw_prefix(&phonectl);
        off_hook();
        keys(c.typed);
        input(c.typed);  // SND's press submits the text
        key("A");        // its release dials it
        EXPECT_EQ(joined(), c.sent);
        EXPECT_STREQ(phone->state(), "AWAITING INPUT");
        if (!c.mode) {
            EXPECT_EQ(phone->display->last_text(), screen_text("dialing_101"));
        }
        key("A");  // a second release places no second call
        advance(60000);  // and no timer runs once the number went
        EXPECT_EQ(joined(), "");
    }
}

TEST_F(Dialling, PoundRedialsOrIsTypedAndTheAcpLineSetsTheOutput)
{
    start();
    off_hook();
    key("#");  // nothing dialled yet: nothing to redial
    EXPECT_EQ(joined(), "");
    ASSERT_EQ(phone->devsim->command("dsp vpdspctl0 line 34 0"), "ok");
    keys("42");
    input("42");
    key("A");
    EXPECT_EQ(joined(), "42");
    EXPECT_EQ(acp_out, 1);  // the line reads 0: the ACP output

    ASSERT_EQ(phone->devsim->command("dsp vpdspctl0 line 34 1"), "ok");
    off_hook();
    key("#");  // redial: off hook again, the number pre-filled
    EXPECT_EQ(joined(), "hd");
    EXPECT_STREQ(phonectl.dial_buffer, "42");
    EXPECT_EQ(acp_out, 0);
    advance(5000);
    EXPECT_EQ(joined(), "42");

    ASSERT_EQ(setsyscfg("POUND_KEY_AS_DIGIT", "1"), 0);
    off_hook();
    keys("1#");
    EXPECT_STREQ(phonectl.dial_buffer, "1#");
}

TEST_F(Dialling, AppDialFromTheFifoAndTheQueueKeysSteps)
{
    start();
    int fifo = open(phone->root.at("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "D201\n", 5), 5);
    close(fifo);
    EXPECT_TRUE(phone->until([&] { return phonectl.redial[0] != 0; }));
    EXPECT_EQ(joined(), "hd 201");
    EXPECT_STREQ(phone->state(), "AWAITING INPUT");

    key("q");
    EXPECT_EQ(joined(), "hf");
    advance(990);
    EXPECT_EQ(joined(), "");
    advance(20);
    EXPECT_EQ(joined(), ":transfer queue_9");
    advance(990);
    EXPECT_EQ(joined(), "");
    EXPECT_STREQ(phone->state(), "AWAITING INPUT");  // the loop went on meanwhile
    advance(20);
    EXPECT_EQ(joined(), "hu");
    EXPECT_STREQ(phone->state(), "IDLE");
}

TEST_F(Dialling, ACallEndingInTheScreenLeavesForIdleTwoSecondsLater)
{
    start();
    off_hook();
    keys("101");
    advance(5000);
    EXPECT_EQ(joined(), "101");
    from_voipd("CDR");
    EXPECT_STREQ(phone->state(), "IN WAITING CALL END STATE");
    advance(1990);
    EXPECT_EQ(joined(), "");
    advance(20);
    EXPECT_EQ(joined(), "hu");
    EXPECT_STREQ(phone->state(), "IDLE");

    off_hook();
    from_voipd("idle");  // voipd's line is idle again
    EXPECT_STREQ(phone->state(), "IDLE");
    EXPECT_EQ(phonectl.off_hook, 0);
}

} // namespace
