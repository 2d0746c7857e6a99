// The line timers on a frozen clock: each posts its event to its own line
// once, and is armed and cancelled by callback and line.
#include "line_fixture.h"

#include "calls/line_timer.h"
#include "clock.h"

namespace {

// Runs the line timers by moving a frozen clock by hand and reading back which line got which
// event. Two lines share one timer list, and each carries its id in pending_index, so a recorded
// event shows where it went. The recording handler stands in for the normal line handler, which
// keeps the state machine from answering the events. after() moves the clock, runs the due timers
// and returns just what they posted.
class LineTimers : public LineFixture {
protected:
    void SetUp() override
    {
        // The base fixture provides g and l, so it has to come before the second line is made.
        LineFixture::SetUp();
        app_clock_freeze(true);
        other = line_create(g);
        other->id = 2;
        klist_push_back(&g->lines, other);
        line_state_handle = &kRecordingHandle;
        l->state = other->state = LS_IDLE_ERROR;
        l->pending_index = 1;
        other->pending_index = 2;
    }
    void TearDown() override
    {
        app_clock_freeze(false);
        LineFixture::TearDown();
    }
    // Events the lines saw while the clock moved `ms` on, as (line id,
    // event) pairs (each line's pending_index holds its id).
    std::vector<std::pair<int, int>> after(int ms)
    {
        // Events from an earlier step would otherwise be counted again.
        g_seen.clear();
        app_clock_advance(ms);
        ktimer_run(&ast_app.timers);
        std::vector<std::pair<int, int>> out;
        for (const seen_event &e : g_seen)
            out.emplace_back(e.pending_index, e.event);
        return out;
    }
    line *other = nullptr;
};

TEST_F(LineTimers, EachPostsItsEventOnceToItsOwnLine)
{
    struct timer_case {
        const char *name;
        ktimer_cb callback;
        int ms;
        int event;
    };
    const std::vector<timer_case> cases = {
        {"no response", line_incoming_call_noresponse_timeout, 180000, lne_local_timeout},
        {"no-answer forward", line_incoming_call_noanswer_forward, 30000, lne_noanswer_forward},
        {"caller drop", lne_caller_drop_call_timer, 5000, lne_caller_drop_timeout},
        {"call end", line_call_end_timeout_timer, LINE_CALL_END_MS, lne_local_timeout},
        {"indication tone", lne_indication_tone_timer, LINE_INDICATION_TONE_MS, lne_local_timeout},
        {"transfer wait", line_ct_waiting_timeout, LINE_CT_WAITING_MS, lne_ct_wt_timeout},
        {"hook flash", line_hook_flash_timer, 0, lue_hook_flash},
        {"hook off", line_hook_off_timer, 0, lue_hook_off},
        {"hook on", line_hook_on_timer, 0, lue_hook_on},
        {"transfer ex", line_transfer_ex_timer, 0, lue_transfer_ex},
    };
    for (const timer_case &c : cases) {
        SCOPED_TRACE(c.name);
        line_timer_arm(l, c.callback, c.ms);
        // The other line's timer is due 100 ms later. When l fires at ms + 1, this one still has
        // 99 ms to run; it is then cancelled, and moving 200 ms further must stay silent.
        line_timer_arm(other, c.callback, c.ms + 100);
        // arming again replaces: one timer per callback and line
        line_timer_arm(l, c.callback, c.ms);
        EXPECT_EQ(armed_ms(c.callback, l), c.ms);
        // a timer runs once its expiry has passed
        EXPECT_TRUE(after(c.ms).empty());
        EXPECT_EQ(after(1), (std::vector<std::pair<int, int>>{{1, c.event}}));
        EXPECT_EQ(armed_ms(c.callback, l), -1) << "runs once";
        line_timer_cancel(other, c.callback);
        EXPECT_TRUE(after(200).empty()) << "cancelled on its own line only";
        // cancelling one line's timer leaves the other's
        line_timer_arm(l, c.callback, c.ms);
        line_timer_arm(other, c.callback, c.ms);
        line_timer_cancel(l, c.callback);
        EXPECT_EQ(after(c.ms + 1), (std::vector<std::pair<int, int>>{{2, c.event}}));
    }
}

TEST_F(LineTimers, IndicationToneEndsTheCallEndTimer)
{
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
    line_timer_arm(l, lne_indication_tone_timer, LINE_INDICATION_TONE_MS);
    // Both timers post the same event, so a single entry is not enough by itself. The checks after
    // it show that the call-end timer was taken away and did not fire later.
    EXPECT_EQ(after(LINE_INDICATION_TONE_MS + 1), (std::vector<std::pair<int, int>>{{1, lne_local_timeout}}));
    EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l), -1);
    EXPECT_TRUE(after(LINE_CALL_END_MS).empty());
}

TEST_F(LineTimers, HangUpRunsBeforeTheLift)
{
    line_timer_hook_off_on(l);
    line_timer_hook_off_on(other);
    // All four timers are due at the same moment, so the order comes from how they were armed. The
    // lue_hook_off event is the hang-up and has to reach a line before its lue_hook_on, or the
    // fresh lift would be hung up again.
    EXPECT_EQ(after(1), (std::vector<std::pair<int, int>>{
                            {1, lue_hook_off}, {1, lue_hook_on}, {2, lue_hook_off}, {2, lue_hook_on}}));
}

TEST_F(LineTimers, ADestroyedLineLeavesNoTimerBehind)
{
    line_timer_arm(other, line_call_end_timeout_timer, 10);
    line_timer_hook_off_on(other);
    // Removing the line from the group destroys it. A timer still in the list would later run with
    // a freed line as its argument.
    klist_delete_ex(&g->lines, other, agent_same_object);
    other = nullptr;
    EXPECT_EQ(ast_app.timers.timers.count, 0);
}

} // namespace
