#include "procsvc.h"
#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(ProcessServices, SignalNamesAndNumbers)
{
    struct Case {
        const char *text;
        int number;
    } cases[] = {
        {"SIGRTMIN+2", 34}, {"sigrtmax-1", 62}, {"SIGRTMAX-0", -1}, {"0", -1},
        {"9", 9},           {"SIGTERM", 15},    {"sigterm", -1},     {"SIGRTMIN", 32},
        {"SIGUSR1", 10},    {"63", -1},         {"62", 62},          {"", -1},
        {"SIGHUP", 1},      {"SIGRTMIN+31", -1}, {"SIGBOGUS", -1},
        {"SIGRTMIN+2147483647", -1}, {"SIGRTMAX--2147483648", -1}, {"99999999999", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_sigspec(c.text), c.number) << c.text;
}

// A root with programs in some of the search directories, and one in the
// current directory that a bare word must not reach.
class ProgramLookup : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *dir : {"bin", "sbin", "usr/bin", "usr/sbin", "opt", "home/bin"})
            fs::create_directories(root.at("/") + dir);
        program("/usr/sbin/only-sbin");
        program("/usr/bin/both");
        program("/usr/sbin/both");
        program("/opt/tool");
        program("/home/bin/in-home");
        root.write_file("/usr/bin/not-exec", "#!/bin/sh\n");
        setenv("HOME", root.at("/home").c_str(), 1);
        cwd = fs::current_path();
        fs::current_path(root.at("/opt"));
    }
    void TearDown() override { fs::current_path(cwd); }
    void program(const std::string &device_path)
    {
        root.write_file(device_path, "#!/bin/sh\n");
        chmod(root.at(device_path).c_str(), 0755);
    }
    harness::Root root;
    harness::InRoot in_root{root};
    fs::path cwd;
};

TEST_F(ProgramLookup, BareWordsOnlyInProgramDirectories)
{
    struct Case {
        const char *word;
        std::string found;
    } cases[] = {
        {"only-sbin", "/usr/sbin/only-sbin"},
        {"both", "/usr/bin/both"},
        {"/opt/tool", "/opt/tool"},
        {"tool", ""},      // in the current directory only
        {"in-home", ""},   // under HOME only
        {"not-exec", ""},
        {"/usr/sbin", ""},  // a directory
    };
    for (const Case &c : cases)
        EXPECT_EQ(proc_find_program(c.word), c.found.empty() ? "" : root.path() + c.found) << c.word;
}

// The supervisor and its process kind in this process, on the loop with a
// frozen clock. SIGCHLD stays blocked, so a test decides when an exit
// reaches the loop: only after the child has ended, before or after the
// start report.
class ChildExits : public testing::Test {
protected:
    void SetUp() override
    {
        root.write_file("/etc/race.conf", "service quick\nexec /usr/bin/quick\n"
                                          "service usr1\nexec /usr/bin/quick\nstop -kill SIGUSR1\n");
        root.write_file("/usr/bin/quick", "#!/bin/sh\necho run >> \"$PHONE_ROOT/tmp/quick.runs\"\nexit 3\n");
        chmod(root.at("/usr/bin/quick").c_str(), 0755);
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        app_clock_freeze(true);
        sup = supd_create();
        ASSERT_EQ(supd_init_service_infos(sup, "/etc/race.conf"), 0);
        ASSERT_EQ(proc_svcent_signal_init(), 0);
    }
    void TearDown() override
    {
        // No child outlives the supervisor (the clock stands: no restarts).
        while (child_ended())
            turn();
        supd_release(sup);
        app_clock_freeze(false);
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    }

    // Waits until a child has ended and lets the handler collect it; false
    // when supd has no child.
    bool child_ended()
    {
        siginfo_t info;
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0)
            return false;
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        sigprocmask(SIG_BLOCK, &chld, nullptr);
        return true;
    }

    // One turn of the loop: readable descriptors first, then timers (the
    // start report among them).
    void turn() { _app_schedule(); }

    void restart_delay_passes()
    {
        app_clock_advance(2000);
        turn();
    }

    size_t runs()
    {
        std::string text = root.read_file("/tmp/quick.runs");
        return size_t(std::count(text.begin(), text.end(), '\n'));
    }

    harness::Root root;
    harness::InRoot in_root{root};
    sigset_t chld;
    supd *sup = nullptr;
};

TEST_F(ChildExits, RestartedChildEndingBeforeItsReportRestartsAgain)
{
    supd_start_service(sup, "quick");
    for (size_t run = 1; run <= 3; ++run) {
        ASSERT_TRUE(child_ended()) << "run " << run;
        EXPECT_EQ(runs(), run);
        turn();  // the exit comes before the report of the child
        restart_delay_passes();
    }
}

TEST_F(ChildExits, StopMethodBeforeTheStartReportEndsTheService)
{
    supd_start_service(sup, "usr1");
    supd_service *slot = supd_find_service(sup, "usr1");
    ASSERT_TRUE(slot->entry);
    std::vector<std::string> stop = svcfg_lastCmdArgs(slot->cfg.get(), "stop");
    ASSERT_EQ(slot->entry->ops->stop(slot->entry, stop), 0);
    turn();  // the start report is due
    ASSERT_TRUE(child_ended());
    turn();
    restart_delay_passes();
    EXPECT_EQ(slot->entry->state, SVCENT_STOPPED);
    EXPECT_EQ(slot->restart_timer, nullptr);
    EXPECT_FALSE(child_ended());
}

} // namespace
