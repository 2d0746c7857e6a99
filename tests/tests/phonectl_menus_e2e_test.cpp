// The handset's own menus end to end: supd runs dispd, phonectl, vgw and
// voipd (its account from the store) on devsim's devices, keys come in at
// devsim's keypad as raw codes, and the PBX is Kamailio on a veth address.
// FCN 4 opens the setup menu, the administrator password typed by
// multi-tap opens the administrator menu, whose PBX switch rewrites account
// 0 (saved in the registry, read again after a supd restart): voipd then
// registers as 0936 with SBM_DEFAULT_AUTH_PASSWD. The keypad lock holds
// back a sipp caller until the unlock code; the unlock code is changed
// behind the security code, and no typed code reaches a log; PA mode talks
// while SND is held and refuses a call; the advanced setup's microphone
// gain lands in the store.
#include "datagram_client.h"
#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Raw keypad codes.
enum : int {
    END = 1, STO = 2, SND = 17, SND_UP = 145, FCN = 115, STAR = 35, POUND = 33,
    K0 = 34, K1 = 83, K2 = 82, K3 = 81, K4 = 67, K5 = 66, K6 = 65, K8 = 50, K9 = 49,
};

const char *const services = R"(service vgw
exec vgw

service voipd
exec voipd --syscfg

service dispd
exec dispd

service phonectl
exec phonectl
depends dispd
)";

// The phone's account and codes, as the installer leaves them: the
// number, login and password through their front-end names.
const char *const settings = R"(SIP_CONTACT0_GROUP=0
SIP_LOCAL_PHONE_NUM=1001
SIP_PHONE_AUTH_ID=1001
SIP_PHONE_AUTH_PASSWD=secret
SIP_REGISTRAR=192.168.0.1
SIP_PROXY=192.168.0.1
SIP_LOCAL_PORT=5062
SIP_CONTACT0_EXPIRED=60
ADMIN_PASSWORD=ad
LOCK_CODE=123
SECU_CODE=654321
PREFER_CODEC1=g729
CODEC1_DISABLE=1
PREFER_CODEC2=ALAW
CODEC2_DISABLE=1
)";

class MenusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace here";
        root = std::make_unique<harness::Root>(true);
        root->write_file("/etc/resolv.conf", "");
        root->write_file("/etc/hosts", "127.0.0.1 localhost\n");
        root->write_file("/etc/test-svc.conf", services);
        root->write_file("/usr/etc/syscfg.default", root->read_file("/usr/etc/syscfg.default") + settings);
        std::filesystem::create_symlink("/proc", root->at("/proc"));
        // The ring sound, as scripts/mkroot makes it.
        std::filesystem::create_directories(root->at("/usr/au"));
        ASSERT_TRUE(harness::sh("sox -n -r 8000 -c 1 -e a-law " + root->at("/usr/au/alarm2.au") +
                                " synth 0.4 sine 620 : synth 0.2 sine 0 vol 0"));
        // eth0 of the phone and the PBX's address on the other end.
        ASSERT_TRUE(harness::sh("ip link add eth0 type veth peer name pbx0 && ip addr add 192.168.0.2/24 dev eth0 && "
                                "ip addr add 192.168.0.1/24 dev pbx0 && ip link set eth0 up && ip link set pbx0 up && "
                                "ip route add default via 192.168.0.1 dev eth0"));
        devsim = std::make_unique<harness::Devsim>(*root);
        ASSERT_TRUE(devsim->ready());
        kamailio = harness::start_kamailio(*root, harness::source_path("tests/tests/data/kamailio_pbx.cfg"));
        ASSERT_TRUE(harness::eventually([] { return harness::udp_port_bound(5060); }, 10000ms));
        ASSERT_NO_FATAL_FAILURE(start_supd());
    }
    void start_supd()
    {
        supd = root->start({"supd", "/etc/test-svc.conf"});
        ASSERT_TRUE(root->wait_for("/tmp/svcctl"));
        // voipd after phonectl, which ends any voipd it finds at its start.
        size_t starts = count(log(), "load state: START UP");
        ASSERT_TRUE(harness::svcctl(*root, "start dispd phonectl\n"));
        ASSERT_TRUE(harness::eventually([&] { return count(log(), "load state: START UP") > starts; }, 15000ms));
        ASSERT_TRUE(harness::svcctl(*root, "start vgw voipd\n"));
        store = std::make_unique<harness::DatagramClient>(*root, "/tmp/.syscfg-server");
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    std::string log() { return root->read_file("/tmp/log/supd.test.log"); }
    std::string pbx_log() { return root->read_file("/tmp/log/kamailio.test.log"); }
    std::string value(const std::string &name) { return store->request("?" + name, 500ms); }
    bool registered() { return value("GK_REG") == ">REGISTERED"; }
    // The state phonectl loaded last, from its trace.
    std::string state()
    {
        std::string text = log();
        const std::string mark = "ui client load state: ";
        size_t at = text.rfind(mark);
        if (at == std::string::npos)
            return "";
        at += mark.size();
        return text.substr(at, text.find('\n', at) - at);
    }
    // Until the display has drawn what phonectl sent: no new frame at
    // devsim's display for a while.
    void settle()
    {
        long seen = devsim->count("glcd", "write");
        harness::eventually([&] {
            usleep(150000);
            long now = devsim->count("glcd", "write");
            return std::exchange(seen, now) == now;
        }, 5000ms);
    }
    // Keys one after another (multi-tap wants them within a second), then
    // phonectl in `expected` and its screen drawn.
    ::testing::AssertionResult press(std::initializer_list<int> keys, const std::string &expected)
    {
        for (int k : keys)
            devsim->key(k);
        bool reached = harness::eventually([&] { return state() == expected; }, 5000ms);
        settle();
        if (reached)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "state " << state() << ", not " << expected;
    }
    harness::Process call(const std::string &scenario, int pause_ms = 0)
    {
        std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", harness::source_path("tests/tests/data/" + scenario),
                                         "192.168.0.1:5060", "-i", "192.168.0.1", "-p", "5090", "-s", "0936",
                                         "-m", "1", "-nostdin", "-trace_err", "-error_file",
                                         root->at("/tmp/" + scenario + ".err")};
        if (pause_ms) {
            argv.push_back("-d");
            argv.push_back(std::to_string(pause_ms));
        }
        return root->start(argv, {}, scenario);
    }
    std::unique_ptr<harness::Root> root;
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process kamailio, supd;
    std::unique_ptr<harness::DatagramClient> store;
};

