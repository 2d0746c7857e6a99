// The function menu (lists by PBX mode and PA_MODE_ENABLE, each action)
// and PA mode on devsim's DSP: the PA talk line and the ACP output while
// SND is held, the microphone echoed, the 10 s pause, calls refused.
#include "menu_fixture.h"

#include <poll.h>

namespace {

using menu_test::MenuTest;
using menu_test::screen;
using namespace std::chrono_literals;

class FunctionMenu : public MenuTest {
protected:
    void open(char pbx)
    {
        phonectl.pbx_mode = pbx;
        load_idle(&phonectl, -1);
        key("z");
        ASSERT_EQ(state(), "function_menu");
    }
    // What voipd received, up to `n` datagrams.
    std::vector<std::string> to_voipd(size_t n, std::chrono::milliseconds wait = 2000ms)
    {
        std::vector<std::string> got;
        phone->until([&] {
            struct pollfd p = {phone->voipd->fd(), POLLIN, 0};
            while (poll(&p, 1, 0) > 0)
                got.push_back(phone->voipd->receive().value_or(""));
            return got.size() >= n;
        }, wait);
        return got;
    }
};

TEST_F(FunctionMenu, ListByPbxModeAndPaSetting)
{
    ASSERT_NO_FATAL_FAILURE(start({{"PA_MODE_ENABLE", "1"}}));
    open('0');
    EXPECT_EQ(last('M'), screen("function_pam"));
    struct Case {
        char pbx;
        const char *pa, *menu;
    } cases[] = {{'0', "0", "function_acp_8"}, {'1', nullptr, "function_acp_8"}, {'2', "1", "function_sbm_8"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.menu);
        setsyscfg("PA_MODE_ENABLE", c.pa ? c.pa : "");
        function_menu_acp.cursor = function_menu_sbm.cursor = 1;  // cursors are kept between visits
        open(c.pbx);
        for (int i = 0; i < 7; i++)
            key("r");  // from item 1 to item 8
        EXPECT_EQ(last('M'), screen(c.menu));
        EXPECT_EQ(state(), "function_menu");
    }
}

TEST_F(FunctionMenu, EachItemItsAction)
{
    ASSERT_NO_FATAL_FAILURE(start({{"PA_MODE_ENABLE", "1"}, {"SECU_CODE", "1"}, {"ADMIN_PASSWORD", "a"}, {"LOCK_CODE", "123"}}));
    struct Case {
        char pbx;
        const char *key, *state;
    } cases[] = {
        {'0', "0", "LOCK"},          {'0', "3", "function_menu"}, {'0', "4", "setup_menu"},
        {'0', "5", "LOCK"},          {'0', "6", "function_menu"}, {'0', "7", "function_menu"},
        {'0', "8", "PA_Mode_idle"},  {'2', "8", "function_menu"}, {'0', "B", "IDLE"},
        {'0', "L", "LOCK"},          {'0', "y", "LOCK"},          {'0', "M", "setup_menu"},
        {'0', "a", "PA_Mode_idle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.pbx) + " " + c.key);
        open(c.pbx);
        key(c.key);
        EXPECT_EQ(state(), c.state);
    }
    EXPECT_EQ(last('T'), screen("pa_idle"));
    // The cursor's item on SND: 4 is the setup menu.
    open('0');
    keys("rrr");
    key("S");
    EXPECT_EQ(state(), "setup_menu");

    // Pickup: "hd" and "pickup" with its terminator, not with PBX mode 2.
    testing::internal::CaptureStderr();
    open('2');
    key("9");
    EXPECT_TRUE(to_voipd(1, 300ms).empty());
    EXPECT_EQ(state(), "function_menu");
    open('0');
    key("9");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(to_voipd(2), (std::vector<std::string>{"hd\n", std::string("pickup\0\n", 8)}));
    EXPECT_EQ(state(), "IDLE");
    EXPECT_NE(err.find("do pick up ..."), std::string::npos);
    EXPECT_NE(err.find("event = OnKeyPress data = 9"), std::string::npos);

    // With PA_MODE_ENABLE "0" key 8 does nothing.
    setsyscfg("PA_MODE_ENABLE", "0");
    open('0');
    key("8");
    EXPECT_EQ(state(), "function_menu");
}

TEST_F(FunctionMenu, PaModeTalksWhileSndIsHeld)
{
    ASSERT_NO_FATAL_FAILURE(start({{"PA_MODE_ENABLE", "1"}}));
    ASSERT_NE(phonectl.audio, nullptr);
    app_clock_freeze(true);
    open('0');
    key("8");
    ASSERT_EQ(state(), "PA_Mode_idle");
    testing::internal::CaptureStderr();
    key("S");  // SND pressed
    EXPECT_EQ(state(), "PA_Mode_talk");
    EXPECT_EQ(phone->dsp_last("line:0x8005"), "1");
    EXPECT_EQ(acp_out, 10);
    long frames = phone->devsim->count("vpdsp0", "frame");
    EXPECT_TRUE(phone->until([&] { return phone->devsim->count("vpdsp0", "frame") >= frames + 5; }))
        << "the microphone echoed to the PA line";
    wait(60);  // no pause while talking
    EXPECT_EQ(state(), "PA_Mode_talk");
    // A call is refused in either state, and the phone stays in PA mode.
    phone->line("ci(123,Bob)");
    EXPECT_EQ(to_voipd(1), std::vector<std::string>{"hu\n"});
    EXPECT_EQ(state(), "PA_Mode_talk");
    key("A");  // SND released
    EXPECT_EQ(state(), "PA_Mode_idle");
    EXPECT_EQ(phone->dsp_last("line:0x8005"), "0");
    EXPECT_EQ(acp_out, 0);
    phone->line("ci(123,Bob)");
    EXPECT_EQ(to_voipd(1), std::vector<std::string>{"hu\n"});
    EXPECT_EQ(state(), "PA_Mode_idle");
    std::string err = testing::internal::GetCapturedStderr();
    for (const char *line : {"pa_mode.cpp:", "Talking in PA Mode\n", "Set ACP_OUT 10\n", "Set ACP_OUT 0\n",
                             "Stop talking in PA Mode\n", "Reject call in PA Mode\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line;
    // The 10 s pause runs from the release; END leaves at once.
    wait(9);
    EXPECT_EQ(state(), "PA_Mode_idle");
    key("S");
    key("A");
    wait(9);
    EXPECT_EQ(state(), "PA_Mode_idle");
    wait(1);
    EXPECT_EQ(state(), "IDLE");
    key("z");
    key("8");
    key("B");
    EXPECT_EQ(state(), "IDLE");
    app_clock_freeze(false);
}

} // namespace
