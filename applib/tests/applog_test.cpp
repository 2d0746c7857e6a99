/*
 * Checks the debug log's writers, threshold and file handling, and then the logged call stack, by
 * comparing the exact bytes that reach the log file or standard error. The DebugLog tests share a
 * fixture that opens the log inside a temporary root. Opening the same path again empties the
 * file, which is how one test separates its cases. The threshold and the call stack outlive a
 * single test, so a test that changes them must leave values the others can run with.
 */
#include "applog.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every test logs into a fresh file inside a fresh root.
class DebugLog : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes to a log that was
    // not opened.
    void SetUp() override { ASSERT_EQ(set_log_file("/var/log/debug.log"), 0); }
    std::string logged() const { return root.read_file("/var/log/debug.log"); }

    // Must stay declared before in_root, which is built from it and has to be destroyed first.
    harness::Root root;
    harness::InRoot in_root{root};
};

TEST_F(DebugLog, LineFormatsOfEveryWriter)
{
    // Lambdas without captures convert to plain function pointers, so one table can hold every
    // writer. Where errno matters it is set inside the lambda, directly before the call, because
    // an assertion or file operation in the loop could change it. The last two rows show that
    // dprint adds neither a prefix nor a newline.
    const struct {
        const char *expected;
        void (*write)();
    } cases[] = {
        {"  main(): main.c: 12: init time zone: CET\n",
         [] { __debug_log(4, "main", "main.c", 12, "init time zone: %s", "CET"); }},
        {"  open_kbd(): kbd.c: 7: open /dev/kbd failed! Permission denied\n",
         [] { errno = EACCES; __debug_log(4, "open_kbd", "kbd.c", 7, "open %s failed! %m", "/dev/kbd"); }},
        {"  sel(): loop.c: 3: SYS ERROR: No such file or directory\n",
         [] { errno = ENOENT; __debug_log(1, "sel", "loop.c", 3, "SYS ERROR: %m"); }},
        {"  f(): d.c: 1: 42 items\n", [] { dlog(4, "f", "d.c", 1, "%d items", 42); }},
        {"  SYSERROR: f(): s.c: 9: Bad file descriptor\n", [] { errno = EBADF; logsyserr(4, "f", "s.c", 9); }},
        {"  FAILED: g(): f.c: 10\n", [] { logfail(4, "g", "f.c", 10); }},
        {"  CHECKPOINT: h(): c.c: 11\n", [] { checkpoint(4, "h", "c.c", 11); }},
        {"raw 5 without newline", [] { dprint(4, "raw %d without newline", 5); }},
        {"", [] { dprint(4, "%s", ""); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // Truncates the file, so the comparison below sees this case's output alone.
        ASSERT_EQ(set_log_file("/var/log/debug.log"), 0);
        c.write();
        EXPECT_EQ(logged(), c.expected);
    }
}

TEST_F(DebugLog, MacroNamesTheCaller)
{
    app_log(4, "ready");
    std::string line = logged();
    EXPECT_EQ(line.rfind("  TestBody(): ", 0), 0u) << line;
    EXPECT_NE(line.find("applog_test.cpp: "), std::string::npos) << line;
    // ": ready\n" is 8 characters long. The line number before it is left unchecked, so edits to
    // this file do not break the test.
    EXPECT_EQ(line.substr(line.size() - 8), ": ready\n");
}

TEST_F(DebugLog, WritersKeepErrno)
{
    // The last argument of each call is irrelevant here; what counts is that formatting and
    // writing leave errno as the caller had it.
    void (*writers[])() = {
        [] { __debug_log(4, "f", "x.c", 1, "%m"); },
        [] { dlog(4, "f", "x.c", 1, "text"); },
        [] { logsyserr(4, "f", "x.c", 1); },
        [] { logfail(4, "f", "x.c", 1); },
        [] { checkpoint(4, "f", "x.c", 1); },
        [] { dprint(4, "text"); },
    };
    for (auto write : writers) {
        errno = EIO;
        write();
        EXPECT_EQ(errno, EIO);
    }
    // Also when the write itself fails (ENOSPC).
    ASSERT_EQ(symlink("/dev/full", root.at("/dev/full").c_str()), 0);
    // The link leads from the test root to the real device, which can be opened but refuses every
    // write.
    ASSERT_EQ(set_log_file("/dev/full"), 0);
    errno = EIO;
    logsyserr(4, "f", "x.c", 1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(DebugLog, LongMessagesAreCutAtTheirBuffers)
{
    std::string long_text(400, 'x');
    // Of the 400 characters 254 survive, and the newline is still added because the message is cut
    // before the line is put together.
    __debug_log(4, "f", "x.c", 3, "%s", long_text.c_str());
    EXPECT_EQ(logged(), "  f(): x.c: 3: " + std::string(254, 'x') + "\n");

    // A line longer than 298 characters loses its end, newline included.
    ASSERT_EQ(set_log_file("/var/log/debug.log"), 0);
    std::string long_function(100, 'F');
    dlog(4, long_function.c_str(), "x.c", 3, "%s", long_text.c_str());
    std::string line = logged();
    EXPECT_EQ(line.size(), 298u);
    // The prefix takes 2 + 100 + 12 = 114 characters and the cut message 254, so with its newline
    // the line would be 369 long. The cut at 298 leaves 184 of the x characters.
    EXPECT_EQ(line, ("  " + long_function + "(): x.c: 3: " + std::string(254, 'x')).substr(0, 298));

    // The unary plus turns each lambda into a function pointer; without it the braced list would
    // have four different element types. For these writers the limit of 254 covers the whole
    // output, prefix included.
    for (void (*write)(const char *) : {+[](const char *name) { logfail(4, name, "x.c", 3); },
                                        +[](const char *name) { checkpoint(4, name, "x.c", 3); },
                                        +[](const char *name) { logsyserr(4, name, "x.c", 3); },
                                        +[](const char *name) { dprint(4, "%s", name); }}) {
        ASSERT_EQ(set_log_file("/var/log/debug.log"), 0);
        write(std::string(300, 'n').c_str());
        EXPECT_EQ(logged().size(), 254u);
    }
}

TEST_F(DebugLog, ThresholdDropsLowerLevels)
{
    dlog(0, "f", "x.c", 1, "level 0");
    EXPECT_EQ(logged(), "  f(): x.c: 1: level 0\n") << "the threshold starts at 0";

    EXPECT_EQ(set_debug_level(3), 3);
    ASSERT_EQ(set_log_file("/var/log/debug.log"), 0);
    // With the threshold at 3, levels 1 and 2 are dropped while 3 and 4 pass: a message is kept
    // when its level is at least the threshold.
    for (int level = 1; level <= 4; level++)
        __debug_log(level, "f", "x.c", level, "at %d", level);
    logfail(2, "f", "x.c", 5);
    checkpoint(3, "f", "x.c", 6);
    EXPECT_EQ(logged(), "  f(): x.c: 3: at 3\n  f(): x.c: 4: at 4\n  CHECKPOINT: f(): x.c: 6\n");

    // The return value is the level in force after the call. Zero and negative arguments change
    // nothing, so both calls report 3.
    EXPECT_EQ(set_debug_level(0), 3);
    EXPECT_EQ(set_debug_level(-2), 3);
    EXPECT_EQ(set_debug_level(1), 1);
}

TEST_F(DebugLog, LogFileIsPrivateTruncatedAndKeptWhenANewOneFails)
{
    dprint(4, "first");
    struct stat st;
    ASSERT_EQ(stat(root.at("/var/log/debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failed open must leave the earlier file in use, at its current position: " second" lands
    // right after "first".
    EXPECT_EQ(set_log_file("/no/such/dir/x.log"), -1);
    dprint(4, " second");
    EXPECT_EQ(logged(), "first second");

    ASSERT_EQ(set_log_file("/var/log/debug.log"), 0);
    dprint(4, "third");
    flush_log_msg();
    EXPECT_EQ(logged(), "third");
}

TEST(LoggedCallStack, PushPopAndDump)
{
    // Only the distinct addresses matter; the array's contents are never read.
    char code[300];
    EXPECT_EQ(log_function_enter(&code[0]), 1);
    EXPECT_EQ(log_function_enter(&code[1]), 2);
    log_function_exit(&code[0]);  // not on top: nothing changes
    EXPECT_EQ(log_function_enter(&code[2]), 3);
    log_function_exit(&code[2]);

    testing::internal::CaptureStderr();
    __debug_dump_logged_call_stack();
    std::string dump = testing::internal::GetCapturedStderr();
    char expected[200];
    snprintf(expected, sizeof expected, "Logged Call Stack\n\t0: ???[%p]\n\t1: ???[%p]\n",
             static_cast<void *>(&code[1]), static_cast<void *>(&code[0]));
    EXPECT_EQ(dump, expected);

    EXPECT_EQ(log_function_enter(&code[0]), 1) << "the dump empties the stack";
    for (int i = 1; i < 300; i++)
        log_function_enter(&code[i]);
    // After code[0] the loop offers 299 more entries. The stack fills at code[255], and later ones
    // are dropped, so code[255] is the top that the next exit has to name.
    EXPECT_EQ(log_function_enter(&code[0]), 256) << "a full stack records nothing more";
    log_function_exit(&code[255]);
    EXPECT_EQ(log_function_enter(&code[0]), 256);
    // This dump is made to empty the stack again; its text is captured and thrown away.
    testing::internal::CaptureStderr();
    __debug_dump_logged_call_stack();
    testing::internal::GetCapturedStderr();
}

} // namespace
