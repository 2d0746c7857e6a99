// supd as its peers see it: service files and scripts written by the test,
// "start"/"stop" lines on /tmp/svcctl, settings changed through the store's
// client functions, the watchdog played by devsim.
#include "supervisor_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace supd_test;

TEST_F(Supervisor, StartBringsUpDependenciesFirst)
{
    start_supd();
    command("  start   top top2 nosuch needy\nrestart base\n");
    ASSERT_TRUE(await("top start"));
    ASSERT_TRUE(await("top2 start"));
    ASSERT_TRUE(await("base start"));
    EXPECT_LT(pid_of("base"), pid_of("top"));  // forked in that order
    // The dependencies report that they run in the order they started.
    EXPECT_LT(pid_of("base2"), pid_of("top"));
    EXPECT_LT(pid_of("top"), pid_of("top2"));
    EXPECT_EQ(seen("base start"), 1);
    EXPECT_EQ(supd_log().find("nosuch"), std::string::npos);
    // A dependency that cannot run holds its dependent back.
    EXPECT_TRUE(stays("needy start", 0, 3 * 2000ms / scale));

    // Stopping a service stops its dependents first, and neither restarts.
    ASSERT_TRUE(await("top start"));
    command("stop base\n");
    ASSERT_TRUE(await("base term"));
    ASSERT_TRUE(await("top term"));
    std::string log = supd_log();
    EXPECT_LT(log.find("stop service : top"), log.find("stop service : base"));
    EXPECT_TRUE(stays("top start", 1, 3 * 2000ms / scale));
    EXPECT_EQ(seen("base start"), 1);
}

// The names of the services' starts in the order they were forked (by pid).
std::string fork_order(std::vector<std::pair<pid_t, std::string>> starts)
{
    std::sort(starts.begin(), starts.end());
    std::string order;
    for (const auto &start : starts)
        order += (order.empty() ? "" : " ") + start.second;
    return order;
}

TEST_F(Supervisor, ChainComesBackInOrderAfterItsBaseStopped)
{
    // chain2 (a link monitor: up one tick after its start, when its start
    // script runs) depends on chain1 and chain3 on chain2. chain1 exits at
    // once on its first run, and after the run marker is removed.
    root.write_file("/etc/test-svc.conf", "service chain1\nexec /usr/bin/svc-script chain1 once\n"
                                          "service chain2\nexec netmon -n v0\ndepends chain1\n"
                                          "service chain3\nexec /usr/bin/svc-script chain3 run\ndepends chain2\n");
    root.write_file("/etc/rc.d/init.d/chain2.start", "#!/bin/sh\necho \"chain2 start $$\" >> \"$PHONE_ROOT/tmp/events\"\n");
    fs::permissions(root.at("/etc/rc.d/init.d/chain2.start"), fs::perms::owner_all);
    start_supd();
    const std::string cycle = "chain1 chain2 chain3";
    auto last_pid_of = [&](const std::string &name) {
        pid_t last = -1;
        for (const auto &[pid, who] : starts())
            if (who == name)
                last = pid;
        return last;
    };

    // chain1 ends while chain2 is still starting: chain2 stops with it.
    command("start chain3\n");
    ASSERT_TRUE(await("chain3 start"));
    ASSERT_TRUE(await("chain2 start"));  // its script may write after chain3
    EXPECT_EQ(fork_order(starts()), "chain1 " + cycle) << supd_log();

    // chain1 ends while the chain runs: the restarts of chain1 and chain3
    // both fire, chain3 waits for chain2 to run again.
    kill(last_pid_of("chain1"), SIGTERM);
    ASSERT_TRUE(await("chain3 start", 2));
    ASSERT_TRUE(await("chain2 start", 2));
    EXPECT_EQ(fork_order(starts()), "chain1 " + cycle + " " + cycle) << supd_log();

    // chain1 ends again while chain2, stopped before, is starting anew.
    fs::remove(root.at("/tmp/chain1.ran"));
    kill(last_pid_of("chain1"), SIGTERM);
    ASSERT_TRUE(await("chain3 start", 3));
    ASSERT_TRUE(await("chain2 start", 3));
    EXPECT_EQ(fork_order(starts()), "chain1 " + cycle + " " + cycle + " chain1 " + cycle) << supd_log();
}

