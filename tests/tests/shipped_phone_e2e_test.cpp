// The phone as shipped: a root made by scripts/mkroot, devsim, supd with
// the services of rootfs/etc/svc.conf asked for by scripts/boot, Kamailio
// as the registrar and chrony as the time server, both on loopback.
// The README's first-use command, run as written (only the root, the
// registrar's and the time server's addresses put in), gives a registered
// phone without a restart by hand and a working web login; ending supd
// leaves none of its services behind; the next boot starts voipd once,
// registers once and sets the clock from the time server.
#include "datagram_client.h"
#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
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

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The command of the README's "First use" section (its first sh block).
std::string first_use_command()
{
    std::ifstream in(harness::source_path("README.md"));
    std::string line, command;
    bool section = false, block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            section = line == "## First use";
        else if (section && line == "```sh")
            block = true;
        else if (block && line == "```")
            break;
        else if (block)
            command += (command.empty() ? "" : " ") + line;
    }
    return command;
}

const char *const programs[] = {"vgw", "voipd", "dispd", "phonectl", "webcfgd"};

std::string web_status(const std::string &credentials)
{
    return harness::sh_output("curl -s -o /dev/null -w '%{http_code}' " + credentials +
                              " http://127.0.0.1/cgi-bin/index.csp");
}

class ShippedPhone : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace here";
        ASSERT_TRUE(harness::sh(harness::source_path("scripts/mkroot") + " " + PHONE_BINARY_DIR + " " + root.path() +
                                " >/dev/null"));
        // No name server and no traffic beyond loopback.
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        ASSERT_TRUE(devsim.ready());
        kamailio = harness::start_kamailio(root, harness::source_path("voipd/tests/data/kamailio_registrar.cfg"));
        chrony = harness::start_chronyd(root);
        ASSERT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms));
    }

    // supd as the boot starts it, then the boot's start line; `before`
    // runs between the two.
    void boot(const std::string &log_name, const std::function<void()> &before = [] {})
    {
        supd = root.start({"supd"}, {}, log_name);
        before();
        ASSERT_TRUE(harness::sh(harness::source_path("scripts/boot") + " " + root.path() + " >/dev/null"));
    }

    std::string log(const std::string &name) { return root.read_file("/tmp/log/" + name + ".test.log"); }
    int registers() { return count(log("kamailio"), "REGISTER sip:1001@"); }

    harness::Root root;
    harness::Devsim devsim{root};
    harness::Process kamailio, chrony, supd;
};

TEST_F(ShippedPhone, FirstUseRegistersAndEveryBootRegistersOnce)
{
    ASSERT_NO_FATAL_FAILURE(boot("supd"));
    harness::DatagramClient store(root, "/tmp/.syscfg-server");
    auto boot_log = [&] { return log("supd"); };
    // No account yet: voipd waits, the web pages take no password.
    ASSERT_TRUE(harness::eventually([&] { return boot_log().find("no proxy or server set") != std::string::npos; },
                                    15000ms))
        << boot_log();
    EXPECT_TRUE(harness::eventually([&] { return web_status("") == "401"; }, 5000ms));
    EXPECT_EQ(web_status("-u admin:"), "401");

    // The README's first-use command, on this root, registrar and time
    // server.
    std::string command = first_use_command();
    ASSERT_NE(command.find("scripts/setcfg run/root "), std::string::npos) << command;
    replace_all(command, "scripts/setcfg run/root", harness::source_path("scripts/setcfg") + " " + root.path());
    replace_all(command, "=192.0.2.10", "=127.0.0.1:5070");
    replace_all(command, "=pool.ntp.org", "=127.0.0.1");
    ASSERT_TRUE(harness::sh(command)) << command;
    EXPECT_TRUE(harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">REGISTERED"; }, 15000ms))
        << boot_log();
    EXPECT_EQ(web_status("-u admin:change-me"), "200");
    EXPECT_EQ(web_status("-u admin:wrong"), "401");
    // Booted with one voipd: phonectl found none to end.
    EXPECT_EQ(count(boot_log(), "proc voipd kill by signal 15"), 0) << boot_log();

    // Ending supd ends its services.
    supd.signal(SIGTERM);
    ASSERT_TRUE(harness::eventually([&] { return harness::ended_uncollected(supd.pid()); }, 10000ms)) << boot_log();
    for (const char *program : programs)
        EXPECT_EQ(harness::find_program(program, root.path()), -1) << program << " left running";
    int status = supd.wait(1000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The next boot, with the saved account: one voipd, one registration
    // (its challenge and the answer with credentials), and the clock.
    int before = registers();
    ASSERT_NO_FATAL_FAILURE(boot("supd2"));
    EXPECT_TRUE(harness::eventually([&] { return count(log("supd2"), ": SVRD") > 0; }, 15000ms)) << log("supd2");
    EXPECT_TRUE(harness::eventually([&] { return root.read_file("/var/log/platform.log").find("settimeofday") !=
                                                 std::string::npos; },
                                    10000ms))
        << log("supd2");
    EXPECT_EQ(store.request("?NTP_SYNC", 500ms), ">1");
    // A second voipd would register again 2 s after the first.
    usleep(3000000);
    EXPECT_EQ(registers() - before, 2) << log("kamailio");
    std::string second = log("supd2");
    EXPECT_EQ(count(second, "proc voipd kill by signal"), 0) << second;
    EXPECT_EQ(count(second, "restart service: voipd"), 0) << second;
}

TEST_F(ShippedPhone, ClockIsSetWithoutTheFrontEnd)
{
    // A front end that ends at once, over and over.
    std::filesystem::remove(root.at("/usr/bin/phonectl"));
    root.write_file("/usr/bin/phonectl", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(root.at("/usr/bin/phonectl"), std::filesystem::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(boot("supd", [&] {
        ASSERT_TRUE(harness::eventually([&] { return std::filesystem::exists(root.at("/tmp/.syscfg-server")); }, 5000ms));
        ASSERT_TRUE(harness::sh(harness::source_path("scripts/setcfg") + " " + root.path() + " NTP_SERVER=127.0.0.1 >/dev/null"));
    }));
    EXPECT_TRUE(harness::eventually([&] { return root.read_file("/var/log/platform.log").find("settimeofday") !=
                                                 std::string::npos; },
                                    10000ms))
        << log("supd");
    // The clock service keeps running while the front end comes and goes.
    ASSERT_TRUE(harness::eventually([&] { return count(log("supd"), "proc phonectl exited") >= 2; }, 10000ms))
        << log("supd");
    EXPECT_EQ(count(log("supd"), "stop service : ntp"), 0) << log("supd");
}

} // namespace
