// supd's link monitor and scheduler as their peers see them: a real veth
// link flipped in the test's network namespace, init scripts and a stamping
// program that write the event log, time driven through the clock scale
// and, for the time of day, libfaketime.
#include "supervisor_fixture.h"

#include "netns.h"
#include "schedsvc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace {

using namespace supd_test;
using clock_type = std::chrono::steady_clock;

class Builtins : public Supervisor {
protected:
    void SetUp() override
    {
        Supervisor::SetUp();
        fs::copy_file(harness::source_path("supd/tests/data/stamp"), root.at("/usr/bin/stamp"));
        fs::create_directories(root.at("/etc/rc.d/init.d"));
        for (const char *script : {"link.start", "link.stop", "link.reload", "link1.start", "link1.stop"})
            fs::copy_file(harness::source_path("supd/tests/data/init-script"), root.at(std::string("/etc/rc.d/init.d/") + script));
    }

    // The uptimes of the stamps so far.
    std::vector<double> stamps()
    {
        std::vector<double> times;
        for (const std::string &line : events())
            if (line.rfind("stamp ", 0) == 0)
                times.push_back(std::stod(line.substr(6)));
        return times;
    }

    static double uptime()
    {
        std::ifstream in("/proc/uptime");
        double up = 0;
        in >> up;
        return up;
    }

    bool link_up(bool up) { return harness::sh(std::string("ip link set v1 ") + (up ? "up" : "down")); }

    // Real time for `clock_ms` of supd's clock.
    static std::chrono::milliseconds real(int clock_ms, int clock_scale) { return std::chrono::milliseconds(clock_ms / clock_scale); }
};

TEST_F(Builtins, LinkMonitorFollowsTheVethLink)
{
    constexpr int fast = 4;  // a tick of 250 ms
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(harness::sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"));
    start_supd_scaled(fast);
    auto t0 = clock_type::now();
    command("start linked\n");
    ASSERT_TRUE(await("script link.start"));
    EXPECT_GE(clock_type::now() - t0, real(1000, fast));
    ASSERT_TRUE(await("linked start"));

    // Down for less than 4 s: nothing happens.
    ASSERT_TRUE(link_up(false));
    std::this_thread::sleep_for(real(3500, fast));
    ASSERT_TRUE(link_up(true));
    std::this_thread::sleep_for(real(2000, fast));  // seen up again
    EXPECT_EQ(seen("script link.stop"), 0);
    EXPECT_EQ(seen("linked term"), 0);

    // Down for 5 s: the stop script runs once and the dependent stops.
    ASSERT_TRUE(link_up(false));
    auto down = clock_type::now();
    std::this_thread::sleep_for(real(2000, fast));
    command("start link\n");  // while it runs: the down count goes on
    ASSERT_TRUE(await("linked term"));
    EXPECT_GE(clock_type::now() - down, real(4000, fast));
    EXPECT_LE(clock_type::now() - down, real(8000, fast));
    ASSERT_TRUE(await("script link.stop"));
    // Still down, well past the restart delay: neither the monitor nor its
    // dependent comes back, and the stop script does not run again; a
    // start asked for meanwhile waits for the link too.
    std::this_thread::sleep_for(real(3000, fast));
    command("start linked\n");
    EXPECT_TRUE(stays("linked start", 1, real(8000, fast)));
    EXPECT_EQ(seen("script link.stop"), 1);
    EXPECT_EQ(seen("script link.start"), 1);
    // Up again: the link is seen up and the dependent comes back.
    ASSERT_TRUE(link_up(true));
    ASSERT_TRUE(await("script link.start", 2));
    ASSERT_TRUE(await("linked start", 2));
    EXPECT_TRUE(stays("linked start", 2, real(3000, fast)));
    EXPECT_EQ(seen("script link.stop"), 1);

    // "-n" runs the start script once without reading the link (down here).
    ASSERT_TRUE(link_up(false));
    command("start link1 badlink nolink\n");
    ASSERT_TRUE(await("script link1.start"));
    EXPECT_TRUE(stays("script link1.start", 1, real(3000, fast)));
    std::string log = supd_log();
    EXPECT_NE(log.find("unknown option: x"), std::string::npos);
    EXPECT_NE(log.find("missing device name"), std::string::npos);
}

TEST_F(Builtins, ScheduledProgramRunsEveryPeriod)
{
    constexpr int fast = 5;
    start_supd_scaled(fast);
    double t0 = uptime();
    command("start tick\n");
    std::this_thread::sleep_for(real(1000, fast));
    command("start tick\n");  // changes nothing: no second timer, no new delay
    ASSERT_TRUE(harness::eventually([&] { return stamps().size() >= 4; }, 10s));
    std::vector<double> t = stamps();
    EXPECT_GE(t[0] - t0, 0.9 * 2 / fast);
    EXPECT_LE(t[0] - t0, 2.5 / fast);
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i] - t[i - 1], 0.8 * 2 / fast) << i;
        EXPECT_LE(t[i] - t[i - 1], 1.5 * 2 / fast) << i;
    }
    command("stop tick\n");
    size_t n = stamps().size();
    std::this_thread::sleep_for(real(3000, fast));
    EXPECT_LE(stamps().size(), n + 1);  // one may have been on its way
    size_t after = stamps().size();
    std::this_thread::sleep_for(real(3000, fast));
    EXPECT_EQ(stamps().size(), after);
}

