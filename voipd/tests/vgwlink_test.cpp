// voipd as a process against the stand-in vgw: each line's gateway
// information, the watch connection and its reconnection, a stalled or
// broken vgw, and the address forms; sipp is the registrar.
#include "harness.h"
#include "netns.h"
#include "root.h"
#include "store_stub.h"
#include "vgw_stub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using harness::VgwFault;
using harness::VgwStub;

// Request code for the gateway information: the stub files requests and faults under it, the
// payload checked below is this one byte, and voipd logs a timed-out exchange as "vgw request 1".
constexpr uint8_t GETINFO = 1;

// A line's front end: a unix datagram socket that reads nothing.
struct FrontEnd {
    explicit FrontEnd(const std::string &path) : fd(harness::unix_dgram_socket(path, true)) {}
    ~FrontEnd() { close(fd); }
    int fd;
};

// Each test gets a root with its own sockets, config files and log, and runs voipd as a child
// process in it. Results are read from outside only: from what the VgwStub recorded, from voipd's
// log and from sipp's exit status.
class VgwLink : public testing::Test {
protected:
    void SetUp() override
    {
        // The tests bind fixed ports (5070, 6221, 7100), which the namespace keeps apart from the
        // host's. A skip here also keeps the test body from running.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        ui.emplace(root.at("/tmp/.phonectl0"));
    }

    // sipp as a registrar on 127.0.0.1:5070 for one REGISTER.
    harness::Process registrar()
    {
        // With "-m 1" sipp exits after one call, so a later wait() that returns 0 shows the
        // REGISTER scenario ran to its end.
        harness::Process p = root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/registrar_plain.xml"),
                                         "-i", "127.0.0.1", "-p", "5070", "-m", "1", "-nostdin"},
                                        {}, "sipp");
        // Waits for the bound port so that a voipd started next finds the registrar listening.
        // EXPECT and not ASSERT, as ASSERT needs a function returning void.
        EXPECT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms));
        return p;
    }

    // `args` is a copy because argv[0] is put in front of it. A scale of "1" leaves voipd's clock
    // at real speed, for tests that time it in wall-clock seconds.
    harness::Process voipd(std::vector<std::string> args, const std::string &scale)
    {
        args.insert(args.begin(), "voipd");
        return root.start(args, {"PHONE_CLOCK_SCALE=" + scale});
    }

    std::string log() const { return root.read_file("/tmp/log/voipd.test.log"); }
    // Counts occurrences over the whole log so far, so an expected count covers everything since
    // voipd started or the log was last emptied.
    int logged(const std::string &text) const
    {
        std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }
    // Polls until the text is present at least once; a line written before the call satisfies it
    // too.
    bool logs(const std::string &text, std::chrono::milliseconds timeout = 5000ms) const
    {
        return harness::eventually([&] { return logged(text) > 0; }, timeout);
    }

    // Declared before `ui` so that the front end's socket is closed before the root is torn down.
    harness::Root root;
    std::optional<FrontEnd> ui;
};

const std::vector<std::string> kAccount = {"-s", "127.0.0.1:5070", "-u", "1001"};

TEST_F(VgwLink, EachLineFetchesTheGatewayInformation)
{
    FrontEnd ui1(root.at("/tmp/.phonectl1"));
    VgwStub vgw0(root.at("/tmp/vgw0")), vgw1(root.at("/tmp/vgw1"));
    harness::Process reg = registrar();
    harness::Process phone = voipd(kAccount, "20");
    for (VgwStub *vgw : {&vgw0, &vgw1}) {
        // ASSERT, since the next line indexes the first request. Two accepted connections with one
        // request between them then show that the watch connection stays silent.
        ASSERT_TRUE(harness::eventually([&] { return vgw->requests(GETINFO).size() == 1; }, 5000ms));
        EXPECT_EQ(vgw->requests()[0].payload, "\x01");
        EXPECT_TRUE(harness::eventually([&] { return vgw->accepted() == 2; }, 2000ms)) << "watch and info connections";
        EXPECT_EQ(vgw->requests().size(), 1u) << "the watch connection carries nothing";
    }
    EXPECT_TRUE(harness::eventually([&] { return logged("vgw: simple vgw, 1 devices") == 2; }, 2000ms)) << log();
    EXPECT_EQ(logged("vgw device 0: audio dsp0: ulaw alaw g729 gsm"), 2);
    EXPECT_EQ(reg.wait(10000ms), 0) << "registration goes on";
    EXPECT_TRUE(phone.running());
}

