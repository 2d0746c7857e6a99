/*
 * Turns timer expiries into line events: each callback posts one event, and the line's state table
 * decides what that means. A pending timer is identified by its callback and line together, which
 * lets arming replace an earlier one and cancelling find it. Both go through the line's timer list
 * and do nothing to timers when there is none.
 */
#include "calls/line_timer.h"

#include "agent/agent.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/line_dispatch.h"

namespace {

int post(void *obj, int event)
{
    line_post_event(static_cast<line *>(obj), event);
    return 0;
}

} // namespace

int line_incoming_call_noresponse_timeout(void *l) { return post(l, lne_local_timeout); }
int line_incoming_call_noanswer_forward(void *l) { return post(l, lne_noanswer_forward); }
int lne_caller_drop_call_timer(void *l) { return post(l, lne_caller_drop_timeout); }
int line_call_end_timeout_timer(void *l) { return post(l, lne_local_timeout); }
int line_ct_waiting_timeout(void *l) { return post(l, lne_ct_wt_timeout); }
int line_hook_flash_timer(void *l) { return post(l, lue_hook_flash); }
int line_hook_off_timer(void *l) { return post(l, lue_hook_off); }
int line_hook_on_timer(void *l) { return post(l, lue_hook_on); }
int line_transfer_ex_timer(void *l) { return post(l, lue_transfer_ex); }

int lne_indication_tone_timer(void *l)
{
    // Without this the call-end timer could post a second lne_local_timeout later.
    line_timer_cancel(static_cast<line *>(l), line_call_end_timeout_timer);
    return post(l, lne_local_timeout);
}

void line_timer_arm(line *l, ktimer_cb callback, int ms)
{
    ktimer *timers = agent_timers(l);
    if (!timers) {
        vlog("line %d has no timer list", l->id);
        return;
    }
    // Resetting first keeps at most one timer per callback and line.
    ktimer_reset(timers, callback, l);
    ktimer_set(timers, ms, callback, l);
}

void line_timer_cancel(line *l, ktimer_cb callback)
{
    if (ktimer *timers = agent_timers(l))
        ktimer_reset(timers, callback, l);
}

void line_timer_hook_off_on(line *l)
{
    // The order matters: lifting first would reach the old state.
    line_timer_arm(l, line_hook_off_timer, 0);
    line_timer_arm(l, line_hook_on_timer, 0);
}

void line_timer_cancel_all(line *l)
{
    // A pending timer holds a bare line pointer, so a new line timer must be added here too.
    for (ktimer_cb cb : {line_incoming_call_noresponse_timeout, line_incoming_call_noanswer_forward,
                         lne_caller_drop_call_timer, line_call_end_timeout_timer, lne_indication_tone_timer,
                         line_ct_waiting_timeout, line_hook_flash_timer, line_hook_off_timer, line_hook_on_timer,
                         line_transfer_ex_timer, line_waiting_call_timeout, line_deferred_event_timer, call_reinvite_retry_timer,
                         dispatching_holding})
        line_timer_cancel(l, cb);
}
