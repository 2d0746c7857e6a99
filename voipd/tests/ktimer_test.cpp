// The millisecond timers, driven through the loop library's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"
#include "runtime/ktimer.h"

namespace {

// On a frozen clock: time moves only when the test advances it, so waits
// are exact however slowly a loaded machine runs the test.
struct Timers : testing::Test {
    ktimer set;
    void SetUp() override
    {
        // Frozen before the set is created, so that the set never sees the running clock.
        app_clock_freeze(true);
        ktimer_init(&set, nullptr);
    }
    void TearDown() override
    {
        ktimer_destroy(&set);
        // The freeze is shared by the process, and the clock has to run again for tests outside
        // this fixture.
        app_clock_freeze(false);
    }
};

// Names in the order the callbacks ran. The fixture does not clear it, so each test that compares
// it does so first.
std::vector<std::string> fired;
// Argument of a timer callback. result is what record returns, and 1 keeps the timer armed; set is
// needed only by arm_zero.
struct probe {
    std::string name;
    int result;
    ktimer *set = nullptr;
    int64_t ran_at_ms = 0;
};
int record(void *arg)
{
    auto *p = static_cast<probe *>(arg);
    fired.push_back(p->name);
    p->ran_at_ms = app_clock_ms();
    return p->result;
}

TEST_F(Timers, TimeoutIsMinusOneEmptyAndZeroWhenDue)
{
    EXPECT_EQ(ktimer_get_timeout(&set), -1);
    probe p{"a", 0};
    ktimer_set(&set, 300, record, &p);
    EXPECT_EQ(ktimer_get_timeout(&set), 300);
    app_clock_advance(400);
    // 100 ms overdue still gives 0, not -100, as a negative timeout stands for an empty set.
    EXPECT_EQ(ktimer_get_timeout(&set), 0);
}

TEST_F(Timers, EqualExpiriesRunInArmingOrderAndOnlyRepeatOnOne)
{
    fired.clear();
    // Results other than 1 end the timer.
    probe a{"a", 1}, b{"b", 2}, c{"c", 0}, d{"d", -1};
    for (probe *p : {&a, &b, &c, &d})
        ktimer_set(&set, 10, record, p);
    app_clock_advance(11);
    ktimer_run(&set);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Only a, which returned 1, is still armed.
    EXPECT_EQ(set.timers.count, 1);
}

TEST_F(Timers, RepeatingTimerKeepsPhaseUnlessMoreThanTwoSecondsLate)
{
    fired.clear();
    probe p{"r", 1};
    ktimer_set(&set, 500, record, &p);
    int64_t t0 = app_clock_ms();
    app_clock_advance(600);  // due at t0+500, runs 100 late
    ktimer_run(&set);
    EXPECT_EQ(ktimer_get_timeout(&set), 400) << "next at t0+1000";
    // Now t0+4000 with the timer due at t0+1000: 3000 ms late is over the limit, so the next run
    // is at t0+4500 instead of t0+1500.
    app_clock_advance(400 + 3000);  // 3 s late
    ktimer_run(&set);
    EXPECT_EQ(fired.size(), 2u) << "a stall fires once, not once per missed interval";
    EXPECT_EQ(ktimer_get_timeout(&set), 500) << "re-phased from the late run";
    EXPECT_EQ(p.ran_at_ms - t0, 4000);
}

TEST_F(Timers, ResetCancelsOnePairOnly)
{
    fired.clear();
    probe a{"a", 0}, b{"b", 0};
    ktimer_set(&set, 10, record, &a);
    ktimer_set(&set, 20, record, &a);
    ktimer_set(&set, 10, record, &b);
    // Of a's two timers only the one at 10 goes, leaving b at 10 and a at 20, hence the order b,
    // a.
    ktimer_reset(&set, record, &a);
    EXPECT_EQ(set.timers.count, 2);
    probe stranger{"s", 0};
    // Gives 0 even when nothing matched, so only the count shows whether a timer was cancelled.
    EXPECT_EQ(ktimer_reset(&set, record, &stranger), 0);
    EXPECT_EQ(set.timers.count, 2) << "same callback, other argument: nothing cancelled";
    app_clock_advance(50);
    ktimer_run(&set);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
}

int arm_zero(void *arg)
{
    auto *p = static_cast<probe *>(arg);
    fired.push_back(p->name);
    // Static because the timer keeps a pointer to it after this callback has returned.
    static probe child{"child", 0};
    ktimer_set(p->set, 0, record, &child);
    // Makes the new zero-delay timer due while ktimer_run is still working, so the same pass picks
    // it up.
    app_clock_advance(1);
    return 0;
}

TEST_F(Timers, TimerArmedInACallbackRunsInTheSamePassOnceDue)
{
    fired.clear();
    probe parent{"parent", 0, &set};
    ktimer_set(&set, 0, arm_zero, &parent);
    app_clock_advance(1);
    ktimer_run(&set);
    EXPECT_EQ(fired, (std::vector<std::string>{"parent", "child"}));
}

// Outside the fixture, on the running clock; the set is destroyed with a timer still pending.
TEST(TimerSet, HeapSetIsFreedAndEmbeddedOneIsNot)
{
    ktimer *heap = ktimer_create(nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->obj.magic, KOBJ_MAGIC_HEAP);
    probe p{"x", 0};
    ktimer_set(heap, 100, record, &p);
    EXPECT_EQ(ktimer_destroy(heap), 0);  // the sanitizer build checks the free
    EXPECT_EQ(ktimer_destroy(nullptr), -1);
}

} // namespace
