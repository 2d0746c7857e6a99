// The modules "update", "tools" and "system" run as pages: the update
// program's start, fifo writes, reboot, factory reset and listed programs.
#include "page_fixture.h"

#include "registry.h"
#include "syscfg.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using cspmtest::ModulePage;
using namespace std::chrono_literals;

class Actions : public ModulePage {
public:
    // UPGRD_STAGE starts without a value, so stage() gives "<unset>" until something sets it. The
    // two counters have recognisable values because the reset test looks for them again
    // afterwards.
    Actions()
        : ModulePage({{"UPGRD_STAGE", std::nullopt},
                      {"UPGRD_ERROR", "old error"},
                      {"UPTIME_COUNTER", "4711"},
                      {"BOOT_CYCLE_COUNTER", "42"},
                      {"ADMIN_PASSWORD", "1234"}})
    {
    }

    // A line is a kind and a device path, such as "fifo /tmp/to.fifo" or "exec /bin/false".
    void allow(const std::string &lines) { root.write_file("/etc/webcfgd.allow", lines); }

    // The separate chmod is not subject to the umask, so a mode such as 0757 really leaves the
    // program writable by others.
    void make_program(const std::string &device_path, const std::string &script, mode_t mode = 0755)
    {
        root.write_file(device_path, script);
        chmod(root.at(device_path).c_str(), mode);
    }

    // With a reader, the nonblocking open returns at once although nobody writes yet, and the
    // caller must close the descriptor. Without one the result is -1 and the fifo stays unread.
    int make_fifo(const std::string &device_path, bool reader)
    {
        fs::create_directories(fs::path(root.at(device_path)).parent_path());
        EXPECT_EQ(mkfifo(root.at(device_path).c_str(), 0600), 0);
        return reader ? open(root.at(device_path).c_str(), O_RDONLY | O_NONBLOCK) : -1;
    }

    // Takes what is already in the fifo and does not wait for more: read() gives 0 when no writer
    // is left and -1 when one is open but has sent nothing. Call it after the page has run.
    static std::string drain(int fd)
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    std::string stage() { return store.value("UPGRD_STAGE").value_or("<unset>"); }
};

TEST_F(Actions, StartUpgradRunsTheUpdateProgramOnceWithAnUploadedImage)
{
    root.write_file("/tmp/webcfgd/fw.img", "image");
    // The update program keeps running while this file exists, which gives the test time to try a
    // second start.
    root.write_file("/tmp/update.hold", "");
    // A program planted in /tmp is never what runs.
    make_program("/tmp/update", "#!/bin/sh\necho planted > " + root.at("/tmp/planted") + "\n");
    // Same content in the wrong places: the site, /tmp itself and a link inside the upload
    // directory that leads out of it. A refused start must also leave the stage untouched.
    root.write_file("/www/fw.img", "image");
    root.write_file("/tmp/fw.img", "image");
    fs::create_symlink(root.at("/www/fw.img"), root.at("/tmp/webcfgd/link.img"));
    for (const char *image : {"/www/fw.img", "/tmp/fw.img", "/tmp/webcfgd/link.img", "/tmp/webcfgd/none"}) {
        cspmtest::PageRun r = run(std::string("<%call update.start_upgrad: '") + image + "'>");
        EXPECT_EQ(r.result, -1) << image;
        EXPECT_EQ(stage(), "<unset>") << image;
    }

    // One page asks, starts, asks again and starts again. The "01" in the body is the answer
    // before and after the first start; the second start neither fails the page nor adds a line to
    // the record.
    cspmtest::PageRun r = run("$(update.already_started)<%call update.start_upgrad: '/tmp/webcfgd/fw.img'>"
                              "$(update.already_started)<%call update.start_upgrad: '/tmp/webcfgd/fw.img'>|again");
    EXPECT_EQ(r.body, "01|again");
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.err.find("start upgrade return\n"), std::string::npos);
    EXPECT_EQ(stage(), "STARTING");
    EXPECT_EQ(store.value("UPGRD_ERROR"), "");
    // The page does not wait for the update program, so its record may appear only after the page
    // has returned.
    ASSERT_TRUE(harness::eventually([&] { return fs::exists(root.at("/var/log/update.record")); }));
    EXPECT_EQ(root.read_file("/var/log/update.record"),
              "update /tmp/webcfgd/fw.img | /dev/null /dev/null /dev/null\n");
    EXPECT_FALSE(fs::exists(root.at("/tmp/planted")));

    // The update ends without setting a stage: a new one may start.
    fs::remove(root.at("/tmp/update.hold"));
    // Polled because the program needs a moment to notice that the hold file is gone. The stage
    // then reads ERRORSTOP instead of STARTING, which lets the next start through.
    EXPECT_TRUE(harness::eventually([&] { return run("$(update.already_started)").body == "0"; }));
    EXPECT_EQ(stage(), "ERRORSTOP");
    r = run("<%call update.start_upgrad: '/tmp/webcfgd/fw.img'>next");
    EXPECT_EQ(r.body, "next");
    EXPECT_EQ(stage(), "STARTING");
    EXPECT_TRUE(harness::eventually([&] { return run("$(update.already_started)").body == "0"; }));
    // Exactly two lines' length: one for each accepted start, none for the refused images or the
    // repeated call.
    EXPECT_EQ(root.read_file("/var/log/update.record").size(), 2 * std::string("update /tmp/webcfgd/fw.img | /dev/null /dev/null /dev/null\n").size());

    // With no program running, the stored stage alone decides: empty and ERRORSTOP count as not
    // started, the other two as started.
    const struct {
        const char *value, *started;
    } stages[] = {{"", "0"}, {"ERRORSTOP", "0"}, {"STARTING", "1"}, {"FLASHING", "1"}};
    for (const auto &s : stages) {
        ASSERT_EQ(setsyscfg("UPGRD_STAGE", s.value), 0);
        EXPECT_EQ(run("$(update.already_started)").body, s.started) << s.value;
    }
    EXPECT_EQ(run("<%set update.already_started := 1>").result, -1);
}