TEST_F(Builtins, ScheduledTimeOfDayUnderFakedClock)
{
    constexpr int fast = 5;
    const char *asan = getenv("ASAN_OPTIONS");
    // The faked time is read in the zone of supd's start, which the store's
    // TZ does not replace when it is set.
    start_supd_scaled(fast, {"TZ=UTC0", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "FAKETIME=@2024-01-01 02:59:57", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
    auto t0 = clock_type::now();
    command("start daily\n");
    ASSERT_TRUE(harness::eventually([&] { return stamps().size() == 1; }, 5s));
    auto first = clock_type::now() - t0;
    std::string log = supd_log();
    size_t at = log.find("timout=");
    ASSERT_NE(at, std::string::npos);
    int timeout = atoi(log.c_str() + at + 7);
    EXPECT_GE(timeout, 1);
    EXPECT_LE(timeout, 3);
    EXPECT_GE(first, real(timeout * 1000, fast) - 20ms);
    EXPECT_TRUE(stays("stamp", 1, real(10000, fast)));
}

TEST_F(Builtins, ScheduleFromSettingAndRefusedTimings)
{
    constexpr int fast = 5;
    start_supd_scaled(fast);
    command("start fromvar zero negative noprog\n");
    ASSERT_TRUE(harness::eventually([&] { return supd_log().find("cannot get syscfg: SCHED_SPEC") != std::string::npos; }));
    ASSERT_TRUE(harness::eventually([&] { return supd_log().find("missing argument") != std::string::npos; }));
    std::string log = supd_log();
    EXPECT_NE(log.find("invalid schedule time: 0\n"), std::string::npos);
    EXPECT_NE(log.find("invalid schedule time: -5\n"), std::string::npos);
    // A value for the setting reloads the service, which then runs.
    set_and_apply("SCHED_SPEC", "1");
    ASSERT_TRUE(harness::eventually([&] { return stamps().size() >= 2; }, 5s));
    std::vector<double> t = stamps();
    EXPECT_GE(t[1] - t[0], 0.8 / fast);
    // A new value reloads it again, with the new period.
    set_and_apply("SCHED_SPEC", "4");
    std::this_thread::sleep_for(real(2500, fast));  // the restart after the reload
    size_t n = stamps().size();
    ASSERT_TRUE(harness::eventually([&] { return stamps().size() >= n + 2; }, 5s));
    t = stamps();
    EXPECT_GE(t.back() - t[t.size() - 2], 0.8 * 4 / fast);
}

// The first run of a time of day, in the local time of a zone with
// daylight saving time.
TEST(ScheduleTimeOfDay, NextOccurrence)
{
    const char *saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    auto local = [](int y, int mon, int d, int h, int m, int s) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return mktime(&tm);
    };
    struct Case {
        time_t now;
        int h, m, s;
        int expected;
    } cases[] = {
        {local(2024, 1, 1, 2, 59, 57), 3, 0, 0, 3},
        {local(2024, 1, 1, 3, 0, 0), 3, 0, 0, 86400},  // now: the next day
        {local(2024, 1, 1, 3, 0, 1), 3, 0, 0, 86399},
        {local(2024, 3, 31, 1, 0, 0), 3, 0, 0, 3600},  // the clock jumps 02:00 to 03:00
        {local(2024, 10, 26, 23, 0, 0), 1, 0, 0, 2 * 3600},
        {local(2024, 10, 27, 1, 0, 0), 4, 0, 0, 4 * 3600},  // 03:00 comes twice
    };
    for (const Case &c : cases)
        EXPECT_EQ(calc_timeout(c.h, c.m, c.s, c.now), c.expected) << c.now;
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    struct TimeOfDay {
        const char *text;
        int result;
        uint8_t h, m, s;
    } times[] = {
        {"03:00:00", 0, 3, 0, 0},
        {"23:59:59", 0, 23, 59, 59},
        {"3:4:5", 0, 3, 4, 5},
        {"03:00", -1, 0, 0, 0},
        {"03::00", -1, 0, 0, 0},
        {"03:00:00x", -1, 0, 0, 0},
        {"3.00.00", -1, 0, 0, 0},
        {"300:00:00", -1, 0, 0, 0},
    };
    for (const TimeOfDay &c : times) {
        uint8_t hms[3] = {0, 0, 0};
        EXPECT_EQ(parse_hms(c.text, hms), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(hms[0], c.h) << c.text;
            EXPECT_EQ(hms[1], c.m) << c.text;
            EXPECT_EQ(hms[2], c.s) << c.text;
        }
    }
}

} // namespace