// The second line's vgw starts after voipd: the line is there all the
// same and links once its vgw listens; each line's watch connection comes
// from its own address.
TEST_F(VgwLink, ALineWhoseVgwStartsLateLinksWhenItListens)
{
    FrontEnd ui1(root.at("/tmp/.phonectl1"));
    VgwStub vgw0(root.at("/tmp/vgw0"));
    harness::Process reg = registrar();
    harness::Process phone = voipd(kAccount, "20");
    ASSERT_TRUE(harness::eventually([&] { return vgw0.requests(GETINFO).size() == 1; }, 5000ms));
    std::this_thread::sleep_for(500ms);
    VgwStub vgw1(root.at("/tmp/vgw1"));
    EXPECT_TRUE(harness::eventually([&] { return vgw1.requests(GETINFO).size() == 1; }, 5000ms)) << log();
    for (const char *watch : {"/tmp/.vgw_cli0", "/tmp/.vgw_cli1"}) {
        struct stat st {};
        // The path must exist as a socket, which shows that the watch connection's client end was
        // bound to a name of its own.
        EXPECT_TRUE(stat(root.at(watch).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << watch;
    }
    EXPECT_TRUE(phone.running());
}

TEST_F(VgwLink, StalledGetinfoFailsAfterTwoSecondsAndTheLineRetries)
{
    VgwStub vgw(root.at("/tmp/vgw0"));
    // The 3 s stall outlasts voipd's 2 s wait, and it hits one request only, so the retry is
    // answered.
    vgw.fault(GETINFO, VgwFault::stall, 3000ms, 1);
    harness::Process phone = voipd(kAccount, "20");
    ASSERT_TRUE(harness::eventually([&] { return vgw.requests(GETINFO).size() == 1; }, 5000ms));
    steady::time_point asked = vgw.requests(GETINFO)[0].at;
    // the registrar comes up while voipd waits for vgw: its REGISTER is
    // answered once the wait is over
    harness::Process reg = registrar();
    ASSERT_TRUE(harness::eventually([&] { return vgw.requests(GETINFO).size() == 2; }, 5000ms));
    // Measured between the stub's own arrival stamps, so polling delay does not count. The 2 s are
    // real seconds although the clock scale is 20.
    double retry = std::chrono::duration<double>(vgw.requests(GETINFO)[1].at - asked).count();
    EXPECT_GT(retry, 1.9) << "the first exchange waited its 2 s";
    EXPECT_LT(retry, 3.5);
    EXPECT_EQ(logged("vgw request 1: no reply in time"), 1);
    EXPECT_TRUE(logs("vgw: simple vgw"));
    EXPECT_EQ(reg.wait(15000ms), 0) << "registration goes on";
    EXPECT_TRUE(phone.running());
}

TEST_F(VgwLink, ConnectionsClosedByVgwLeaveVoipdRunning)
{
    VgwStub vgw(root.at("/tmp/vgw0"));
    // two tries whose watch and info connections are closed at once, then
    // a reply broken off halfway, then the gateway information
    vgw.close_on_accept(4);
    // Four closed connections use up two tries, the third try gets half a reply and the fourth
    // succeeds. That makes 4 x 2 = 8 connections, 3 logged errors, and 2 requests, as the first
    // two tries never deliver one.
    vgw.fault(GETINFO, VgwFault::close_mid_reply, 0ms, 1);
    harness::Process phone = voipd(kAccount, "20");
    ASSERT_TRUE(harness::eventually([&] { return vgw.requests(GETINFO).size() == 2; }, 5000ms));
    EXPECT_GE(vgw.accepted(), 8);
    EXPECT_TRUE(logs("vgw: simple vgw")) << log();
    EXPECT_EQ(logged("vgw client create error!"), 3);
    EXPECT_TRUE(phone.running());
}

TEST_F(VgwLink, ReconnectsWithinASecondOfVgwComingBack)
{
    VgwStub vgw(root.at("/tmp/vgw0"));
    harness::Process phone = voipd(kAccount, "1");
    ASSERT_TRUE(harness::eventually([&] { return vgw.requests(GETINFO).size() == 1; }, 5000ms));
    // The link must be up before the stop, or there would be no connection whose loss voipd could
    // notice.
    ASSERT_TRUE(logs("vgw: simple vgw"));
    vgw.stop();
    ASSERT_TRUE(logs("restart vgw...."));
    std::this_thread::sleep_for(5s);  // vgw restarting
    // Read before the stub restarts, so it counts the outage alone: about five tries in 5 s, with
    // room for timing at both ends.
    int retries = logged("vgw connect error!");
    EXPECT_GE(retries, 3) << "a try every second";
    EXPECT_LE(retries, 6);
    vgw.start();
    ASSERT_TRUE(harness::eventually([&] { return vgw.requests(GETINFO).size() == 2; }, 3000ms));
    double after = std::chrono::duration<double>(vgw.requests(GETINFO)[1].at - vgw.started_at()).count();
    // One retry period of 1 s plus 0.2 s of slack, counted from the moment the stub listens again.
    EXPECT_LT(after, 1.2);
    EXPECT_TRUE(harness::eventually([&] { return logged("vgw: simple vgw") == 2; }, 2000ms));
    // The loss is logged once, not again with each failed retry.
    EXPECT_EQ(logged("restart vgw...."), 1);
    EXPECT_TRUE(phone.running());
}

TEST_F(VgwLink, AddressFormsServeBothConnections)
{
    // `setting` is what voipd reads and `listen` where the stub waits. A bare host gets port 6221,
    // and a unix path is taken inside the root, hence root.at() on the stub's side.
    struct Case {
        const char *setting;
        std::string listen;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:6221"},
        {"tcp:127.0.0.1:7100", "127.0.0.1:7100"},
        {"unix:/tmp/vgw0", root.at("/tmp/vgw0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        harness::StoreStub store(root, {
                                           {"SIP_GROUP_NUM", "1"},
                                           {"SIP_CONTACT0_GROUP", "0"},
                                           {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                                           {"SIP_CONTACT0_SERVER", "127.0.0.1:5070"},
                                           {"SIP_LINE0_VGW", c.setting},
                                       });
        VgwStub vgw(c.listen);
        // Emptied for each case, or the "restart vgw...." of the case before would satisfy the
        // check below.
        root.write_file("/tmp/log/voipd.test.log", "");
        harness::Process phone = voipd({"--syscfg"}, "20");
        ASSERT_TRUE(harness::eventually([&] { return vgw.requests(GETINFO).size() == 1; }, 5000ms)) << log();
        EXPECT_TRUE(harness::eventually([&] { return vgw.accepted() == 2; }, 2000ms));
        // The stub listens before voipd starts, so a connect error would mean that the setting led
        // to another address.
        EXPECT_EQ(logged("vgw connect error!"), 0) << log();
        // the watch connection is the one to this vgw: losing it is noticed
        vgw.stop();
        EXPECT_TRUE(logs("restart vgw....")) << log();
        // Stopped inside the loop so that voipd is gone before this case's stub and store are
        // destroyed.
        phone.stop();
    }
}

} // namespace
