// voipd with the real vgw, both under supd on devsim's DSP devices: each
// line fetches and logs its gateway, and after vgw is killed each line
// notices once and is back within about a second of vgw listening again.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool connectable(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

TEST(VgwWithVoipd, LinesLogTheGatewayAndReconnectAfterVgwIsKilled)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    harness::Root root(true);
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/test-svc.conf", "service vgw\nexec vgw\n\n"
                                          "service voipd\nexec voipd -s 127.0.0.1:5070 -u 1001\n");
    int ui0 = harness::unix_dgram_socket(root.at("/tmp/.phonectl0"), true);
    int ui1 = harness::unix_dgram_socket(root.at("/tmp/.phonectl1"), true);
    harness::Devsim devsim(root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1", "/dev/watchdog"});
    ASSERT_TRUE(devsim.ready());
    harness::Process supd = root.start({"supd", "/etc/test-svc.conf"});
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    // voipd makes one line for each gateway socket it finds at its start:
    // both must be there first.
    ASSERT_TRUE(harness::svcctl(root, "start vgw\n"));
    ASSERT_TRUE(root.wait_for("/tmp/vgw0", 10000ms));
    ASSERT_TRUE(root.wait_for("/tmp/vgw1", 10000ms));
    ASSERT_TRUE(harness::svcctl(root, "start voipd\n"));
    auto log = [&] { return root.read_file("/tmp/log/supd.test.log"); };
    ASSERT_TRUE(harness::eventually([&] { return count(log(), "vgw: simple vgw, 1 devices") == 2; }, 10000ms))
        << log();
    EXPECT_EQ(count(log(), "vgw device 0: audio vpdsp: ulaw alaw g729a g729ab g729 gsm g7231"), 2) << log();

    pid_t vgw = harness::find_program("vgw", root.path());
    ASSERT_GT(vgw, 0);
    ASSERT_EQ(kill(vgw, SIGKILL), 0);
    // supd starts vgw again 2 s later; each line's watch connection sees it go.
    ASSERT_TRUE(harness::eventually([&] { return !connectable(root.at("/tmp/vgw0")); }, 3000ms));
    ASSERT_TRUE(harness::eventually([&] { return count(log(), "restart vgw....") == 2; }, 3000ms)) << log();
    ASSERT_TRUE(harness::eventually([&] { return connectable(root.at("/tmp/vgw1")); }, 10000ms));
    steady::time_point listening = steady::now();
    ASSERT_TRUE(harness::eventually([&] { return count(log(), "vgw: simple vgw, 1 devices") == 4; }, 5000ms))
        << log();
    double after = std::chrono::duration<double>(steady::now() - listening).count();
    EXPECT_LT(after, 1.5) << "each line reconnects on its next try, a second apart";
    EXPECT_EQ(count(log(), "restart vgw...."), 2) << "once per line";
    EXPECT_NE(harness::find_program("vgw", root.path()), vgw);
    EXPECT_TRUE(supd.running());
    close(ui0);
    close(ui1);
}
