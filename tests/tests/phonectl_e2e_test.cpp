// The handset end to end: supd starts dispd, phonectl, vgw and voipd on
// devsim's devices; the start-up screen takes the keypad's Enter key, and
// voipd's registration at Kamailio (digest) takes the phone to its idle
// screen; phonectl ends the running voipd, which supd starts again; when
// dispd dies both come back and show their screens again; without the
// registrar the failed registration takes the phone back to START UP.
#include "datagram_client.h"
#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const char *const services = R"(service vgw
exec vgw

service voipd
exec voipd --no-ui --ui /tmp/.phonectl --vgw /tmp/vgw0 -s 127.0.0.1:5070 -u 1001 -l 1001 -p secret -e 60

service dispd
exec dispd

service phonectl
exec phonectl
depends dispd
)";

TEST(PhonectlEndToEnd, WaitsRegistersAndComesBackWithTheDisplay)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    harness::Root root(true);
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    root.write_file("/tmp/kamailio/.keep", "");
    root.write_file("/etc/test-svc.conf", services);
    // As scripts/mkroot makes it: the kernel's process table is the machine's.
    std::filesystem::create_symlink("/proc", root.at("/proc"));
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    harness::Process supd = root.start({"supd", "/etc/test-svc.conf"});
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    ASSERT_TRUE(harness::svcctl(root, "start dispd phonectl vgw voipd\n"));
    auto log = [&] { return root.read_file("/tmp/log/supd.test.log"); };
    harness::DatagramClient store(root, "/tmp/.syscfg-server");
    const std::string waiting = "<MWaiting for\n<MSystem Availability...";

    // No registrar yet: the waiting screen, and the start-up keys.
    ASSERT_TRUE(harness::eventually([&] { return log().find(waiting) != std::string::npos; }, 15000ms)) << log();
    ASSERT_TRUE(harness::eventually([&] {
        devsim.key(17);
        return store.request("?NETWORK_VISA", 500ms) == ">1";
    }, 10000ms));
    ASSERT_TRUE(harness::eventually([&] {
        devsim.key(145);
        return store.request("?NETWORK_VISA", 500ms) == ">0";
    }, 10000ms));
    // phonectl ended the voipd it found; supd starts it again.
    EXPECT_TRUE(harness::eventually([&] { return log().find("restart service: voipd") != std::string::npos; },
                                    15000ms))
        << log();

    harness::Process kamailio = root.start({"/usr/sbin/kamailio", "-DD", "-E", "-f",
                                            harness::source_path("voipd/tests/data/kamailio_registrar.cfg"), "-P",
                                            root.at("/tmp/kamailio/kamailio.pid"), "-Y", root.at("/tmp/kamailio"),
                                            "-m", "16", "-M", "4"},
                                           {}, "kamailio");
    ASSERT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms));
    ASSERT_TRUE(harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">REGISTERED"; }, 30000ms))
        << log();
    EXPECT_TRUE(harness::eventually([&] { return log().find("current pbx mode = 0") != std::string::npos; }))
        << log();

    // dispd dies: phonectl ends with its connection, and both come back.
    int shown = count(log(), waiting);
    ASSERT_EQ(devsim.command("reset glcd"), "ok");
    pid_t dispd = harness::find_program("dispd", root.path());
    ASSERT_GT(dispd, 0);
    ASSERT_EQ(kill(dispd, SIGKILL), 0);
    EXPECT_TRUE(harness::eventually([&] { return count(log(), waiting) > shown; }, 20000ms)) << log();
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") > 0; }, 10000ms));
    // Registered again through the new phonectl and voipd.
    pid_t voipd = -1;
    EXPECT_TRUE(harness::eventually([&] {
        voipd = harness::find_program("voipd", root.path());
        return voipd > 0 && store.request("?GK_REG", 500ms) == ">REGISTERED";
    }, 30000ms)) << log();

    // The registrar goes and voipd starts again: not registered, and ten
    // seconds later the failed registration sends the phone back to START
    // UP, which polls every second and takes the Enter key again.
    kamailio.stop();
    ASSERT_EQ(store.request("NETWORK_VISA=0", 500ms), "!OK");
    ASSERT_GT(voipd, 0);
    ASSERT_EQ(kill(voipd, SIGKILL), 0);
    EXPECT_TRUE(harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">UNREGISTERED"; }, 15000ms))
        << log();
    int polls = count(log(), "startup_update_time()");
    EXPECT_TRUE(harness::eventually([&] { return count(log(), "startup_update_time()") > polls + 1; }, 20000ms))
        << log();
    EXPECT_TRUE(harness::eventually([&] {
        devsim.key(17);
        return store.request("?NETWORK_VISA", 500ms) == ">1";
    }, 10000ms));
    EXPECT_TRUE(supd.running());
}

} // namespace
