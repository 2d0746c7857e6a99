/*
 * Tests the software timers, the timeval helpers and the interval timer driven by SIGALRM. The
 * fixture freezes the clock, so a test moves time by a set amount, runs a pass of
 * timer_check_timeout and compares the returned wait and the letters that callbacks appended to
 * `fired`. Callbacks that restart, stop or destroy timers during a pass get their own context
 * structs. The interval timer tests run in real time and change the signal handler and timer of
 * the whole process.
 */
#include "timer.h"

#include "clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <deque>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Timers on a frozen clock: time moves only when the test says so.
class Timers : public ::testing::Test {
public:
    void SetUp() override { app_clock_freeze(true); }
    // The timer lists are global, so an entry left armed here would turn up in the next test.
    // Destroying a timer removes its entry too.
    void TearDown() override
    {
        for (struct timer *t : made)
            destroy_timer(t);
        app_clock_freeze(false);
    }

    // Records the timer for TearDown. Callback and context come in the opposite order to
    // create_timer.
    struct timer *make(uint32_t interval, timer_callback callback, void *context)
    {
        struct timer *t = create_timer(interval, context, callback);
        made.push_back(t);
        return t;
    }
    // A timer that appends `mark` to `fired` each time it fires.
    struct timer *marker(uint32_t interval, char mark)
    {
        marks.push_back({this, mark});
        return make(interval, record, &marks.back());
    }
    // For timers destroyed by a callback: TearDown would otherwise delete them a second time.
    void forget(struct timer *t) { std::erase(made, t); }

    static void record(void *context)
    {
        auto *m = static_cast<Mark *>(context);
        m->owner->fired += m->mark;
    }

    // Advances the clock and fires what is due.
    int after(int64_t ms)
    {
        app_clock_advance(ms);
        return timer_check_timeout();
    }

    struct Mark {
        Timers *owner;
        char mark;
    };
    // A deque, because timers keep pointers to its elements and push_back does not move those, as
    // a vector might.
    std::deque<Mark> marks;
    std::vector<struct timer *> made;
    std::string fired;
};

TEST_F(Timers, FireAtTheirIntervalAndReportTheWait)
{
    // With nothing armed the result is -1; 0 means that a timer is due again at once.
    EXPECT_EQ(timer_check_timeout(), -1);
    struct timer *a = marker(100, 'a');
    ASSERT_EQ(start_timer(a, 1), 0);
    EXPECT_EQ(timer_check_timeout(), 100);
    EXPECT_EQ(after(99), 1);
    EXPECT_EQ(fired, "");
    EXPECT_EQ(after(1), -1);
    EXPECT_EQ(fired, "a");
    EXPECT_EQ(stop_timer(a), -1) << "a fired one-shot timer is no longer armed";
}

TEST_F(Timers, WaitIsTruncatedToWholeMilliseconds)
{
    struct timer *a = marker(2, 'a');
    start_timer(a, 1);
    app_clock_advance_us(500);
    EXPECT_EQ(timer_check_timeout(), 1);  // due in 1.5 ms
    EXPECT_EQ(fired, "");
    app_clock_advance_us(700);  // less than a whole millisecond before expiry counts as due
    // After 0.5 + 0.7 = 1.2 ms only 0.8 ms are left, so the timer fires that much early.
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(fired, "a");
}

TEST_F(Timers, CountsOfFirings)
{
    const struct {
        int count;
        size_t firings;  // within 10 periods
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, 10}, {-1, 10}, {INT_MIN, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        fired.clear();
        struct timer *t = marker(10, 'x');
        start_timer(t, c.count);
        for (int period = 0; period < 10; period++)
            after(10);
        EXPECT_EQ(fired.size(), c.firings);
        // A timer that has used up its count holds no entry, so stopping it gives -1. An endless
        // one is still armed and gives 0.
        EXPECT_EQ(stop_timer(t), c.firings == 10 ? 0 : -1);
        after(10);
        EXPECT_EQ(fired.size(), c.firings) << "stopped timers stay quiet";
    }
}

TEST_F(Timers, SameMillisecondKeepsInsertionOrderAndReArmedAreNewestFirst)
{
    struct timer *a = marker(10, 'a');
    struct timer *b = marker(10, 'b');
    struct timer *c = marker(10, 'c');
    start_timer(a, -1);
    start_timer(b, -1);
    start_timer(c, -1);
    after(10);
    EXPECT_EQ(fired, "abc");
    // Each entry that fired went to the front of the pending list, which left it as c, b, a. With
    // equal expiries they were inserted in that order, so this pass fires them reversed.
    after(10);
    EXPECT_EQ(fired, "abccba");
}

TEST_F(Timers, RestartingDropsTheOldExpiry)
{
    struct timer *a = marker(100, 'a');
    start_timer(a, 1);
    after(60);
    start_timer(a, 1);
    // The time is now 120: past the first expiry at 100 but short of the new one at 60 + 100 =
    // 160.
    after(60);
    EXPECT_EQ(fired, "");
    after(40);
    EXPECT_EQ(fired, "a");
    after(1000);
    EXPECT_EQ(fired, "a") << "only one entry per timer";
}