TEST_F(Supervisor, StartUpReadsTheDefaultServiceFiles)
{
    // Without a readable service file supd does not start.
    supd = root.start({"supd"});
    int status = supd.wait(5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(supd_log().find("cannot initialize supd!\n"), std::string::npos);

    // The second default file alone defines the services.
    root.write_file("/usr/etc/svc.conf", "service base\nexec svc-script base run\n");
    size_t started = count_in_log("supd started!\n");
    supd = root.start({"supd"}, {"PHONE_CLOCK_SCALE=10"});
    ASSERT_TRUE(harness::eventually([&] { return count_in_log("supd started!\n") > started; }));
    command("start base\n");
    EXPECT_TRUE(await("base start"));
}

TEST_F(Supervisor, ExitedServiceRestartsAfterTwoSecondsUntilStopped)
{
    root.write_file("/tmp/log/crash.svc.log", "");
    start_supd();
    auto t0 = std::chrono::steady_clock::now();
    command("start crash\n");
    ASSERT_TRUE(await("crash start", 2));
    auto gap = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(gap, 2000ms / scale);
    // Right after the second exit the restart is pending: a stop cancels it.
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/tmp/log/crash.svc.log") == "exited with 3\nexited with 3\n"; }));
    command("stop crash\n");
    EXPECT_TRUE(stays("crash start", 2, 3 * 2000ms / scale));
}

TEST_F(Supervisor, ProgramThatCannotBeExecutedEndsWith255AndRestarts)
{
    root.write_file("/usr/bin/badexec", "#!/no/such/interpreter\n");
    fs::permissions(root.at("/usr/bin/badexec"), fs::perms::owner_all);
    root.write_file("/tmp/log/badexec.svc.log", "");
    start_supd();
    command("start badexec\n");
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/tmp/log/badexec.svc.log") == "exited with 255\nexited with 255\n"; }));
    EXPECT_NE(supd_log().find("SYS ERROR: No such file or directory"), std::string::npos);
}

TEST_F(Supervisor, ExitLogIsNeitherCreatedNorFollowed)
{
    root.write_file("/tmp/elsewhere", "");
    fs::create_symlink(root.at("/tmp/elsewhere"), root.at("/tmp/log/crash.svc.log"));
    start_supd();
    command("start crash base\n");
    ASSERT_TRUE(await("crash start", 2));
    EXPECT_EQ(root.read_file("/tmp/elsewhere"), "");
    EXPECT_FALSE(fs::exists(root.at("/tmp/log/base.svc.log")));
}

TEST_F(Supervisor, StopMethodSignalEndsServiceWithoutRestart)
{
    start_supd();
    command("start usr1\n");
    ASSERT_TRUE(await("usr1 start"));
    command("stop usr1\n");
    ASSERT_TRUE(await("usr1 usr1"));
    EXPECT_TRUE(stays("usr1 start", 1, 3 * 2000ms / scale));
}

TEST_F(Supervisor, ConditionsFollowAppliedSettings)
{
    start_supd();
    command("start cond\n");
    EXPECT_TRUE(stays("cond start", 0, 300ms));  // MODE is 0
    set_and_apply("MODE", "1");
    ASSERT_TRUE(await("cond start"));
    set_and_apply("MODE", "0");
    ASSERT_TRUE(await("cond term"));
    EXPECT_TRUE(stays("cond start", 1, 3 * 2000ms / scale));  // its restart finds MODE 0
    set_and_apply("MODE", "1");
    ASSERT_TRUE(await("cond start", 2));
    EXPECT_EQ(seen("idle start"), 0);  // never requested: not started by an apply
}

TEST_F(Supervisor, WatchedSettingReloadsService)
{
    start_supd();
    command("start watch base\n");
    ASSERT_TRUE(await("watch start"));
    ASSERT_TRUE(await("base start"));
    set_and_apply("SIP_PROXY", "10.0.0.1");
    ASSERT_TRUE(await("watch hup"));
    EXPECT_EQ(seen("base hup"), 0);
}

TEST_F(Supervisor, ServicesInheritDebugAndPosixTimeZone)
{
    struct Case {
        strings supd_env;
        const char *store_tz;
        const char *expected;
    } cases[] = {
        {{}, "+8", "DEBUG=1 TZ=STD-8"},
        {{}, "GMT-5", "DEBUG=1 TZ=GMT+5"},
        {{"DEBUG=7", "TZ=UTC0"}, "+8", "DEBUG=7 TZ=UTC0"},
        {{}, nullptr, "DEBUG=1 TZ=unset"},
    };
    for (const Case &c : cases) {
        root.write_file("/tmp/events", "");
        root.write_file("/usr/etc/syscfg.default", c.store_tz ? std::string("TZ=") + c.store_tz + "\n" : "");
        root.make_device("/dev/syscfg", harness::syscfg_device_size);  // nothing saved
        start_supd(c.supd_env);
        command("start base\n");
        ASSERT_TRUE(await("base start"));
        std::string line = events().front();
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        supd.stop();
    }
}

TEST_F(Supervisor, ProgramIgnoringTermIsStillWatched)
{
    start_supd();
    command("start deaf\n");
    ASSERT_TRUE(await("deaf start"));
    pid_t first = pid_of("deaf");
    command("stop deaf\n");
    ASSERT_TRUE(await("deaf term ignored"));
    command("start deaf\n");
    EXPECT_TRUE(stays("deaf start", 1, 300ms));
    // Its exit is still seen: the service restarts as one that stopped.
    kill(first, SIGKILL);
    ASSERT_TRUE(await("deaf start", 2));
    EXPECT_EQ(kill(first, 0), -1);
}

TEST_F(Supervisor, TermEndsEveryServiceWithSupd)
{
    // At the real speed: the services get the whole grace time to end.
    start_supd_scaled(1);
    command("start top deaf\n");
    for (const char *started : {"base start", "top start", "deaf start"})
        ASSERT_TRUE(await(started)) << started;
    std::vector<pid_t> services = {pid_of("base"), pid_of("top"), pid_of("deaf")};
    for (pid_t pid : services)
        ASSERT_GT(pid, 0);
    supd.signal(SIGTERM);
    // Checked before the test collects supd, which would end its group.
    ASSERT_TRUE(harness::eventually([&] { return harness::ended_uncollected(supd.pid()); }, 10s)) << supd_log();
    for (pid_t pid : services)
        EXPECT_EQ(kill(pid, 0), -1) << pid << " left running\n" << supd_log();
    EXPECT_EQ(seen("top term"), 1);
    EXPECT_EQ(seen("base term"), 1);
    EXPECT_EQ(seen("deaf term ignored"), 1);  // killed after the grace time
    std::string log = supd_log();
    EXPECT_LT(log.find("stop service : top"), log.find("stop service : base"));
    int status = supd.wait(1s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A new supd takes over the fifo and starts the services afresh.
    start_supd();
    command("start base\n");
    EXPECT_TRUE(await("base start", 2));
}

TEST_F(Supervisor, FifoLinesAcrossReadsAndWithoutNewline)
{
    start_supd();
    // One write larger than a read: "start base" straddles the boundary.
    std::string filler;
    while (filler.size() < 4090)
        filler += "# filler\n";
    filler.resize(4090);
    filler.back() = '\n';
    command(filler + "start base\n");
    ASSERT_TRUE(await("base start"));
    command("start top");
    ASSERT_TRUE(await("top start"));
}

TEST_F(Supervisor, UnsafeFifoIsReplaced)
{
    root.write_file("/tmp/outside", "keep");
    struct Case {
        const char *what;
        void (*make)(const harness::Root &);
    } cases[] = {
        {"regular file", [](const harness::Root &r) { r.write_file("/tmp/svcctl", "x"); }},
        {"symbolic link", [](const harness::Root &r) { fs::create_symlink(r.at("/tmp/outside"), r.at("/tmp/svcctl")); }},
        {"open fifo", [](const harness::Root &r) { mkfifo(r.at("/tmp/svcctl").c_str(), 0666); chmod(r.at("/tmp/svcctl").c_str(), 0666); }},
    };
    for (const Case &c : cases) {
        fs::remove(root.at("/tmp/svcctl"));
        c.make(root);
        start_supd();
        struct stat st;
        ASSERT_EQ(lstat(root.at("/tmp/svcctl").c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0620u) << c.what;
        EXPECT_EQ(st.st_uid, geteuid()) << c.what;
        command("start base\n");
        EXPECT_TRUE(await("base start")) << c.what;
        supd.stop();
        root.write_file("/tmp/events", "");
    }
    EXPECT_EQ(root.read_file("/tmp/outside"), "keep");
}

TEST_F(Supervisor, RepeatedDeathsBySignalRebootTheBoard)
{
    constexpr int fast = 200;  // 101 restarts of 2 s each in about a second
    root.write_file("/dev/ttyS0", "");
    start_supd_scaled(fast);
    command("start segv\n");
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/var/log/platform.log").find("supd: reboot") != std::string::npos; }, 180s));
    EXPECT_GE(seen("segv start"), 101);
    const std::string fatal = "FATAL: proc segv go into non-recoverable state!!! reboot...\n";
    EXPECT_EQ(root.read_file("/dev/ttyS0").substr(0, fatal.size()), fatal);
    std::string log = supd_log();
    size_t at = log.find(fatal);
    ASSERT_NE(at, std::string::npos);
    // The reboot is asked for as soon as the 101st death is seen, before
    // the service is stopped for its restart.
    size_t death = log.rfind("proc segv kill by signal 9", at);
    ASSERT_NE(death, std::string::npos);
    EXPECT_EQ(log.substr(death, at - death).find("segv stopped, schedule to restart"), std::string::npos);
    EXPECT_LT(log.find("start service: reboot", at), log.find("segv stopped, schedule to restart", at));
}

TEST_F(Supervisor, ReloadsThatEndTheProgramDoNotCountAsDeaths)
{
    root.write_file("/etc/test-svc.conf", "service reboot\nexec reboot\n"
                                          "service hupend\nexec /usr/bin/svc-script hupend hupend\nsyscfg SIP_*\n");
    start_supd_scaled(200);
    command("start hupend\n");
    constexpr int reloads = 105;
    for (int i = 1; i <= reloads; ++i) {
        ASSERT_TRUE(await("hupend start", i)) << i;
        set_and_apply("SIP_PROXY", ("10.0.0." + std::to_string(i)).c_str());
    }
    ASSERT_TRUE(await("hupend start", reloads + 1));
    EXPECT_EQ(count_in_log("proc hupend kill by signal 1"), size_t(reloads));
    EXPECT_EQ(supd_log().find("FATAL"), std::string::npos);
    EXPECT_EQ(root.read_file("/var/log/platform.log"), "");
}

TEST_F(Supervisor, NormalExitResetsTheCountOfDeaths)
{
    start_supd_scaled(200);
    command("start flaky\n");  // 59 deaths, an exit, 59 deaths, ...
    ASSERT_TRUE(await("flaky start", 130, 180s));
    EXPECT_EQ(root.read_file("/var/log/platform.log"), "");
    EXPECT_EQ(supd_log().find("FATAL"), std::string::npos);
}

TEST_F(Supervisor, WatchdogWithoutItsDeviceTogglesThePin)
{
    struct Case {
        strings nodes;
        const char *wd_type;
        bool kicks_device, memory_writes, starts;
        const char *wd_timer = "";
    } cases[] = {
        {{"/dev/watchdog", "/dev/gpio"}, "2", true, false, true},
        {{"/dev/gpio"}, "2", false, true, true},
        {{"/dev/gpio"}, "0", false, false, true},
        {{"/dev/gpio"}, "0", false, false, true, "-1"},  // kicks at once, then every 100 ms
        {{"/dev/kbd"}, "2", false, false, false},  // neither device
    };
    for (const Case &c : cases) {
        std::string what = std::string("WD_TYPE ") + c.wd_type + " WD_TIMER " + c.wd_timer + " with " + c.nodes.front();
        harness::Devsim devsim(root, c.nodes);
        ASSERT_TRUE(devsim.ready()) << what;
        start_supd();
        set_and_apply("WD_TYPE", c.wd_type);
        set_and_apply("WD", "5");
        set_and_apply("WD_TIMER", c.wd_timer);
        command("start watchdog\n");
        if (!c.starts) {
            ASSERT_TRUE(harness::eventually([&] { return supd_log().find("open gpip") != std::string::npos; })) << what;
            supd.stop();
            continue;
        }
        ASSERT_TRUE(harness::eventually([&] { return devsim.count("/dev/gpio", "pin:5") >= 3; })) << what;
        EXPECT_EQ(devsim.count("/dev/gpio", "ioctl:0x61") > 0, c.memory_writes) << what;
        if (c.kicks_device) {
            EXPECT_GE(devsim.count("/dev/watchdog", "kick"), 2) << what;
        }
        supd.stop();
    }
}

TEST_F(Supervisor, WatchdogKickedUntilReboot)
{
    harness::Devsim devsim(root, {"/dev/watchdog"});
    ASSERT_TRUE(devsim.ready());
    start_supd();
    command("start watchdog\n");
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("/dev/watchdog", "kick") >= 6; }));
    std::vector<long> times = devsim.times("/dev/watchdog", "kick");
    long span = times.back() - times[times.size() - 5];
    EXPECT_GE(span, 4 * 1000 / scale - 20);  // WD_TIMER unset: 1000 ms
    EXPECT_LE(span, 4 * 1000 / scale * 3);
    // A second start leaves the kicks as they are.
    command("start watchdog\n");
    long before = devsim.count("/dev/watchdog", "kick");
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("/dev/watchdog", "kick") >= before + 3; }));

    // The board restarts only once the reboot script has ended, although
    // no process service ever ran.
    root.write_file("/etc/rc.d/init.d/reboot", "#!/bin/sh\necho \"reboot script\" >> \"$PHONE_ROOT/tmp/events\"\nsleep 0.5\necho \"reboot script done\" >> \"$PHONE_ROOT/tmp/events\"\n");
    fs::permissions(root.at("/etc/rc.d/init.d/reboot"), fs::perms::owner_all);
    command("start reboot");
    ASSERT_TRUE(await("reboot script"));
    EXPECT_EQ(root.read_file("/var/log/platform.log"), "");
    // Under way, a reboot is neither started again nor called off.
    command("start reboot\nstop reboot\n");
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/var/log/platform.log").find("supd: reboot") != std::string::npos; }));
    EXPECT_EQ(seen("reboot script done"), 1);
    EXPECT_EQ(seen("reboot script"), 2);  // its two lines, once
    long after = devsim.count("/dev/watchdog", "kick");
    std::this_thread::sleep_for(5 * 1000ms / scale);
    EXPECT_EQ(devsim.count("/dev/watchdog", "kick"), after);
    EXPECT_NE(supd_log().find("Rebooting...\n"), std::string::npos);
}

TEST_F(Supervisor, WatchdogIntervalFollowsSetting)
{
    harness::Devsim devsim(root, {"/dev/watchdog"});
    ASSERT_TRUE(devsim.ready());
    start_supd();
    set_and_apply("WD_TIMER", "3000");
    command("start watchdog\n");
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("/dev/watchdog", "kick") >= 2; }));
    set_and_apply("WD_TIMER", "500");  // the watch pattern reloads it at once
    long n = devsim.count("/dev/watchdog", "kick");
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("/dev/watchdog", "kick") >= n + 4; }, 3s));
    std::vector<long> times = devsim.times("/dev/watchdog", "kick");
    long span = times.back() - times[times.size() - 4];
    EXPECT_GE(span, 3 * 500 / scale - 20);
    EXPECT_LE(span, 3 * 500 / scale * 3);
}

} // namespace
