// The resting screens: start-up polling for the DSP, the registered screen
// by PBX and PA mode, the incoming-call screen, pickup, and the pages the
// idle keys open on the phone's web server (nginx here).
#include "phone_fixture.h"

#include "clock.h"
#include "nginx.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

using namespace std::chrono_literals;

// The zero timeout makes this a mere look at the descriptor, so it can be called again and again
// inside until().
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

class Screens : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies can take the
    // namespace for granted.
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    // By default the phone gets both DSP nodes. A test that wants the DSP absent passes an empty
    // list for the nodes.
    void start(std::vector<harness::StoreVar> vars, std::vector<std::string> nodes = {
                                                        "/dev/vpdsp0:/dev/vpdsp", "/dev/vpdspctl0:/dev/vpdspctl"})
    {
        phone = std::make_unique<Phone>(vars, nodes);
        ASSERT_TRUE(phone->started);
    }
    // The whole text must match, line breaks and blanks included. On failure the tests print
    // last_text(), which is what the display got instead.
    bool shows(const std::string &text)
    {
        return phone->until([&] { return phone->display->last_text() == text; });
    }
    std::unique_ptr<Phone> phone;
};

// The phone starts without DSP nodes and must stay in START UP with no audio object. The nodes
// appear only later, so it is the repeated look for them that has to find them.
TEST_F(Screens, StartUpPollsEverySecondUntilTheDspIsThere)
{
    start({{"PBX_MODE", std::nullopt}}, {});
    phone->turn(5);
    EXPECT_STREQ(phone->state(), "START UP");
    EXPECT_EQ(phonectl.audio, nullptr);
    harness::Devsim devsim(phone->root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdspctl0:/dev/vpdspctl"});
    ASSERT_TRUE(devsim.ready());
    EXPECT_TRUE(phone->until([] {
        // Each check moves the application clock on by 200, so the polling timer comes due without
        // a real wait of that length.
        app_clock_advance(200);
        return phonectl.audio != nullptr;
    }));
    // Finding the DSP opens the audio but does not leave START UP; the other tests send "SVRD" for
    // that.
    EXPECT_STREQ(phone->state(), "START UP");
    EXPECT_EQ(phonectl.audio_open, 1);
}

TEST_F(Screens, RegisteredScreenByPbxAndPaMode)
{
    start({{"PBX_MODE", std::nullopt}, {"PA_MODE_ENABLE", std::nullopt}});
    const char *acp = "disp\n<S  To Call USA/Canada,  \n<SDial 9+1+XXX+XXX+XXXX\n<STo Call Outside USA/Canada,\n<SDial "
                      "9+Country Code+Number\n<S                                    \n<SOr Dial Extension Number\n<S   "
                      "      ACP         \n\nnotify\n<LSetup Menu: Press FCN 4\n";
    const char *pbx_pa = "disp\n<S  To Place a Call,  \n<SDial 00+Country Code+Number\n<S  To Call USA/Canada,  \n<SDial "
                         "00+1+XXX+XXX+XXX\n<S                                    \n<SOr Dial Extension Number\n<S    "
                         "     PA         \n\nnotify\n<LSetup Menu: Press FCN 4\n";
    phone->line("SVRD");
    EXPECT_TRUE(shows(acp)) << phone->display->last_text();
    // The PA switch is changed in the store and the PBX mode in the running context. Neither draws
    // anything here: the "idle" line that follows brings up the new screen.
    setsyscfg("PA_MODE_ENABLE", "1");
    phonectl.pbx_mode = '2';
    phone->line("idle");
    EXPECT_TRUE(shows(pbx_pa)) << phone->display->last_text();
    phonectl.network_up = 0;  // no network: the waiting screen
    phone->line("idle");
    EXPECT_TRUE(shows("disp\n<MWaiting for\n<MSystem Availability...\n\nnotify\n<MSetup Menu: Press FCN 4\n"));
}

// The screen depends on the length of the number and on the name. The two digits of "12" show as
// an extension without the name, three or more show the name above the number, and an empty name
// becomes GUEST.
TEST_F(Screens, IncomingCallScreenAndPickup)
{
    start({{"PBX_MODE", std::nullopt}});
    phone->line("SVRD");
    struct Case {
        const char *datagram, *screen;
    } cases[] = {
        {"ci(12,Bob)", "disp\n<SExtension 12\n<LIncoming Call\n\nnotify\n<MPress SND to answer\n"},
        {"ci(123,Bob)", "disp\n<SBob\n<S123\n<LIncoming Call\n\nnotify\n<MPress SND to answer\n"},
        {"ci(1234,)", "disp\n<SGUEST\n<S1234\n<LIncoming Call\n\nnotify\n<MPress SND to answer\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        phone->line(c.datagram);
        EXPECT_TRUE(shows(c.screen)) << phone->display->last_text();
        EXPECT_STREQ(phone->state(), "IN RINGING STATE");
        // The caller gives up: its call record ends the ringing.
        phone->line("CDR I 1234 \"Bob\" 0 0");
        // The hang-up must be read in each round, or the next receive() would get this old
        // datagram.
        EXPECT_EQ(phone->voipd->receive().value_or(""), "hu\n");
        EXPECT_STREQ(phone->state(), "IDLE");
    }
    // The name comes from the last "ci" line, which had none, and not from the "Bob" in the call
    // record.
    EXPECT_STREQ(phonectl.remote_party, "GUEST 1234");

    ASSERT_TRUE(phone->display->send('K', "p"));  // the pickup key
    // The key travels over the display connection, so until() has to turn the phone's loop before
    // voipd has anything to read.
    EXPECT_TRUE(phone->until([&] { return readable(phone->voipd->fd()); }));
    EXPECT_EQ(phone->voipd->receive().value_or(""), "hd\n");
    // The length 8 is given because the datagram has a zero byte inside: six letters, the zero and
    // the line feed. Without it the string would end after "pickup".
    EXPECT_EQ(phone->voipd->receive().value_or(""), std::string("pickup\0\n", 8));
    phonectl.pbx_mode = '2';
    ASSERT_TRUE(phone->display->send('K', "p"));
    // In PBX mode '2' the key sends nothing, which can only be shown by waiting a while; 500 ms
    // keeps that short.
    EXPECT_FALSE(phone->until([&] { return readable(phone->voipd->fd()); }, 500ms));
}

TEST_F(Screens, IdleKeysOpenThePagesOfTheWebServer)
{
    harness::Root pages;
    pages.write_file("/pages/record/outgoing-calls2.xml", "<menu><title>Out</title></menu>");
    pages.write_file("/pages/phonebook/phonebook.xml", "<menu><title>Book</title></menu>");
    harness::Nginx web(pages, pages.path());
    ASSERT_TRUE(web.ready());
    start({{"PBX_MODE", std::nullopt}});
    phone->line("SVRD");
    struct Case {
        const char *key, *request;
    } cases[] = {
        {"u", "GET /pages/record/outgoing-calls2.xml HTTP/1.0"},
        {"P", "GET /pages/phonebook/phonebook.xml HTTP/1.0"},
        {"i", "GET /pages/record/outgoing-calls2.xml HTTP/1.0"},
    };
    // Counts the requests already checked. A repeated page, as for "u" and "i", is thus not taken
    // for a new request.
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // The key before has opened a page, so the phone is put back to idle, where these keys
        // have this meaning.
        load_idle(&phonectl, -1);
        ASSERT_TRUE(phone->display->send('K', c.key, 0));  // phonectl's own connection
        EXPECT_TRUE(phone->until([&] { return web.lines().size() > seen; })) << c.key;
        seen = web.lines().size();
        EXPECT_EQ(web.lines().back(), c.request);
    }
}

} // namespace