TEST_F(Timers, NewIntervalTakesEffectFromTheNextReArm)
{
    struct timer *a = marker(10, 'a');
    start_timer(a, -1);
    set_timer_interval(a, 50);
    EXPECT_EQ(after(10), 50);  // fired at the old expiry, re-armed with the new interval
    EXPECT_EQ(fired, "a");
    // The time is now 50, and the entry is due at 10 + 50 = 60.
    after(40);
    EXPECT_EQ(fired, "a");
    after(10);
    EXPECT_EQ(fired, "aa");
}

struct SelfRestart {
    struct timer *t;
    int fired;
};

void restart_self(void *context)
{
    auto *s = static_cast<SelfRestart *>(context);
    s->fired++;
    start_timer(s->t, 1);
}

TEST_F(Timers, ZeroIntervalRestartedFromItsCallbackFiresOncePerPass)
{
    SelfRestart s{nullptr, 0};
    // The timer needs the context's address and the context needs the timer, so `t` is filled in
    // after creation.
    s.t = make(0, restart_self, &s);
    start_timer(s.t, 1);
    // The restart inside the callback goes to the pending list, so the pass ends although the
    // timer is due again. The returned 0 tells the caller to come back without waiting.
    for (int pass = 1; pass <= 5; pass++) {
        EXPECT_EQ(timer_check_timeout(), 0);
        EXPECT_EQ(s.fired, pass);
    }
}

// phonectl steps its cadences by swapping callback and interval of a
// one-shot timer from inside the callback.
struct Cadence {
    struct timer *t;
    std::string steps;
};

void cadence_off(void *context);

void cadence_on(void *context)
{
    auto *c = static_cast<Cadence *>(context);
    c->steps += "on ";
    set_timer_callback(c->t, cadence_off);
    // Must come before start_timer, which works out the expiry from the interval at that moment.
    set_timer_interval(c->t, 400);
    start_timer(c->t, 1);
}

void cadence_off(void *context)
{
    auto *c = static_cast<Cadence *>(context);
    c->steps += "off ";
    EXPECT_EQ(stop_timer(c->t), -1) << "a one-shot entry is released before its callback";
    set_timer_callback(c->t, cadence_on);
    set_timer_interval(c->t, 1000);
    start_timer(c->t, 1);
}

TEST_F(Timers, CallbackReArmsItsOneShotTimerWithNewCallbackAndInterval)
{
    Cadence c{nullptr, ""};
    c.t = make(1000, cadence_on, &c);
    start_timer(c.t, 1);
    EXPECT_EQ(after(1000), 400);
    EXPECT_EQ(after(400), 1000);
    EXPECT_EQ(after(999), 1);
    EXPECT_EQ(after(1), 400);
    EXPECT_EQ(c.steps, "on off on ");
}

struct Victims {
    Timers *test;
    struct timer *self;
    struct timer *stop_me;
    struct timer *destroy_me;
    struct timer *arm_me;
};

void strike(void *context)
{
    auto *v = static_cast<Victims *>(context);
    v->test->fired += 'S';
    // Gives 0 because entries leave the active list one at a time: this one is due as well but
    // still linked.
    EXPECT_EQ(stop_timer(v->stop_me), 0);
    v->test->forget(v->destroy_me);
    destroy_timer(v->destroy_me);
    start_timer(v->arm_me, 1);  // interval 0: due now, but not in this pass
    // The timer repeats, so its entry already waits in the pending list and destroy_timer has to
    // find it there. The pass does not touch the timer after its callback returns.
    v->test->forget(v->self);
    destroy_timer(v->self);
}

TEST_F(Timers, CallbackStopsDestroysAndArmsTimersDueInTheSamePass)
{
    Victims v{this, nullptr, nullptr, nullptr, nullptr};
    v.self = make(10, strike, &v);
    v.stop_me = marker(10, 'p');
    v.destroy_me = marker(10, 'd');
    v.arm_me = marker(0, 'n');
    // Started first, since equal expiries fire in the order of insertion and the victims must
    // still be armed when it strikes.
    start_timer(v.self, -1);
    start_timer(v.stop_me, -1);
    start_timer(v.destroy_me, -1);
    EXPECT_EQ(after(10), 0);
    EXPECT_EQ(fired, "S");
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(fired, "Sn");
}

TEST_F(Timers, SetTimeoutArmsForATimeOfDay)
{
    struct timer *a = marker(0, 'a');
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timeval when = now;
    when.tv_sec += 2;
    ASSERT_EQ(set_timeout(a, when), 0);
    // Read after arming, so the difference to `now` covers the time lost before set_timeout read
    // the clock itself. The extra 1 allows for truncation.
    struct timeval armed;
    gettimeofday(&armed, nullptr);
    int wait = timer_check_timeout();
    // Less only by the real time the arming took, however long that was.
    EXPECT_GE(wait, 2000 - tvcmp(&armed, &now) - 1);
    EXPECT_LE(wait, 2000);
    after(2000);
    EXPECT_EQ(fired, "a");

    // A time in the past counts as a distance of 0 and is due in the next pass.
    struct timeval past = now;
    past.tv_sec -= 5;
    set_timeout(a, past);
    timer_check_timeout();
    EXPECT_EQ(fired, "aa");

    // Times at the ends of the range neither overflow nor wrap around.
    ASSERT_EQ(set_timeout(a, {LONG_MAX, 999999}), 0);
    // The expiry is held at the end of the clock's range, and the wait until then is capped at
    // INT_MAX.
    EXPECT_EQ(after(1000), INT_MAX);
    EXPECT_EQ(fired, "aa");
    ASSERT_EQ(set_timeout(a, {LONG_MIN, 0}), 0);
    timer_check_timeout();
    EXPECT_EQ(fired, "aaa");
}