TEST_F(Actions, WriteFifoWritesOnlyListedFifosWithAReader)
{
    // Being listed is not enough: quiet.fifo has no reader and plain is an ordinary file, so both
    // must fail. other.fifo is the reverse, with a reader but no entry.
    allow("fifo /tmp/to.fifo\nfifo /tmp/quiet.fifo\nfifo /tmp/plain\n");
    int reader = make_fifo("/tmp/to.fifo", true);
    make_fifo("/tmp/quiet.fifo", false);
    int unlisted = make_fifo("/tmp/other.fifo", true);
    root.write_file("/tmp/plain", "");
    // The last operand limits the bytes written: 3 of "hello" sends "hel", and 100 of "ab" sends
    // just the two bytes there are. A negative or absent count fails the call.
    const struct {
        const char *call;
        int result;
    } cases[] = {
        {"'/tmp/to.fifo', 'hello', '3'", 0},
        {"'/tmp/to.fifo', 'x', '1'", 0},
        {"'/tmp/to.fifo', 'ab', '100'", 0},
        {"'/tmp/to.fifo', 'ab', '-1'", -1},
        {"'/tmp/quiet.fifo', 'x', '1'", -1},
        {"'/tmp/plain', 'x', '1'", -1},
        {"'/tmp/other.fifo', 'x', '1'", -1},
        {"'/tmp/to.fifo', 'x'", -1},
    };
    for (const auto &c : cases) {
        // Opening a fifo without a reader would normally block, so the time limit catches a write
        // that waits for one.
        auto start = std::chrono::steady_clock::now();
        cspmtest::PageRun r = run(std::string("<%call tools.write_fifo: ") + c.call + ">after");
        EXPECT_EQ(r.result, c.result) << c.call;
        EXPECT_EQ(r.body, c.result == 0 ? "after" : "") << c.call;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.call;
    }
    // "hel", "x" and "ab" from the three accepted calls, with nothing from the failed ones in
    // between.
    EXPECT_EQ(drain(reader), "helxab");
    EXPECT_EQ(drain(unlisted), "");
    EXPECT_EQ(root.read_file("/tmp/plain"), "");
    close(reader);
    close(unlisted);
}

