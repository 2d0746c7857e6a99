/*
 * Checks the fatal-signal handlers and the stack walker beneath them. Crashes happen in a forked
 * child whose standard error goes through a pipe to the parent, which then examines the printed
 * text, the wait status and the addresses. The addresses are matched to functions by their start,
 * so the helper functions are built to keep real frames of their own. The walker is also run on
 * hand-made frame records, where its limits can be tested without crashing.
 */
#include "sigtrace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Crash {
    std::string output;  // what the child wrote to standard error
    int status;
};

// Runs `body` in a child with the fatal-signal handlers installed.
Crash crash_in_child(void (*body)())
{
    int out[2];
    if (pipe(out) != 0)
        return {"", -1};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        // Keeps the deliberate crashes from leaving core files behind.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal_handler_init();
        body();
        // Reached when the body returns without a fatal signal; the parent then sees a normal exit
        // and its WIFSIGNALED checks fail. _exit() skips the exit handlers inherited from the test
        // program.
        _exit(0);
    }
    // While the parent holds a write end, read() never reports end of file and the loop below
    // would hang.
    close(out[1]);
    Crash crash;
    char buffer[4096];
    ssize_t n;
    // Drains the pipe before waitpid(): a child blocked on a full pipe would never end.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        crash.output.append(buffer, size_t(n));
    close(out[0]);
    waitpid(pid, &crash.status, 0);
    return crash;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The addresses of the "#n: 0x..." lines, checking their form and numbering.
std::vector<uintptr_t> addresses_of(const std::vector<std::string> &lines)
{
    std::vector<uintptr_t> addresses;
    for (size_t i = 1; i < lines.size(); i++) {
        std::string prefix = "#" + std::to_string(i - 1) + ": 0x";
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        std::string hex = lines[i].substr(prefix.size());
        EXPECT_GE(hex.size(), 8u) << lines[i];
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << lines[i];
        addresses.push_back(std::stoull(hex, nullptr, 16));
    }
    return addresses;
}

// Being volatile, its value is unknown to the compiler, which therefore can't fold the arithmetic
// built on it. With the value 1, fault_here() writes to address 8.
volatile int depth_guard = 1;

__attribute__((noinline, noclone)) int fault_here(int x)
{
    *reinterpret_cast<volatile int *>(uintptr_t(depth_guard) * 8) = x;  // SIGSEGV
    return x + depth_guard;
}

// The multiplication after the call rules out a tail call, so this function still has a frame on
// the stack when fault_here() crashes. The next two levels do the same.
__attribute__((noinline, noclone)) int level1(int x)
{
    return fault_here(x + 1) * 3;
}

__attribute__((noinline, noclone)) int level2(int x)
{
    return level1(x + 1) * 5;
}

__attribute__((noinline, noclone)) int level3(int x)
{
    return level2(x + 1) * 7;
}

// Which of the candidate functions holds `address` (the one starting
// closest below it), or -1.
int function_of(uintptr_t address, const std::vector<uintptr_t> &starts)
{
    int best = -1;
    for (size_t i = 0; i < starts.size(); i++) {
        // Addresses 4096 bytes or more past a start count as outside it. With starts 0x1000 and
        // 0x1040, address 0x1050 fits both and the higher start wins, so the functions may lie in
        // memory in whatever order.
        if (starts[i] <= address && address - starts[i] < 4096 && (best < 0 || starts[i] > starts[size_t(best)]))
            best = int(i);
    }
    return best;
}

TEST(FatalSignal, SegfaultPrintsSignalLineAndBacktraceThenDiesBySignal)
{
    Crash crash = crash_in_child([] { level3(depth_guard); });
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << crash.output;
    EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);

    std::vector<std::string> lines = lines_of(crash.output);
    // The signal line plus one line for each of the four known functions.
    ASSERT_GE(lines.size(), 5u) << crash.output;
    EXPECT_EQ(lines[0], "sighandler: Sigment fault");
    std::vector<uintptr_t> addresses = addresses_of(lines);
    EXPECT_LE(addresses.size(), 20u);

    std::vector<uintptr_t> starts = {reinterpret_cast<uintptr_t>(&fault_here), reinterpret_cast<uintptr_t>(&level1),
                                     reinterpret_cast<uintptr_t>(&level2), reinterpret_cast<uintptr_t>(&level3)};
    // starts is listed from the innermost function outwards, so the frame number equals the
    // expected index.
    for (int frame = 0; frame < 4; frame++)
        EXPECT_EQ(function_of(addresses[size_t(frame)], starts), frame) << crash.output;
}

__attribute__((noinline, noclone)) int recurse(int n)
{
    if (n == 0)
        return fault_here(n);
    return recurse(n - 1) + depth_guard;
}

