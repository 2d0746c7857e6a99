// The setup and user menus: drawing and moving, leaf screens, timeouts,
// an incoming call in any menu, the password routes and the version text.
#include "menu_fixture.h"

namespace {

using menu_test::MenuTest;
using menu_test::screen;

TEST_F(MenuTest, DrawsTheSecondItemFirstAndMovesByDigitsAndSideKeys)
{
    // The store is left empty because neither drawing nor moving in the setup menu depends on a
    // variable here.
    ASSERT_NO_FATAL_FAILURE(start({}));
    open_setup_menu();
    EXPECT_EQ(last('w'), screen("menu_notify"));
    // The suffix of these screen names is the 0-based cursor, so a freshly opened setup menu
    // stands on index 1, not 0.
    EXPECT_EQ(last('M'), screen("setup_menu_1"));
    // The rows run in one open menu, so each starts from the cursor the row before left. "r" wraps
    // to 0 only because "9" left the cursor on 2, and "l" wraps back to 2 only because of that 0.
    // Reordering the rows changes the expected values.
    struct Case {
        const char *key, *menu;
        int cursor;
    } cases[] = {
        {"9", "setup_menu_2", 2},  // clamped to the last item, and kept
        {"r", "setup_menu_0", 0},  // down from the last wraps to the first
        {"l", "setup_menu_2", 2},  // up from the first wraps to the last
        {"1", "setup_menu_0", 0},
        {"x", "setup_menu_0", 0},  // other keys move nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        key(c.key);
        EXPECT_EQ(last('M'), screen(c.menu));
        EXPECT_EQ(setup_menu.cursor, c.cursor);
        EXPECT_EQ(state(), "setup_menu");
    }
    // The key click: tone 6 at the key-tone gain, the output on.
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045601"), int_request(6));

    const char *items[] = {"1", "2", "3", "4", "5", "6", "7"};
    // Seven items with the 0-based cursor on the last, 6. The menu is drawn directly, without
    // being opened by a key, to cover a list longer than the three-item setup menu.
    struct ui_menu seven = {6, 7, nullptr, "Seven", items};
    menu_draw(&phonectl, &seven);
    settle();
    EXPECT_EQ(last('M'), screen("seven_on_6"));
}

TEST_F(MenuTest, LeafScreensGoBackToTheirMenu)
{
    // The EP, RG and KT variables are unset, so the levels shown further down can only come from
    // their SAVE counterparts. The ringer's "0" checks that a zero level is shown as a value.
    ASSERT_NO_FATAL_FAILURE(start({{"MODE", "K7"}, {"CPU", "A2"}, {"SAVEEP_VOL", "4"}, {"SAVERG_VOL", "0"}, {"SAVEKT_VOL", "2"}, {"EP_VOL", std::nullopt}, {"RG_VOL", std::nullopt}, {"KT_VOL", std::nullopt}}));
    phone->root.write_file("/usr/etc/VERSION", "NAME=x\nVERSION=2.1.7\r\n");
    phone->root.write_file("/usr/etc/PATCH", "PATCH=3\n");
    open_setup_menu();
    // The digit moves the cursor to index 2 and SND opens that item.
    keys("3S");
    EXPECT_EQ(last('w'), screen("version", {"K7-A2-101CQC", "2.1.7.3"}));
    EXPECT_TRUE(menu_is_leaf(&phonectl));
    key("B");  // END: the setup menu again
    EXPECT_EQ(last('M'), screen("setup_menu_2"));
    keys("3S");
    key("r");  // a side key leaves the value screen as it is
    // Had the side key reached the menu underneath, the cursor would have wrapped from 2 to 0 and
    // the last menu frame would be setup_menu_0.
    EXPECT_EQ(last('M'), screen("setup_menu_2"));
    EXPECT_EQ(last('w'), screen("version", {"K7-A2-101CQC", "2.1.7.3"}));
    key("S");  // SND on the leaf acts as item 0: the user menu
    EXPECT_EQ(state(), "user_menu");
    EXPECT_EQ(last('M'), screen("user_menu_1"));
    struct Case {
        const char *digit, *screen, *level;
    } levels[] = {{"1", "earpiece_level", "4"}, {"2", "ringer_level", "0"}, {"3", "keytone_level", "2"}};
    for (const Case &c : levels) {
        SCOPED_TRACE(c.digit);
        key(c.digit);
        key("S");
        EXPECT_EQ(last('w'), screen(c.screen, {c.level}));
        key("B");
        EXPECT_EQ(state(), "user_menu");
    }
    key("4");
    // Counted after the "4" has redrawn the menu, so the comparison covers SND alone.
    size_t before = phone->display->drawn(0);
    key("S");  // items 4 to 6 do nothing
    EXPECT_EQ(phone->display->drawn(0), before);
    key("B");  // END in the user menu: the setup menu
    EXPECT_EQ(state(), "setup_menu");
    key("B");  // END in the setup menu: the idle screen
    EXPECT_EQ(state(), "IDLE");
}

TEST_F(MenuTest, VersionTextFromEitherPlaceOrNone)
{
    ASSERT_NO_FATAL_FAILURE(start({{"MODE", "K7"}, {"CPU", std::nullopt}}));
    // An unset CPU leaves its field empty but keeps both dashes.
    EXPECT_EQ(hardware_version(), "K7--101CQC");
    // With neither file present the text is empty, without a lone dot.
    EXPECT_EQ(software_version(), "");
    // The values of repeated VERSION lines are joined without a separator, "1.0" and "b" giving
    // "1.0b", and PATCH= is found in the middle of a line too.
    phone->root.write_file("/etc/VERSION", "VERSION=1.0\nVERSION=b\n");
    phone->root.write_file("/etc/PATCH", "x PATCH=p1\n");
    EXPECT_EQ(software_version(), "1.0b.p1");
    // The copy under /usr/etc wins over the one in /etc. Each file is looked up by itself, so the
    // patch still comes from /etc.
    phone->root.write_file("/usr/etc/VERSION", "VERSION=9\n");
    EXPECT_EQ(software_version(), "9.p1");
}

TEST_F(MenuTest, MenusCloseAfterTheirTimeout)
{
    ASSERT_NO_FATAL_FAILURE(start({{"PA_MODE_ENABLE", "1"}}));
    // With the clock frozen, menu time passes only through wait(), however long the key handling
    // really takes.
    app_clock_freeze(true);
    struct Case {
        const char *key, *state;
        int seconds;
    } cases[] = {{"M", "setup_menu", 45}, {"z", "function_menu", 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        key(c.key);
        ASSERT_EQ(state(), c.state);
        // One second short of the timeout the menu must still be open; the single second after it
        // must close it.
        wait(c.seconds - 1);
        EXPECT_EQ(state(), c.state);
        wait(1);
        EXPECT_EQ(state(), "IDLE");
    }
    // A key restarts the 45 s.
    key("M");
    wait(40);
    key("r");
    // 80 s have passed since the menu opened but only 40 s since the side key, so it stays open
    // only if the key restarted the timeout.
    wait(40);
    EXPECT_EQ(state(), "setup_menu");
    app_clock_freeze(false);
}

TEST_F(MenuTest, IncomingCallFromAnyMenuOrPrompt)
{
    ASSERT_NO_FATAL_FAILURE(start({{"ADMIN_PASSWORD", "adm"}, {"ADVANCED_PASSWORD", "*#5286"}, {"PA_MODE_ENABLE", "1"}}));
    struct Case {
        const char *name;
        std::function<void()> go;
    } cases[] = {
        {"setup menu", [&] { key("M"); }},
        {"password prompt", [&] { keys("M2S"); }},
        {"user menu", [&] { keys("M1S"); }},
        {"admin menu", [&] { keys("M2S"), type("adm"); }},
        {"old code prompt", [&] { keys("M2S"), type("adm"), keys("5S"); }},
        {"advanced menu", [&] { keys("M2S"), type("*#5286"); }},
        {"gain prompt", [&] { keys("M2S"), type("*#5286"), keys("1S"); }},
        {"function menu", [&] { key("z"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.go();
        // Without this check a route that never left the idle screen would still pass the ringing
        // checks below.
        ASSERT_NE(state(), "IDLE");
        phone->line("ci(123,Bob)");
        settle();
        EXPECT_EQ(state(), "IN RINGING STATE");
        EXPECT_EQ(last('T'), screen("incoming_bob"));
        // The call is ended and the idle screen loaded, since the next row's keys are counted from
        // there.
        phone->line("idle");
        load_idle(&phonectl, -1);
    }
}

TEST_F(MenuTest, PasswordRoutesAndNoPasswordInTheLog)
{
    ASSERT_NO_FATAL_FAILURE(start({{"ADMIN_PASSWORD", "Secret9"}, {"ADVANCED_PASSWORD", "*#5286"}}));
    struct Case {
        // Both passwords are typed at the same prompt; which one matches decides the menu. The
        // wrong one must stay last, because the checks after the loop look at the last frames
        // sent.
        const char *typed, *state;
    } cases[] = {
        {"Secret9", "admin_menu"},
        {"*#5286", "advanced_menu"},
        {"wrong", "waiting_password"},
    };
    // Capturing starts after the phone is up and covers the typing of all three passwords.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        keys("M2S");
        EXPECT_EQ(last('P'), screen("password_prompt"));
        type(c.typed);
        EXPECT_EQ(state(), c.state);
        load_idle(&phonectl, -1);
    }
    EXPECT_EQ(last('P'), screen("password_mismatch"));
    EXPECT_EQ(last('S'), "ALPHABET");
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Secret9"), std::string::npos);
    // Searched without its leading "*#", so a partly logged password is found as well.
    EXPECT_EQ(log.find("5286"), std::string::npos);
    EXPECT_EQ(log.find("wrong"), std::string::npos);
}

TEST_F(MenuTest, UnsetPasswordsMatchNothing)
{
    ASSERT_NO_FATAL_FAILURE(start({{"ADMIN_PASSWORD", std::nullopt}, {"ADVANCED_PASSWORD", std::nullopt}}));
    keys("M2S");
    // The empty entry is the telling one: an unset password read as an empty string would equal
    // it. A refused entry leaves the prompt open, so the next is typed without reopening it.
    for (const char *typed : {"", "*#5286", "admin"}) {
        type(typed);
        EXPECT_EQ(state(), "waiting_password") << typed;
    }
    key("B");
    EXPECT_EQ(state(), "setup_menu");
}

} // namespace
