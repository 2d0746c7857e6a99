#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Harness, ProgramSeesItsRootAndIsStoppedWithItsChildren)
{
    harness::Root root;
    // The shell writes its root into the root, then leaves a child behind.
    harness::Process p = root.start({"/bin/sh", "-c",
        "echo \"$PHONE_ROOT\" > \"$PHONE_ROOT/tmp/seen\"; sleep 60 & echo $! > \"$PHONE_ROOT/tmp/child\"; wait"});
    ASSERT_TRUE(root.wait_for("/tmp/child"));
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/tmp/child").find('\n') != std::string::npos; }));
    EXPECT_EQ(root.read_file("/tmp/seen"), root.path() + "\n");
    pid_t child = std::stoi(root.read_file("/tmp/child"));
    EXPECT_TRUE(p.running());
    int status = p.stop();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(harness::eventually([&] { return kill(child, 0) != 0; }));
}

TEST(Harness, NetworkNamespaceAllowsFixedPorts)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "network namespaces are not available";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5060);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    close(fd);
}

} // namespace
