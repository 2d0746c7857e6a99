// System actions: logged, not carried out, with a root; real without one.
#include "sysaction.h"
#include "harness.h"
#include "root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <linux/reboot.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SysactionTest : public ::testing::Test {
protected:
    harness::Root root;
    harness::InRoot in_root{root};
};

// The zeroed structure and the limit of IFNAMSIZ - 1 keep the name terminated; a longer name would
// be cut.
ifreq interface_request(const char *name)
{
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ifr;
}

int set_address(int sock)
{
    ifreq ifr = interface_request("eth0");
    sockaddr_in sin{};
    // The family decides the log text: with AF_INET the address is printed in dotted form, with
    // another family only its number would be.
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.5", &sin.sin_addr);
    memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return sysaction_ifioctl(sock, SIOCSIFADDR, &ifr);
}

int set_mtu(int sock)
{
    ifreq ifr = interface_request("lo");
    ifr.ifr_mtu = 1280;
    return sysaction_ifioctl(sock, SIOCSIFMTU, &ifr);
}

TEST_F(SysactionTest, EachActionIsOneLogLineAndNotCarriedOut)
{
    // A wrong implementation must not change this machine: keep the
    // interface settings inside a namespace of the test's own.
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "network namespaces are not available";
    // Created after entering the namespace, because a socket stays with the network namespace it
    // was made in. An earlier one would still reach the machine's own interfaces.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    timeval tv{1700000000, 250000};
    sched_param rt{};
    rt.sched_priority = 80;

    const std::pair<std::function<int()>, const char *> cases[] = {
        {[] { return sysaction_reboot(LINUX_REBOOT_CMD_RESTART); }, "reboot restart"},
        {[&] { return sysaction_settimeofday(&tv); }, "settimeofday 1700000000 250000"},
        {[] { return sysaction_kill_init(SIGHUP); }, "kill 1 1"},
        {[&] { return sysaction_sched_setscheduler(0, SCHED_RR, &rt); }, "sched_setscheduler 0 rr 80"},
        {[&] { return set_address(sock); }, "ifioctl eth0 SIOCSIFADDR 192.168.1.5"},
        {[&] { return set_mtu(sock); }, "ifioctl lo SIOCSIFMTU 1280"},
    };
    std::string expected;
    for (const auto &[action, line] : cases) {
        EXPECT_EQ(action(), 0) << line;
        expected += std::string(program_invocation_short_name) + ": " + line + "\n";
    }
    // Compares the whole file, so an extra, missing or reordered line fails as well as a wrong
    // one.
    EXPECT_EQ(root.read_file("/var/log/platform.log"), expected);

    // The return value alone would not show that nothing happened, so the state is read back with
    // real calls: the scheduling policy is still the normal one and the loopback MTU is not the
    // 1280 asked for.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    ifreq lo = interface_request("lo");
    ASSERT_EQ(ioctl(sock, SIOCGIFMTU, &lo), 0);
    EXPECT_NE(lo.ifr_mtu, 1280);
    close(sock);
}

TEST_F(SysactionTest, UnwritableLogFailsTheAction)
{
    std::string dir = root.at("/var/log");
    // With the directory moved away the log cannot be opened: O_CREAT creates a missing file but
    // not a missing directory, hence ENOENT. The action must pass that error on instead of
    // reporting success.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".away").c_str()), 0);
    errno = 0;
    EXPECT_EQ(sysaction_kill_init(SIGHUP), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Sysaction, WithoutRootTheCallIsReal)
{
    unsetenv("PHONE_ROOT");
    // Changing the variable is not enough by itself; the reload makes the root code take up the
    // new environment.
    phone_root_reload();
    // The one action harmless to carry out here; a real call with a bad
    // policy fails as the system call does.
    sched_param normal{};
    // Pid 0 means the caller, and SCHED_OTHER accepts only priority 0, which the zeroed parameter
    // holds.
    EXPECT_EQ(sysaction_sched_setscheduler(0, SCHED_OTHER, &normal), 0);
    errno = 0;
    EXPECT_EQ(sysaction_sched_setscheduler(0, 12345, &normal), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
