/*
 * Runs the main loop turn by turn and checks in which turn, and in what order, queued tasks run. A
 * socket that stays readable logs "poll" in each turn, the task callbacks log the name of their
 * context, and both go into the shared list events, so a test compares one list to see how tasks
 * and descriptor dispatches interleave. Within a turn the dispatch comes first and at most one
 * task of a scheduler follows.
 */
#include "scheduler.h"

#include "loop.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

std::vector<std::string> events;

struct Named {
    std::string name;
    int requeue = 0;  // how many more times the task queues itself
};

// Logs the name, then queues the same pair again while its own run is still in progress. The count
// drops before the call, so requeue = 2 gives three runs in total.
void record(void *context)
{
    auto *n = static_cast<Named *>(context);
    events.push_back(n->name);
    if (n->requeue > 0) {
        --n->requeue;
        schedule_task(n, record, 0);
    }
}

// A second callback for the same context; the trailing quote tells its runs from those of
// record().
void other(void *context)
{
    events.push_back(static_cast<Named *>(context)->name + "'");
}

// A descriptor that stays readable: every loop turn dispatches it once.
class Turns : public testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        register_sock(pair[0], SOCK_EVENT_READ, this, on_readable);
    }
    void TearDown() override
    {
        // The loop must forget the descriptor before close() frees its number for reuse. Releasing
        // the scheduler drops tasks that a failed test left queued, whose Named contexts died with
        // the test body.
        unregister_sock(pair[0], this, on_readable);
        scheduler_release(&__app_thread_scheduler);
        close(pair[0]);
        close(pair[1]);
    }
    // Leaves the datagram unread, which is what keeps pair[0] readable.
    static void on_readable(void *, int, int) { events.push_back("poll"); }
    void turns(int n)
    {
        for (int i = 0; i < n; ++i)
            _app_schedule();
    }

    int pair[2];
};

TEST_F(Turns, OneTaskPerTurnBetweenPollDispatches)
{
    Named a{"a"}, b{"b"}, c{"c"};
    ASSERT_EQ(schedule_task(&a, record, 0), 0);
    ASSERT_EQ(schedule_task(&b, record, 0), 0);
    ASSERT_EQ(app_schedule(&c, record, 0), 0);
    turns(4);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "a", "poll", "b", "poll", "c", "poll"}));
    EXPECT_EQ(timer_check_timeout(), -1);  // the scheduler's timer stopped with the last task
}

// A task is identified by its context and callback together. The four calls leave three tasks, b,
// a and a', so the fourth turn shows a bare "poll".
TEST_F(Turns, QueuingAPairAgainReplacesItsTask)
{
    Named a{"a"}, b{"b"};
    schedule_task(&a, record, 16);
    schedule_task(&b, record, 16);
    schedule_task(&a, record, 16);  // moves behind b
    schedule_task(&a, other, 16);   // another callback: a task of its own
    turns(4);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "b", "poll", "a", "poll", "a'", "poll"}));
}

TEST_F(Turns, LowerPriorityValuesRunFirstAndEqualOnesInOrder)
{
    Named t128{"128"}, t16a{"16a"}, t16b{"16b"}, t200{"200"}, tneg{"-5"};
    schedule_task(&t128, record, 128);
    schedule_task(&t16a, record, 16);
    schedule_task(&t200, record, 200);
    schedule_task(&t16b, record, 16);
    schedule_task(&tneg, record, -5);
    events.clear();
    // Five turns for five tasks; the "poll" entries are stripped so that the list shows the
    // priority order alone.
    for (int i = 0; i < 5; ++i) {
        _app_schedule();
        events.erase(std::remove(events.begin(), events.end(), "poll"), events.end());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"-5", "16a", "16b", "128", "200"}));
}

TEST_F(Turns, ATaskThatQueuesItselfRunsOncePerTurn)
{
    Named a{"a", 2};
    schedule_task(&a, record, 0);
    turns(5);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "a", "poll", "a", "poll", "a", "poll", "poll"}));
    EXPECT_EQ(timer_check_timeout(), -1);
}

TEST_F(Turns, CancelledTasksDoNotRun)
{
    Named a{"a"}, b{"b"}, c{"c"};
    EXPECT_EQ(cancel_task(&a, record), -1);
    schedule_task(&a, record, 0);
    schedule_task(&b, record, 1);
    schedule_task(&b, other, 2);
    schedule_task(&c, record, 3);
    EXPECT_EQ(cancel_task(&a, record), 0);
    EXPECT_EQ(cancel_task(&a, record), -1);
    // Takes both tasks of b, whatever their callback, which leaves c for the first turn.
    cancel_all_task(&b);
    turns(3);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "c", "poll", "poll"}));
}

TEST_F(Turns, UnregisteringAnObjectCancelsItsTasks)
{
    Named a{"a"}, b{"b"};
    schedule_task(&a, record, 0);
    schedule_task(&a, other, 0);
    schedule_task(&b, record, 0);
    unregister_object(&a);
    turns(2);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "b", "poll"}));
}

TEST_F(Turns, DisabledTasksWaitForEnable)
{
    Named a{"a"}, b{"b"};
    schedule_task(&a, record, 0);
    schedule_task(&b, record, 0);
    // Disabling keeps the queue: two turns pass without a task, and a and b then run in their old
    // order.
    EXPECT_EQ(scheduler_disable(&__app_thread_scheduler), 0);
    turns(2);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "poll"}));
    EXPECT_EQ(scheduler_enable(&__app_thread_scheduler), 0);
    turns(3);
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "poll", "poll", "a", "poll", "b", "poll"}));
}

TEST_F(Turns, AnOwnSchedulerRunsBesideTheProcesssOne)
{
    scheduler own;
    scheduler_init(&own);
    Named a{"a"}, b{"b"};
    ASSERT_EQ(scheduler_add_task(&own, &a, record, 5), 0);
    schedule_task(&b, record, 5);
    turns(1);
    // The order between two schedulers is left open, so the entries after "poll" are sorted before
    // comparing.
    std::sort(events.begin() + 1, events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"poll", "a", "b"}));
    scheduler_add_task(&own, &a, record, 5);
    scheduler_release(&own);
    turns(1);
    EXPECT_EQ(events.size(), 4u);  // only the dispatch: the released task is gone
    EXPECT_EQ(own.tasks, nullptr);
}

} // namespace
