// The administrator and advanced setup menus: every item, the changes of
// the security code and administrator password, the extension number, the
// ACP/PA switch, the PBX switch's store writes, the network screens on a
// veth interface named eth0 with route-file fixtures, the microphone gain
// and the comfort-noise switch.
#include "menu_fixture.h"

#include "netns.h"

#include <fstream>
#include <sstream>

namespace {

using menu_test::MenuTest;
using menu_test::screen;

// Walks the administrator and advanced menus with keys and typed text and compares the outcome in
// three places: the last display frame of a given code, the name of the loaded state, and the
// values and requests that reached the store. A test begins with start_admin(), which builds the
// network link, starts the phone on the variables of admin_store() and logs in. After that item()
// opens one entry from a known position, whatever screen was up before. Expected "%apply" and
// "%save" requests are differences between two counts, so earlier traffic does not matter.
std::string file(const std::string &name)
{
    std::ifstream in(harness::source_path("phonectl/tests/data/" + name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An entry of `extra` only replaces the value of a variable already in the list; a name that is
// not there is dropped without an error. A new variable therefore has to be added to `vars` before
// a test can override it.
std::vector<harness::StoreVar> admin_store(std::vector<harness::StoreVar> extra = {})
{
    std::vector<harness::StoreVar> vars = {
        {"ADMIN_PASSWORD", "adm1n"}, {"ADVANCED_PASSWORD", "*#5286"}, {"SECU_CODE", "123456"},
        {"SIP_LOCAL_PHONE_NUM", "1001"}, {"ETH0_MODE", "FIXED"}, {"SIP_PROXY", "10.0.0.5"},
        {"PA_MODE_ENABLE", "0"}, {"PBX_MODE", std::nullopt}, {"SIP_REGISTRAR", std::nullopt},
        {"SIP_DISPLAY_NAME", std::nullopt}, {"SIP_PHONE_AUTH_ID", std::nullopt},
        {"SIP_PHONE_AUTH_ENABLE", std::nullopt}, {"SIP_PHONE_AUTH_PASSWD", "mine"},
        {"PLM_DEFAULT_AUTH_PASSWD", "7046"}, {"SBM_DEFAULT_AUTH_PASSWD", "0936"},
        {"VPDSP_AFEGC_MIC", "10"}, {"H323_DISABLE_FASTSTART", "1"},
    };
    // All seven codec slots start without a name and with the disable flag at 1, so a flag found
    // at 0 later was written by the PBX switch.
    for (int n = 1; n <= 7; n++) {
        vars.push_back({"PREFER_CODEC" + std::to_string(n), std::nullopt});
        vars.push_back({"CODEC" + std::to_string(n) + "_DISABLE", "1"});
    }
    // The value is replaced in place instead of appended, so each name stays in the list once.
    for (auto &e : extra)
        for (auto &v : vars)
            if (v.name == e.name)
                v.value = e.value;
    return vars;
}

class AdminMenu : public MenuTest {
protected:
    // A failed ASSERT here leaves only this helper, not the test that called it; that is why the
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start_admin(std::vector<harness::StoreVar> extra = {})
    {
        ASSERT_TRUE(harness::sh("ip link add eth0 type veth peer name eth0p && ip addr add 10.77.0.2/24 dev eth0 && "
                                "ip link set eth0p up && ip link set eth0 up"));
        ASSERT_NO_FATAL_FAILURE(start(admin_store(extra)));
        // The gateway on the network screen comes from this route table, while address and mask
        // come from the interface itself; the tests change the two separately.
        phone->root.write_file("/proc/net/route", file("route_eth0"));
        keys("M2S");
        type("adm1n");
        ASSERT_EQ(state(), "admin_menu");
    }
    // Item `digit` of the administrator menu.
    void item(char digit)
    {
        // Entering the menu and loading its state again puts the selection back to a known start,
        // so a test may go from one item to the next without leaving the first with END.
        menu_enter(&phonectl, &admin_menu);
        ui_client_load_state(&phonectl.head, "admin_menu", admin_menu_state, MENU_TIMEOUT);
        key(std::string(1, digit));
        key("S");
    }
    // Counts exact matches over all requests the store has logged so far. Callers take the count
    // before an action and expect that number plus the requests of the action.
    size_t requests(const std::string &request)
    {
        size_t n = 0;
        for (const std::string &r : phone->store->requests())
            n += r == request;
        return n;
    }
};

TEST_F(AdminMenu, EveryItemShowsItsScreen)
{
    ASSERT_NO_FATAL_FAILURE(start_admin());
    EXPECT_EQ(last('M'), screen("admin_menu_1"));
    // `code` is the display frame code in which the item's screen arrives, and `state` the state
    // loaded while it is up. Items 2, 3 and 4 are leaf screens that keep the state "admin_menu",
    // so the state name alone does not tell a leaf from the menu.
    struct Case {
        char digit, code;
        std::string screen, state;
    } cases[] = {
        {'1', 'w', screen("extension", {"1001"}), "extension_number_config"},
        {'2', 'w', screen("static_ip", {"10.77.0.2"}), "admin_menu"},
        {'3', 'w', screen("network", {"10.77.0.2", "255.255.255.0", "10.77.0.1"}), "admin_menu"},
        {'4', 'w', screen("server", {"10.0.0.5"}), "admin_menu"},
        {'5', 'p', screen("old_code"), "waiting_old_security_code"},
        {'6', 'p', screen("old_password"), "waiting_old_admin_passwd"},
        {'7', 'P', screen("advanced_prompt"), "waiting_advanced_password"},
        {'8', 'w', screen("acp_mode"), "PA_MODE_CONFIG"},
        {'9', 'w', screen("mode_plm"), "SBB_MODE_CONFIG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digit);
        item(c.digit);
        EXPECT_EQ(last(c.code), c.screen);
        EXPECT_EQ(state(), c.state);
        key("B");
        EXPECT_EQ(state(), "admin_menu");
        EXPECT_EQ(phonectl.menu, &admin_menu);
    }
    // SND on a leaf screen does nothing here.
    item('4');
    // The number of drawn frames is compared, not the last frame: drawing the same screen again
    // would leave the last frame equal and go unnoticed.
    size_t before = phone->display->drawn(0);
    key("S");
    EXPECT_EQ(phone->display->drawn(0), before);

    // Unset values, DHCP, and a phone without a default route on eth0.
    setsyscfg("SIP_LOCAL_PHONE_NUM", "");
    // The values change while the phone runs and nothing is restarted, so each screen has to read
    // them when its item is opened.
    setsyscfg("ETH0_MODE", "AUTO");
    setsyscfg("SIP_PROXY", "");
    phone->root.write_file("/proc/net/route", file("route_none"));
    Case unset[] = {
        {'1', 'w', screen("extension_unset"), "admin_menu"},
        {'2', 'w', screen("dhcp"), "admin_menu"},
        {'3', 'w', screen("network", {"10.77.0.2", "255.255.255.0", ""}), "admin_menu"},
        {'4', 'w', screen("server_unset"), "admin_menu"},
    };
    // An unset extension also changes the state: item 1 now stays in "admin_menu" instead of
    // loading "extension_number_config". Without a default route only the gateway is empty;
    // address and mask remain.
    for (const Case &c : unset) {
        SCOPED_TRACE(c.digit);
        item(c.digit);
        EXPECT_EQ(last(c.code), c.screen);
        EXPECT_EQ(state(), c.state);
    }
    // With the link down all three fields carry the same text, the gateway too, although the route
    // file is unchanged since the last case, where that field was empty.
    ASSERT_TRUE(harness::sh("ip link set eth0 down"));
    item('3');
    EXPECT_EQ(last('w'), screen("network", {"device not up", "device not up", "device not up"}));
    key("B");  // END on the leaf, then END in the menu: the setup menu
    key("B");
    EXPECT_EQ(state(), "setup_menu");
}

TEST_F(AdminMenu, CodeAndPasswordChangesNeedTheOldOneAndTheSameNewOneTwice)
{
    ASSERT_NO_FATAL_FAILURE(start_admin());
    struct Case {
        char digit;
        const char *variable, *charset, *old_value, *fresh;
        const char *prompts[5];  // old, error, new, repeat, mismatch
        // The states for the old value, the new value and its repetition, in the order they are
        // passed.
        const char *states[3];
    } cases[] = {
        {'5', "SECU_CODE", "DTMF", "123456", "654321",
         {"old_code", "code_error", "new_code", "repeat_code", "code_mismatch"},
         {"waiting_old_security_code", "waiting_new_security_code", "waiting_security_code_confirm"}},
        {'6', "ADMIN_PASSWORD", "ALPHABET", "adm1n", "n3wpass",
         {"old_password", "password_error", "new_password", "repeat_password", "password_mismatch_new"},
         {"waiting_old_admin_passwd", "waiting_new_admin_passwd", "waiting_admin_passwd_confirm"}},
    };
    // Capturing starts before the first prompt and ends after both rounds, so the log check below
    // covers everything printed while codes and passwords were typed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        item(c.digit);
        EXPECT_EQ(last('p'), screen(c.prompts[0]));
        EXPECT_EQ(last('S'), c.charset);
        // A wrong old value changes only the prompt. The state stays the same, so the right value
        // can be typed next without opening the item again.
        type("999999");
        EXPECT_EQ(last('p'), screen(c.prompts[1]));
        EXPECT_EQ(state(), c.states[0]);
        type(c.old_value);
        EXPECT_EQ(last('p'), screen(c.prompts[2]));
        EXPECT_EQ(state(), c.states[1]);
        type(c.fresh);
        EXPECT_EQ(last('p'), screen(c.prompts[3]));
        EXPECT_EQ(state(), c.states[2]);
        type("777777");  // a different repetition keeps the old value
        EXPECT_EQ(last('p'), screen(c.prompts[4]));
        EXPECT_EQ(stored(c.variable), c.old_value);
        // Counted after the refused repetition. The new value typed first is still remembered at
        // this point, so typing it once more completes the change, with exactly one apply and one
        // save.
        size_t applies = requests("%apply"), saves = requests("%save");
        type(c.fresh);
        EXPECT_EQ(stored(c.variable), c.fresh);
        EXPECT_EQ(requests("%apply"), applies + 1);
        EXPECT_EQ(requests("%save"), saves + 1);
        EXPECT_EQ(state(), "admin_menu");
    }
    // Both streams are searched for the old values, the new ones and the wrong repetition; a log
    // line that echoes typed text fails here.
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    for (const char *secret : {"123456", "654321", "adm1n", "n3wpass", "777777"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The typed texts went to the display only in hidden prompts.
    for (const auto &f : phone->display->frames(0))
        EXPECT_FALSE(f.code == 'i' || f.code == 'I') << f.payload;
}

TEST_F(AdminMenu, ExtensionSavedNotAppliedAndPaModeAppliedAndSaved)
{
    ASSERT_NO_FATAL_FAILURE(start_admin());
    item('1');
    key("Y");  // STO
    EXPECT_EQ(last('i'), screen("extension_prompt"));
    EXPECT_EQ(state(), "waiting_extension_number");
    // Taken before the number is typed: the save count must rise by one while the apply count
    // stays put.
    size_t applies = requests("%apply"), saves = requests("%save");
    type("2002");
    EXPECT_EQ(stored("SIP_LOCAL_PHONE_NUM"), "2002");
    EXPECT_EQ(requests("%save"), saves + 1);
    EXPECT_EQ(requests("%apply"), applies);
    EXPECT_EQ(state(), "admin_menu");

    item('8');
    struct {
        const char *value, *screen;
    } toggles[] = {{"1", "pa_mode"}, {"0", "acp_mode"}};
    // Each SND flips the stored value and stays on the screen: from the initial 0 to 1, then back
    // to 0. Unlike the extension number, each flip is both applied and saved.
    for (const auto &t : toggles) {
        applies = requests("%apply"), saves = requests("%save");
        key("S");
        EXPECT_EQ(stored("PA_MODE_ENABLE"), t.value);
        EXPECT_EQ(last('w'), screen(t.screen));
        EXPECT_EQ(requests("%apply"), applies + 1);
        EXPECT_EQ(requests("%save"), saves + 1);
        EXPECT_EQ(state(), "PA_MODE_CONFIG");
    }
}

TEST_F(AdminMenu, PbxSwitchRewritesTheAccount)
{
    // The names mix capitals and small letters on purpose, and slots 5 to 7 stay without a name.
    // Expected after the switch to SBM are flags 0 for g729 and gsm and 1 for ALAW and ulaw.
    ASSERT_NO_FATAL_FAILURE(start_admin({{"PREFER_CODEC1", "g729"}, {"PREFER_CODEC2", "ALAW"}, {"PREFER_CODEC3", "ulaw"},
                 {"PREFER_CODEC4", "gsm"}}));
    item('9');
    key("3");  // other keys do nothing
    EXPECT_EQ(state(), "SBB_MODE_CONFIG");
    key("2");
    EXPECT_EQ(last('T'), screen("change_sbm"));
    EXPECT_EQ(state(), "SBB_CHANGE_MODE");
    // END on the confirmation screen drops the change: the mode screen still shows PLM, and only
    // STO in the second attempt carries the switch out.
    key("B");
    EXPECT_EQ(last('w'), screen("mode_plm"));
    EXPECT_EQ(state(), "SBB_MODE_CONFIG");
    key("2");
    key("Y");
    EXPECT_EQ(state(), "admin_menu");
    EXPECT_EQ(phonectl.pbx_mode, '2');
    // Expected store values after the switch to each mode. The account password must equal the
    // default password that admin_store() holds for that mode, so the one set there for the
    // account is replaced.
    struct Value {
        const char *name;
        std::optional<std::string> sbm, plm;
    } values[] = {
        {"PBX_MODE", "2", "1"},
        {"SIP_PROXY", "192.168.0.1", "192.168.1.200"},
        {"SIP_REGISTRAR", "192.168.0.1", "192.168.1.200"},
        {"SIP_LOCAL_PHONE_NUM", "0936", "81"},
        {"SIP_DISPLAY_NAME", "0936", "81"},
        {"SIP_PHONE_AUTH_ID", "0936", "81"},
        {"SIP_PHONE_AUTH_ENABLE", "1", "1"},
        {"SIP_PHONE_AUTH_PASSWD", "0936", "7046"},
        {"CODEC1_DISABLE", "0", "1"},  // G.729 is enabled in the SBM mode
        {"CODEC2_DISABLE", "1", "1"},  // a-law in capitals is left alone
        {"CODEC3_DISABLE", "1", "1"},
        {"CODEC4_DISABLE", "0", "1"},
        {"CODEC5_DISABLE", "1", "1"},  // no codec named
    };
    for (const Value &v : values)
        EXPECT_EQ(stored(v.name), v.sbm) << v.name;
    item('9');
    EXPECT_EQ(last('w'), screen("mode_sbm"));
    // The SBM switch left flags 1 and 4 at 0. Setting all seven to 1 first makes the check mean
    // that the switch to PLM enables no codec, rather than that it disables the ones in use.
    for (int n = 1; n <= 7; n++)
        setsyscfg(("CODEC" + std::to_string(n) + "_DISABLE").c_str(), "1");
    key("1");
    EXPECT_EQ(last('T'), screen("change_plm"));
    // However many variables the switch rewrites, they must go out with one apply and one save.
    size_t applies = requests("%apply"), saves = requests("%save");
    key("Y");
    for (const Value &v : values)
        EXPECT_EQ(stored(v.name), v.plm) << v.name;
    EXPECT_EQ(requests("%apply"), applies + 1);
    EXPECT_EQ(requests("%save"), saves + 1);
    EXPECT_EQ(phonectl.pbx_mode, '1');
}

TEST_F(AdminMenu, AdvancedMenuGainAndComfortNoise)
{
    ASSERT_NO_FATAL_FAILURE(start_admin());
    item('7');
    type("nope");
    EXPECT_EQ(last('P'), screen("password_mismatch"));
    type("*#5286");
    EXPECT_EQ(state(), "advanced_menu");
    EXPECT_EQ(last('M'), screen("advanced_menu_1"));
    // 20 is the highest gain accepted here. 21 is refused and leaves the 10 from admin_store(),
    // and "05" is stored as typed, with its leading zero.
    struct Gain {
        const char *typed;
        std::string stored;
    } gains[] = {{"21", "10"}, {"20", "20"}, {"05", "05"}};
    for (const Gain &g : gains) {
        SCOPED_TRACE(g.typed);
        key("1");
        key("S");
        EXPECT_EQ(last('i'), screen("gain_prompt"));
        EXPECT_EQ(state(), "waiting_gain");
        size_t applies = requests("%apply");
        type(g.typed);
        EXPECT_EQ(stored("VPDSP_AFEGC_MIC"), g.stored);
        EXPECT_EQ(requests("%apply"), applies);
        // Only the refused gain gets here, since 10 differs from 21. The prompt stays open after
        // the refusal, so END is needed to return to the menu before the next round.
        if (g.stored != g.typed) {
            EXPECT_EQ(last('i'), screen("gain_invalid"));
            EXPECT_EQ(state(), "waiting_gain");
            key("B");
        }
        EXPECT_EQ(state(), "advanced_menu");
    }
    key("3");
    key("S");
    EXPECT_EQ(last('T'), screen("cng_on"));
    EXPECT_EQ(state(), "cng_config_state");
    // The comfort-noise switch is kept in H323_DISABLE_FASTSTART, where 1 shows as on. It starts
    // at 1, so the first SND gives 0 and the second restores 1; both are saved but not applied.
    struct {
        const char *value, *screen;
    } toggles[] = {{"0", "cng_off"}, {"1", "cng_on"}};
    for (const auto &t : toggles) {
        size_t applies = requests("%apply"), saves = requests("%save");
        key("S");
        EXPECT_EQ(stored("H323_DISABLE_FASTSTART"), t.value);
        EXPECT_EQ(last('T'), screen(t.screen));
        EXPECT_EQ(requests("%save"), saves + 1);
        EXPECT_EQ(requests("%apply"), applies);
    }
    key("B");
    EXPECT_EQ(state(), "advanced_menu");
    // The fixed screen is a leaf: SND there acts as item 0, END goes back.
    key("2");
    key("S");
    EXPECT_EQ(last('w'), screen("none_changeable"));
    key("S");
    EXPECT_EQ(state(), "waiting_gain");
    key("B");
    key("2");
    key("S");
    key("B");
    EXPECT_EQ(state(), "advanced_menu");
    // The menu pointer is checked along with the state name, because a leaf screen can be up under
    // its menu's state name.
    EXPECT_EQ(phonectl.menu, &advanced_menu);
    key("B");
    EXPECT_EQ(state(), "admin_menu");
}

} // namespace
