#include "harness.h"
#include "netns.h"
#include "tone.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/prctl.h>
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

TEST(Harness, ProgramHoldsNoDescriptorOfTheTest)
{
    harness::Root root;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);  // inheritable, as a stand-in's socket may be
    harness::Process p = root.start({"/bin/sh", "-c", "exec sleep 60"});
    close(pipe_fds[1]);
    // The read end sees the end once no process holds the write end.
    pollfd end{pipe_fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 5000), 1);
    close(pipe_fds[0]);
}

// The helpers a test started are gone with the test process, also when it
// crashed before its destructors ran.
TEST(Harness, HelpersEndWithACrashedTest)
{
    harness::Root root;
    // Orphans come to this process, which can then tell that they ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t test = fork();
    if (test == 0) {
        harness::Process program = root.start({"/bin/sh", "-c", "exec sleep 60"});
        harness::NetNamespace ns;
        pid_t helpers[2] = {program.pid(), ns.ok() ? ns.pid() : -1};
        if (write(report[1], helpers, sizeof helpers) != sizeof helpers)
            abort();
        _exit(0);
    }
    close(report[1]);
    pid_t helpers[2] = {-1, -1};
    ASSERT_EQ(read(report[0], helpers, sizeof helpers), static_cast<ssize_t>(sizeof helpers));
    close(report[0]);
    waitpid(test, nullptr, 0);
    for (pid_t helper : helpers) {
        if (helper < 0)
            continue;  // no namespaces here
        EXPECT_TRUE(harness::eventually([&] { return waitpid(helper, nullptr, WNOHANG) == helper; }))
            << "helper " << helper << " still runs";
        kill(helper, SIGKILL);
    }
}

TEST(Harness, RootOfAProcessThatCallsExitIsRemoved)
{
    harness::Root root;
    // A death test's child ends through exit(), without destructors.
    EXPECT_EXIT(
        {
            harness::Root inner;
            root.write_file("/tmp/inner", inner.path());
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::string inner = root.read_file("/tmp/inner");
    ASSERT_FALSE(inner.empty());
    EXPECT_NE(access(inner.c_str(), F_OK), 0) << inner;
    EXPECT_EQ(access(root.path().c_str(), F_OK), 0) << "the child removed its parent's root";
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

// The tone check on audio that sox makes: G.711 both laws;
// the tone within 5% counts, another frequency, silence and noise do not.
TEST(Harness, ToneCheckTellsTheToneFromOthersAndSilence)
{
    harness::Root root;
    struct Case {
        const char *sox;  // the output format and the synth effect
        double hz;
        double tone_seconds;
        double with = 0;  // a second frequency heard at the same time (a mix)
    } cases[] = {
        {"-e u-law -t raw $F synth 2 sine 1000", 1000, 2.0},   {"-e a-law -t raw $F synth 2 sine 440", 440, 2.0},
        {"-e u-law -t raw $F synth 2 sine 1000", 1060, 0.0},  {"-e u-law -t raw $F synth 2 sine 1040", 1000, 2.0},
        {"-e u-law -t raw $F synth 2 sine 0", 1000, 0.0},     {"-e u-law -t raw $F synth 2 whitenoise", 1000, 0.0},
        {"-e u-law -t raw $F synth 2 sine 700", 700, 2.0},
        {"-e u-law -t raw $F synth 2 sine 440 synth 2 sine mix 700 gain -6", 440, 2.0, 700},
        {"-e u-law -t raw $F synth 2 sine 440 synth 2 sine mix 700 gain -6", 440, 0.0, 1000},
        {"-e u-law -t raw $F synth 2 sine 440", 440, 0.0, 700},
        {"-e u-law -t raw $F synth 2 sine 0", 440, 0.0, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sox) + " for " + std::to_string(c.hz) + " " + std::to_string(c.with));
        std::string cmd = std::string("sox -n -r 8000 -c 1 ") + c.sox;
        cmd.replace(cmd.find("$F"), 2, root.at("/tmp/audio"));
        ASSERT_TRUE(harness::sh(cmd));
        std::string bytes = root.read_file("/tmp/audio");
        std::vector<int16_t> samples = harness::g711_samples(bytes, std::string(c.sox).find("a-law") != std::string::npos);
        const int rate = 8000;
        harness::ToneCheck check =
            c.with ? harness::check_tones(samples, rate, {c.hz, c.with}) : harness::check_tone(samples, rate, c.hz);
        EXPECT_DOUBLE_EQ(check.seconds, 2.0);
        EXPECT_NEAR(check.tone_seconds, c.tone_seconds, 0.01) << check.detail;
    }
}

} // namespace
