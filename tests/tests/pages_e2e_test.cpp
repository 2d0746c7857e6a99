// The handset's pages and menus on the phone as shipped: supd starts every
// service of the shipped service file on devsim's devices, the record
// database is platform/'s mdbd, and xmlpager runs under the names the
// phone gives it. The phone book and the call lists are fetched from the
// real webcfgd and drawn by dispd: a menu page marks its cursor, moves it
// with the side keys, opens the item under it with SND and is left with
// END; an edit form shows its label and what is typed. phonectl's own
// menus wrap an item too wide for the screen, and its version screen shows
// the shipped version files.
#include "datagram_client.h"
#include "dispd_fixture.h"
#include "frame_check.h"
#include "golden_screen.h"
#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using dispd_test::layout;
using dispd_test::line_spec;
using dispd_test::placed;

// Raw keypad codes.
enum : int { END = 1, SND = 17, RIGHT = 113, FCN = 115, K1 = 83, K2 = 82, K3 = 81, K4 = 67, K6 = 65 };

constexpr int32_t black = 0x000000, white = 0xFFFFFF;

// The two notification lines of a menu, white on black at the bottom.
const std::vector<placed> menu_notice = layout(0, 0, 160, 28, {{"Press SND to select", &small_font},
                                                              {"Press END to exit menu", &small_font}});

// A menu above that notification: the rows of the small font.
std::vector<placed> menu_rows(const std::vector<line_spec> &rows)
{
    return layout(0, 28, 160, 100, rows);
}

class ShippedPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace here";
        root = std::make_unique<harness::Root>(true);
        root->write_file("/etc/resolv.conf", "");
        root->write_file("/etc/hosts", "127.0.0.1 localhost\n");
        std::filesystem::create_symlink("/proc", root->at("/proc"));
        mdbd = root->start({"mdbd", harness::source_path("tests/tests/data/records.table")});
        ASSERT_TRUE(root->wait_for("/tmp/mdb.str"));
        devsim = std::make_unique<harness::Devsim>(*root);
        ASSERT_TRUE(devsim->ready());
        supd = root->start({"supd", "/etc/svc.conf"});
        ASSERT_TRUE(root->wait_for("/tmp/svcctl"));
        // Every service of the service file but the reboot, as the run
        // script starts them.
        std::istringstream services(root->read_file("/etc/svc.conf"));
        std::string line, start = "start";
        while (std::getline(services, line))
            if (line.starts_with("service ") && line != "service reboot")
                start += " " + line.substr(8);
        ASSERT_TRUE(harness::svcctl(*root, start + "\n"));
        ASSERT_TRUE(harness::eventually([&] { return log().find("load state: START UP") != std::string::npos; },
                                        15000ms)) << log();
        ASSERT_TRUE(harness::eventually([] { return harness::sh("curl -s -o /dev/null http://127.0.0.1/pages/last_callout.txt"); },
                                        10000ms));
    }
    std::string log() { return root->read_file("/tmp/log/supd.test.log"); }
    // xmlpager under `name`, as the phone's links run it.
    harness::Process pager(const std::string &name, const std::string &argument = "")
    {
        std::filesystem::create_symlink(harness::program("xmlpager"), root->at("/usr/bin/" + name));
        std::vector<std::string> argv = {root->at("/usr/bin/" + name)};
        if (!argument.empty())
            argv.push_back(argument);
        return root->start(argv, {}, name);
    }
    // Until devsim's display shows every line in its colour.
    ::testing::AssertionResult shows(const std::vector<std::pair<placed, int32_t>> &lines, int key = -1)
    {
        if (key >= 0)
            devsim->key(key);
        std::vector<uint8_t> frame;
        bool all = harness::eventually([&] {
            frame = golden::shown(*devsim);
            for (const auto &[p, fg] : lines)
                if (!text_drawn(frame, p, fg))
                    return false;
            return true;
        }, 8000ms);
        if (all)
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult r = ::testing::AssertionFailure();
        for (const auto &[p, fg] : lines)
            if (!text_drawn(frame, p, fg))
                r << "'" << p.text << "' not at (" << p.col << "," << p.row << "); ";
        return r;
    }
    std::unique_ptr<harness::Root> root;
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process mdbd, supd;
};

TEST_F(ShippedPages, PhoneBookMenuMovesItsCursorOpensAnEntryAndEnds)
{
    harness::Process book = pager("phonebook");
    // The widest name goes on in the row below.
    std::vector<placed> rows = menu_rows({{"Phone Book", &small_font}, {"Alice Smith", &small_font}, {"Bob", &small_font},
                                          {"Julian Alexander", &small_font}, {"Worthington", &small_font}});
    ASSERT_TRUE(shows({{rows[0], black}, {rows[1], white}, {rows[2], black}, {rows[3], black}, {rows[4], black},
                       {menu_notice[0], white}, {menu_notice[1], white}}))
        << root->read_file("/tmp/log/phonebook.test.log");
    EXPECT_TRUE(golden::shows(*devsim, "phonebook", root->path()));

    // The side key moves the cursor down; SND opens the entry under it.
    ASSERT_TRUE(shows({{rows[1], black}, {rows[2], white}}, RIGHT));
    std::vector<placed> entry = layout(0, 15, 160, 95, {{"Bob", &large_font}, {"1002", &large_font}});
    ASSERT_TRUE(shows({{entry[0], black}, {entry[1], black}}, SND));

    // END: back to the menu, then out of the viewer.
    ASSERT_TRUE(shows({{rows[1], white}, {rows[2], black}}, END));
    devsim->key(END);
    EXPECT_EQ(book.wait(5000ms), 0);
}