TEST_F(MenusEndToEnd, AdministratorPbxSwitchLockAndPaMode)
{
    ASSERT_TRUE(harness::eventually([&] { return registered(); }, 30000ms)) << log() << pbx_log();
    EXPECT_NE(pbx_log().find("REGISTERED sip:1001@192.168.0.1"), std::string::npos) << pbx_log();
    ASSERT_TRUE(harness::eventually([&] { return state() == "IDLE"; }, 10000ms)) << log();

    // FCN 4: the setup menu; 2, SND and "ad" by multi-tap: the
    // administrator menu.
    ASSERT_TRUE(press({FCN, K4}, "setup_menu")) << log();
    ASSERT_TRUE(press({K2, SND}, "waiting_password"));
    ASSERT_TRUE(press({K2, K2, K3, K3, SND}, "admin_menu")) << log();
    // 3, SND: the network screen of eth0 (a leaf of the menu).
    ASSERT_TRUE(press({K3, SND}, "admin_menu"));
    EXPECT_NE(log().find("menu choice"), std::string::npos);

    // END, 9, SND, 2, STO: the StratoBroadband mode.
    ASSERT_TRUE(press({END, K9, SND}, "SBB_MODE_CONFIG"));
    ASSERT_TRUE(press({K2}, "SBB_CHANGE_MODE"));
    ASSERT_TRUE(press({STO}, "admin_menu"));
    EXPECT_NE(log().find("save pbx mode: 2"), std::string::npos);

    // supd again: the values come from the registry, and voipd registers
    // with the new login.
    supd.stop();
    ASSERT_NO_FATAL_FAILURE(start_supd());
    struct Expect {
        const char *name, *value;
    } values[] = {
        {"PBX_MODE", ">2"},           {"SIP_REGISTRAR", ">192.168.0.1"}, {"SIP_CONTACT0_DIAL_DIGITS", ">0936"},
        {"SIP_CONTACT0_LOGIN", ">0936"}, {"SIP_CONTACT0_DISPLAY_NAME", ">0936"}, {"SIP_CONTACT0_PASSWD", ">0936"},
        {"SIP_PHONE_AUTH_ENABLE", ">1"}, {"CODEC1_DISABLE", ">0"},        {"CODEC2_DISABLE", ">1"},
    };
    for (const Expect &e : values)
        EXPECT_EQ(value(e.name), e.value) << e.name;
    ASSERT_TRUE(harness::eventually([&] {
        return registered() && pbx_log().find("REGISTERED sip:0936@192.168.0.1") != std::string::npos;
    }, 30000ms)) << pbx_log() << log();
    ASSERT_TRUE(harness::eventually([&] { return state() == "IDLE"; }, 10000ms)) << log();
    // voipd has its media gateway again.
    ASSERT_TRUE(harness::eventually([&] {
        std::string text = log();
        size_t linked = text.rfind("voipd: vgw: simple vgw");
        return linked != std::string::npos && linked > text.rfind("voipd: number:");
    }, 10000ms)) << log();

    // FCN 5, STO: locked. A call rings but waits for 1, 2, 3.
    ASSERT_TRUE(press({FCN, K5, K4, STO}, "LOCK"));  // 4 ends the FCN shift, and does nothing here
    long rings = devsim->count("vpdsp0", "frame");
    harness::Process alice = call("alice_waits.xml", 6000);
    EXPECT_TRUE(harness::eventually([&] { return devsim->count("vpdsp0", "frame") > rings + 50; }, 15000ms))
        << "the ring sound plays";
    EXPECT_EQ(state(), "LOCK");
    EXPECT_NE(log().find("emit event: OnIncomingCall"), std::string::npos) << log();
    EXPECT_TRUE(press({K1, K2, K3}, "IN RINGING STATE")) << log();
    EXPECT_EQ(alice.wait(20000ms), 0) << root->read_file("/tmp/alice_waits.xml.err");
    ASSERT_TRUE(harness::eventually([&] { return state() == "IDLE"; }, 10000ms)) << log();

    // FCN 0, the security code, SND, 4, 5, 6, STO: LOCK_CODE "456".
    ASSERT_TRUE(press({FCN, K0, K4}, "LOCK"));
    ASSERT_TRUE(press({K6, K5, K4, K3, K2, K1, SND}, "LOCK"));
    ASSERT_TRUE(press({K4, K5, K6}, "LOCK"));
    ASSERT_TRUE(press({STO}, "IDLE"));
    EXPECT_TRUE(harness::eventually([&] { return value("LOCK_CODE") == ">456"; }, 5000ms));
    for (const char *code : {"654321", "lock_code = "})
        EXPECT_EQ(log().find(code), std::string::npos) << code;

    // PA mode: FCN 8, SND held: the PA line and the ACP output, the
    // microphone echoed; a call is refused.
    ASSERT_EQ(store->request("PA_MODE_ENABLE=1", 500ms), "!OK");
    ASSERT_TRUE(press({FCN, K8, K4}, "PA_Mode_idle"));
    ASSERT_TRUE(press({SND}, "PA_Mode_talk"));
    EXPECT_TRUE(harness::eventually([&] { return devsim->last("vpdspctl0", "line:0x8005") == "1"; }, 5000ms));
    long echoed = devsim->count("vpdsp0", "frame");
    EXPECT_TRUE(harness::eventually([&] { return devsim->count("vpdsp0", "frame") > echoed + 20; }, 5000ms));
    harness::Process refused = call("alice_refused.xml");
    EXPECT_EQ(refused.wait(15000ms), 0) << root->read_file("/tmp/alice_refused.xml.err");
    EXPECT_NE(log().find("Reject call in PA Mode"), std::string::npos);
    EXPECT_EQ(state(), "PA_Mode_talk");
    ASSERT_TRUE(press({SND_UP}, "PA_Mode_idle"));
    EXPECT_EQ(devsim->last("vpdspctl0", "line:0x8005"), "0");
    ASSERT_TRUE(press({END}, "IDLE"));

    // The advanced password at the setup menu's prompt, 1, SND, 20, SND.
    ASSERT_TRUE(press({FCN, K4, K2, SND}, "waiting_password"));
    ASSERT_TRUE(press({STAR, POUND, K5, K2, K8, K6, SND}, "advanced_menu")) << log();
    ASSERT_TRUE(press({K1, SND}, "waiting_gain"));
    ASSERT_TRUE(press({K2, K0, SND}, "advanced_menu"));
    EXPECT_EQ(value("VPDSP_AFEGC_MIC"), ">20");
    EXPECT_EQ(log().find("5286"), std::string::npos);
    EXPECT_TRUE(supd.running());
}

} // namespace
