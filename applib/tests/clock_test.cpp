/*
 * Checks a clock that can be advanced, sped up by an environment variable and frozen. The tests
 * change the scale through use_scale, which sets the variable and then has the clock reload it.
 * The fixture undoes freezing and scaling after each test, but advances remain, so the tests
 * compare differences between readings and not absolute times.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Null removes the variable, which is a different case from setting it to an empty string.
void use_scale(const char *text)
{
    if (text)
        setenv("PHONE_CLOCK_SCALE", text, 1);
    else
        unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();
}

class Clock : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a frozen or fast clock does not carry over into the
    // next test.
    void TearDown() override
    {
        app_clock_freeze(false);
        use_scale(nullptr);
    }
};

TEST_F(Clock, AdvanceMovesEveryFormForward)
{
    use_scale(nullptr);
    int64_t before_us = app_clock_us();
    struct timeval before_tv = app_clock_timeval();
    app_clock_advance(30000);
    EXPECT_GE(app_clock_us() - before_us, 30000 * 1000);
    // The upper bound leaves one second for the real time that passes between the readings.
    EXPECT_LT(app_clock_us() - before_us, 31000 * 1000);
    struct timeval after_tv = app_clock_timeval();
    EXPECT_GE(after_tv.tv_sec - before_tv.tv_sec, 29);
    EXPECT_LT(after_tv.tv_usec, 1000000);
    // With the clock running, a millisecond boundary could fall between the two reads and make the
    // comparison fail now and then.
    app_clock_freeze(true);  // both forms read at one instant
    EXPECT_EQ(app_clock_ms(), app_clock_us() / 1000);
}

TEST_F(Clock, AdvanceNeverGoesBack)
{
    use_scale(nullptr);
    int64_t before = app_clock_us();
    app_clock_advance(-5000);
    EXPECT_GE(app_clock_us(), before);
}

TEST_F(Clock, ScaleMakesTimeRunFasterAndWaitsShorter)
{
    use_scale("20");
    ASSERT_EQ(app_clock_scale(), 20.0);
    // Measured against the real time that passed, however long the sleep
    // took: the outer span bounds the clock from above, the inner from below.
    using steady = std::chrono::steady_clock;
    // The order of these readings matters: the steady clock is read outside the application clock
    // at both ends, and again inside it.
    auto outer_start = steady::now();
    int64_t before = app_clock_ms();
    auto inner_start = steady::now();
    std::this_thread::sleep_for(100ms);
    auto inner_end = steady::now();
    int64_t moved = app_clock_ms() - before;
    auto outer_end = steady::now();
    auto real_ms = [](steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_GE(moved, 2000);
    EXPECT_GE(moved, real_ms(inner_end - inner_start) * 20);
    // The cast drops up to one real millisecond, worth 20 on this clock, hence the + 1.
    EXPECT_LE(moved, (real_ms(outer_end - outer_start) + 1) * 20);

    // 30000 / 20 = 1500. One millisecond would give 0.05 and becomes 1, so a short wait does not
    // turn into no wait. A negative time passes through unchanged.
    EXPECT_EQ(app_clock_real_ms(30000), 1500);
    EXPECT_EQ(app_clock_real_ms(1), 1);   // rounded up, never 0
    EXPECT_EQ(app_clock_real_ms(0), 0);
    EXPECT_EQ(app_clock_real_ms(-1), -1);
    EXPECT_EQ(app_clock_real_us(40000), 2000);
}

TEST_F(Clock, ReloadDoesNotMakeTheClockJump)
{
    // After 20 ms at this scale the clock is about 20 seconds ahead, so a reload that restarted
    // from real time would show as a large step back.
    use_scale("1000");
    std::this_thread::sleep_for(20ms);
    auto real_start = std::chrono::steady_clock::now();
    int64_t before = app_clock_ms();
    use_scale(nullptr);
    int64_t after = app_clock_ms();
    auto real_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - real_start).count();
    EXPECT_GE(after, before);
    // At most what the real time in between makes at the faster scale:
    // no jump, however long a loaded machine took over the reload.
    EXPECT_LE(after - before, real_us + 1) << "real " << real_us << " us";
}

TEST_F(Clock, RejectsScalesThatAreNotPositiveNumbers)
{
    // Each rejected text falls back to a scale of 1. "20x" has a number followed by other text;
    // "inf" and "nan" are refused although number parsers commonly accept them. Fractions count,
    // also those below 1, which slow the clock.
    const struct {
        const char *text;
        double scale;
    } cases[] = {
        {nullptr, 1}, {"", 1}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"20x", 1},
        {"inf", 1},  {"nan", 1}, {"2.5", 2.5}, {"0.5", 0.5}, {"100", 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        use_scale(c.text);
        EXPECT_EQ(app_clock_scale(), c.scale);
    }
}

} // namespace

namespace {

TEST_F(Clock, FrozenClockMovesOnlyWhenAdvanced)
{
    use_scale(nullptr);
    app_clock_freeze(true);
    int64_t held = app_clock_us();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(app_clock_us(), held);
    app_clock_advance_us(1500);
    EXPECT_EQ(app_clock_us(), held + 1500);
    app_clock_freeze(false);
    std::this_thread::sleep_for(5ms);
    // The clock resumes from the held value plus the advance, without catching up on the frozen
    // time. The sleep adds at least 5000 us, of which 4000 are required.
    EXPECT_GE(app_clock_us(), held + 1500 + 4000);
}

} // namespace
