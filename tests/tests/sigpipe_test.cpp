// Every program ignores SIGPIPE from its start: a stream peer that goes
// away cannot end it.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The signals a process ignores, from its status file.
unsigned long long ignored_signals(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST(Programs, IgnoreSigPipeFromTheStart)
{
    // The programs start with the default action: what they ignore, they
    // chose themselves.
    signal(SIGPIPE, SIG_DFL);
    harness::Root root(true);
    const std::vector<std::vector<std::string>> programs = {
        {"voipd", "-s", "127.0.0.1:5999", "-u", "1001"},
        {"supd"},
        {"devsim"},
    };
    for (const auto &argv : programs) {
        SCOPED_TRACE(argv[0]);
        harness::Process p = root.start(argv);
        const unsigned long long bit = 1ull << (SIGPIPE - 1);
        EXPECT_TRUE(harness::eventually([&] { return (ignored_signals(p.pid()) & bit) != 0; }, 5000ms));
    }
}

} // namespace