TEST_F(Actions, ExecRunsOnlyListedProgramsAndWaitsForThem)
{
    fs::create_directories(root.at("/bin"));
    // A program that exits with a failure status. The call is still expected to give 0, so the
    // result does not reflect the exit status.
    fs::copy_file("/bin/false", root.at("/bin/false"));
    // The sleep delays the output, so a page that did not wait would finish before args.out
    // exists.
    make_program("/usr/bin/args", "#!/bin/sh\nsleep 0.2\necho \"$0 $*\" > " + root.at("/tmp/args.out") + "\n");
    // Mode 0757 lets others write to the program, which must keep it from running even though it
    // is listed.
    make_program("/usr/bin/writable", "#!/bin/sh\ntouch " + root.at("/tmp/ran") + "\n", 0757);
    fs::create_symlink(root.at("/usr/bin/args"), root.at("/usr/bin/link"));
    allow("exec /usr/bin/args\nexec /bin/false\nexec /usr/bin/missing\nexec /usr/bin/writable\nexec /usr/bin/link\n");
    const struct {
        const char *call;
        int result;
    } cases[] = {
        {"'/usr/bin/args', 'one', 'secret'", 0},
        {"'/bin/false'", 0},
        {"'/usr/bin/missing'", -1},
        {"'/usr/bin/writable'", -1},
        {"'/usr/bin/link'", -1},
        {"'/bin/sh', '-c', 'touch /tmp/ran'", -1},
        {"'usr/bin/args'", -1},
    };
    for (const auto &c : cases) {
        cspmtest::PageRun r = run(std::string("<%call system.exec: ") + c.call + ">after");
        EXPECT_EQ(r.result, c.result) << c.call;
        // Program arguments may be confidential, so they must not show up in the error output.
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
    // The page went on only after the program ended.
    EXPECT_EQ(root.read_file("/tmp/args.out"), root.at("/usr/bin/args") + " one secret\n");
    EXPECT_FALSE(fs::exists(root.at("/tmp/ran")));
}

TEST_F(Actions, RebootAsksTheWatchdogDaemonAndTheSupervisor)
{
    int svcctl = make_fifo("/tmp/svcctl", true);
    // With nobody reading this fifo, the reboot must still reach the supervisor.
    make_fifo("/var/wakerd", false);
    EXPECT_EQ(run("<%call system.reboot>after").body, "after");
    EXPECT_EQ(drain(svcctl), "start reboot\n");
    // mkfifo fails on an existing path, so the old fifo has to go before one with a reader is
    // made.
    fs::remove(root.at("/var/wakerd"));
    int wakerd = make_fifo("/var/wakerd", true);
    EXPECT_EQ(run("<%call system.reboot>after").body, "after");
    EXPECT_EQ(drain(wakerd), "killall watchdog\n");
    EXPECT_EQ(drain(svcctl), "start reboot\n");
    close(svcctl);
    close(wakerd);
    // The clock is read before the page runs. If the page's hexadecimal time were earlier, the
    // unsigned difference would wrap to a huge number and fail the check, so the page may be 0 to
    // 2 seconds later and no earlier.
    unsigned long now = static_cast<unsigned long>(time(nullptr));
    std::string t = run("$(system.time)").body;
    ASSERT_EQ(t.size(), 8u);
    EXPECT_LE(std::stoul(t, nullptr, 16) - now, 2ul);
}

TEST_F(Actions, ResetZeroesThePartitionsAndKeepsTheCounters)
{
    root.write_file("/var/x", "");
    EXPECT_EQ(run("<%call system.reset>after").body, "after");
    for (const char *partition : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_EQ(root.read_file(partition), std::string(harness::flash_partition_size, '\0')) << partition;
    char slot[256] = {};
    int n = read_registry("syscfg", slot, sizeof slot - 1);
    // Only the counters survive; the password and the update values from the constructor are gone.
    // A failed read gives an empty string here and so fails too.
    EXPECT_EQ(std::string(slot, n > 0 ? static_cast<size_t>(n) : 0), "UPTIME_COUNTER=\"4711\"\nBOOT_CYCLE_COUNTER=\"42\"\n");

    // Missing later partitions are skipped; a missing first one fails.
    fs::remove(root.at("/dev/fla6"));
    // The partition after the gap must read back as exactly 8192 zero bytes, so the reset has to
    // carry on past fla6 and must not lengthen fla7.
    root.make_device("/dev/fla7", 8192);
    EXPECT_EQ(run("<%call system.reset>after").body, "after");
    EXPECT_EQ(root.read_file("/dev/fla7"), std::string(8192, '\0'));
    fs::remove(root.at("/dev/fla5"));
    EXPECT_EQ(run("<%call system.reset>after").result, -1);
}

} // namespace