TEST_F(Timers, VeryLongIntervalsDoNotWrapToZero)
{
    // 4000000000 ms fits the unsigned interval but not an int, so the wait is capped instead of
    // turning negative.
    struct timer *a = marker(4000000000u, 'a');
    start_timer(a, 1);
    EXPECT_EQ(timer_check_timeout(), INT_MAX);
    EXPECT_EQ(fired, "");
}

TEST(TimeValues, CompareAndSubtract)
{
    // tvcmp truncates the microseconds apart from the seconds: 5 s against 4.9995 s gives 1000 -
    // 999 = 1 although only 500 us lie between, while 999 us within one second give 0. tvsub
    // borrows a second to keep tv_usec from going negative, so -500 us becomes {-1, 999500}.
    const struct {
        struct timeval a, b;
        int ms;
        struct timeval difference;
    } cases[] = {
        {{5, 0}, {4, 999500}, 1, {0, 500}},
        {{5, 0}, {5, 0}, 0, {0, 0}},
        {{4, 999500}, {5, 0}, -1, {-1, 999500}},
        {{10, 250000}, {7, 500000}, 2750, {2, 750000}},
        {{1, 999}, {1, 0}, 0, {0, 999}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_usec));
        EXPECT_EQ(tvcmp(&c.a, &c.b), c.ms);
        struct timeval d;
        tvsub(&c.a, &c.b, &d);
        EXPECT_EQ(d.tv_sec, c.difference.tv_sec);
        EXPECT_EQ(d.tv_usec, c.difference.tv_usec);
    }
}

TEST(TimerObjects, CreateNamesAndUnarmedStop)
{
    int context = 0;
    struct timer *t = _create_timer(25, &context, nullptr, "keepalive");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->interval, 25u);
    EXPECT_EQ(t->context, &context);
    EXPECT_STREQ(t->name, "keepalive");
    EXPECT_EQ(stop_timer(t), -1);
    destroy_timer(t);
}

// Written in the signal handler and polled by the test, hence volatile and of a type that is read
// and written in one piece.
volatile sig_atomic_t alarms;

void count_alarm(void *context)
{
    EXPECT_EQ(context, &alarms);
    alarms = alarms + 1;
}

TEST(IntervalTimer, DeliversSigalrmEveryIntervalUntilStopped)
{
    alarms = 0;
    ASSERT_EQ(register_itimer(const_cast<sig_atomic_t *>(&alarms), count_alarm), 0);
    ASSERT_EQ(start_itimer(40, 40), 0);
    struct itimerval value;
    getitimer(ITIMER_REAL, &value);
    EXPECT_EQ(value.it_interval.tv_sec, 0);
    EXPECT_EQ(value.it_interval.tv_usec, 40000);

    // The deadline turns missing signals into a failure instead of an endless loop.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (alarms < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);  // SIGALRM interrupts the sleep; it goes on
    EXPECT_GE(alarms, 5);
    ASSERT_EQ(stop_itimer(), 0);
    sig_atomic_t stopped_at = alarms;
    // Long enough for three more periods of 40 ms if the timer were still running.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(alarms, stopped_at);
}

TEST(IntervalTimer, PeriodsAreSplitIntoSecondsAndShrinkWithTheClockScale)
{
    // With a null callback the handler stays installed and does nothing. Without a handler SIGALRM
    // would end the process.
    register_itimer(nullptr, nullptr);
    // Periods are divided by the scale: 30000 ms at 4x is 7500 ms, stored as 7 s and 500000 us.
    const struct {
        const char *scale;
        int ms;
        long sec, usec;
    } cases[] = {{"1", 1500, 1, 500000}, {"1", 40, 0, 40000}, {"10", 1500, 0, 150000}, {"4", 30000, 7, 500000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scale) + "x " + std::to_string(c.ms));
        setenv("PHONE_CLOCK_SCALE", c.scale, 1);
        app_clock_reload();
        ASSERT_EQ(start_itimer(c.ms, c.ms), 0);
        struct itimerval value;
        // Read before the stop, which sets the interval to zero.
        getitimer(ITIMER_REAL, &value);
        stop_itimer();
        EXPECT_EQ(value.it_interval.tv_sec, c.sec);
        EXPECT_EQ(value.it_interval.tv_usec, c.usec);
    }
    // Back to the unscaled clock for the tests that follow in this process.
    unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();
}

} // namespace