TEST_F(ShippedPages, CallListsShowTheRecordsAndLoadForThePhone)
{
    harness::Process calls = pager("calllist");
    std::vector<placed> rows = menu_rows({{"Call Lists", &small_font}, {"Received Calls", &small_font},
                                          {"Dialled Calls", &small_font}});
    ASSERT_TRUE(shows({{rows[0], black}, {rows[1], white}, {rows[2], black}}))
        << root->read_file("/tmp/log/calllist.test.log");
    EXPECT_TRUE(golden::shows(*devsim, "calllist", root->path()));

    // 2: the dialled calls; a line wider than the screen loses only its end.
    std::vector<placed> dialled = layout(0, 15, 160, 95, {{"22:15 1003 Julian Alexander Worthington", &small_font},
                                                          {"22:16 1001 Alice Smith", &small_font}});
    EXPECT_EQ(dialled[0].col, -37) << "centred, it would begin left of the screen";
    dialled[0].col = 0;
    ASSERT_TRUE(shows({{dialled[0], black}, {dialled[1], black}}, K2));
    ASSERT_TRUE(shows({{rows[1], white}}, END));
    devsim->key(END);
    EXPECT_EQ(calls.wait(5000ms), 0);

    // The lists that phonectl opens in its own browser.
    for (const char *page : {"outgoing-calls2.xml", "received-calls2.xml"}) {
        std::string answer = harness::sh_output(std::string("curl -s -i http://127.0.0.1/pages/record/") + page);
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << page << answer;
        EXPECT_NE(answer.find("<item id=\"call\""), std::string::npos) << page << answer;
    }
}

TEST_F(ShippedPages, DeviceSettingsFormShowsItsLabelAndTheTyping)
{
    harness::DatagramClient store(*root, "/tmp/.syscfg-server");
    ASSERT_EQ(store.request("ADMIN_PASSWORD=ad", 500ms), "!OK");
    harness::Process settings = pager("syscfg-ui");
    // The password field, its typing by multi-tap: the letter pending is
    // shown as itself, a committed one as X.
    std::vector<placed> label = layout(0, 15, 160, 113, {{"Password:", &large_font}});
    ASSERT_TRUE(shows({{label[0], black}})) << root->read_file("/tmp/log/syscfg-ui.test.log");
    devsim->key(K2);
    std::vector<placed> pending = layout(0, 15, 160, 113, {{"Password:", &large_font}, {"a", &large_font}});
    ASSERT_TRUE(shows({{pending[0], black}, {pending[1], black}}, K2));
    devsim->key(K3);
    std::vector<placed> typed = layout(0, 15, 160, 113, {{"Password:", &large_font}, {"Xd", &large_font}});
    ASSERT_TRUE(shows({{typed[0], black}, {typed[1], black}}, K3));
    // SND: the settings behind the password, the shipped version among them.
    devsim->key(SND);
    ASSERT_TRUE(harness::eventually([&] {
        std::vector<uint8_t> frame = golden::shown(*devsim);
        for (int row = 18; row < 113; row++)
            if (text_drawn(frame, {"Version: 1.0.0", &middle_font, (160 - 14 * 8) / 2, row}, black))
                return true;
        return false;
    }, 8000ms)) << root->read_file("/tmp/log/syscfg-ui.test.log");
}

TEST_F(ShippedPages, PhonectlMenusWrapWideItemsAndShowTheVersion)
{
    // FCN 4, 3, SND: the version screen.
    for (int key : {FCN, K4, K3})
        devsim->key(key);
    std::vector<placed> version = layout(0, 15, 160, 113, {{"Corvane Handset", &middle_font}, {"     Q47290     ", &middle_font},
                                                          {"H/W Ver: --101CQC", &middle_font}, {"S/W ver: 1.0.0", &middle_font}});
    ASSERT_TRUE(shows({{version[3], black}}, SND)) << log();
    // END, 1, SND, 6: the user menu with its last item under the cursor,
    // in two rows.
    for (int key : {END, K1, SND, K6})
        devsim->key(key);
    std::vector<placed> rows = menu_rows({{"User Configuration", &small_font},
                                          {"2: Ringer Volume Level", &small_font, true},
                                          {"3: Key Tone Volume Level", &small_font, true},
                                          {"4: Display Backlight Level", &small_font, true},
                                          {"5: Keypad Backlight On/Off", &small_font, true},
                                          {"6: Reset Default", &small_font, true},
                                          {"Configuration", &small_font, true}});
    ASSERT_TRUE(shows({{rows[4], black}, {rows[5], white}, {rows[6], white}, {menu_notice[1], white}})) << log();
}

} // namespace