TEST(FatalSignal, DeepChainsPrintTwentyAddressLines)
{
    // This depth gives more than 20 frames, so the output is cut to the signal line and 20
    // addresses. Address 0 lies in fault_here(), which is why the check below starts at 1.
    Crash crash = crash_in_child([] { recurse(30); });
    std::vector<std::string> lines = lines_of(crash.output);
    ASSERT_EQ(lines.size(), 21u) << crash.output;
    std::vector<uintptr_t> addresses = addresses_of(lines);
    for (size_t i = 1; i < addresses.size(); i++)
        EXPECT_EQ(function_of(addresses[i], {reinterpret_cast<uintptr_t>(&recurse)}), 0) << lines[i + 1];
}

TEST(FatalSignal, EachHandledSignalHasItsText)
{
    const struct {
        int sig;
        const char *line;
        void (*body)();
    } cases[] = {
        {SIGILL, "sighandler: Illegal instruction", [] { raise(SIGILL); }},
        {SIGABRT, "sighandler: Aborted", [] { abort(); }},
        {SIGBUS, "sighandler: Bus error", [] { raise(SIGBUS); }},
        {SIGSEGV, "sighandler: Sigment fault", [] { raise(SIGSEGV); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Crash crash = crash_in_child(c.body);
        // The handler must not swallow the signal: after printing, the child still has to die by
        // the same one.
        ASSERT_TRUE(WIFSIGNALED(crash.status));
        EXPECT_EQ(WTERMSIG(crash.status), c.sig);
        std::vector<std::string> lines = lines_of(crash.output);
        ASSERT_GE(lines.size(), 2u) << crash.output;
        EXPECT_EQ(lines[0], c.line);
        // Called for the checks it makes on form and numbering; the result isn't needed.
        addresses_of(lines);
    }
}

TEST(FatalSignal, OtherSignalsAreLeftAlone)
{
    Crash crash = crash_in_child([] { raise(SIGTERM); });
    ASSERT_TRUE(WIFSIGNALED(crash.status));
    EXPECT_EQ(WTERMSIG(crash.status), SIGTERM);
    EXPECT_EQ(crash.output, "");
}

// The two adjacent words the walker reads at each step: the link to the caller's record, then the
// return address.
struct frame_record {
    frame_record *caller;
    void *return_address;
};

// Makes a recognisable fake return address, such as 0x1002 for n = 2, which is compared but never
// called.
void *code(int n)
{
    return reinterpret_cast<void *>(uintptr_t(0x1000 + n));
}

TEST(FrameWalk, FollowsTheChainWithinItsLimits)
{
    // Array elements ascend in memory as callers' frames do on a stack that grows down; the null
    // link in the last one ends the chain.
    frame_record records[4];
    for (int i = 0; i < 4; i++)
        records[i] = {i < 3 ? &records[i + 1] : nullptr, code(i)};
    void *out[8];

    EXPECT_EQ(btrace_from(&records[0], &records[0], out, 8), 4);
    EXPECT_EQ(out[0], code(0));
    EXPECT_EQ(out[3], code(3));
    EXPECT_EQ(__btrace_from(&records[0], &records[0], out, 2), 2);
    EXPECT_EQ(btrace_from(&records[0], &records[0], out, 0), 0);
    EXPECT_EQ(btrace_from(nullptr, nullptr, out, 8), 0);
    EXPECT_EQ(btrace_from(&records[0], &records[1], out, 8), 0) << "a record below the stack limit";

    // Both broken links yield the two good records and then stop. Following this one would circle
    // between them until out is full; the next lies one byte beyond the 1 MiB step (0x100000).
    records[1].caller = &records[0];  // points back down
    EXPECT_EQ(btrace_from(&records[0], &records[0], out, 8), 2);
    records[1].caller = reinterpret_cast<frame_record *>(reinterpret_cast<uintptr_t>(&records[1]) + 0x100001);
    EXPECT_EQ(btrace_from(&records[0], &records[0], out, 8), 2) << "a jump of more than 1 MiB";
}

// Adds zero, but as work after the call it keeps btrace() from becoming a tail call that would
// drop this frame.
__attribute__((noinline, noclone)) int traced_callee(void **out, int max)
{
    return btrace(out, max) + depth_guard - 1;
}

__attribute__((noinline, noclone)) int traced_caller(void **out, int max)
{
    return traced_callee(out, max) * depth_guard;
}

TEST(FrameWalk, BtraceStartsAtTheCallerOfItsCaller)
{
    void *out[4];
    EXPECT_EQ(btrace(out, 0), 0);
    // The first entry lies in traced_caller(), so the return address into traced_callee(), which
    // called btrace(), is left out.
    ASSERT_EQ(traced_caller(out, 3), 3);
    EXPECT_EQ(function_of(reinterpret_cast<uintptr_t>(out[0]), {reinterpret_cast<uintptr_t>(&traced_caller)}), 0);
    EXPECT_EQ(addr_to_name(out[0]), nullptr);
    EXPECT_EQ(btrace_init(), 0);
}

} // namespace
