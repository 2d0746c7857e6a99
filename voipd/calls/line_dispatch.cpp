// The dispatch of a waiting call, each on the first call of the line's
// pending calls.
#include "calls/line_dispatch.h"

#include <ctime>

#include "agent/agent.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/line_call.h"
#include "calls/line_timer.h"
#include "calls/media.h"

namespace {

constexpr int kHoldAfterAnswerMs = 100;

// Runs `act` on the first pending call when it is a waiting call; with
// no pending call at all the event is refused, with another one it
// changes nothing.
int on_waiting_call(void *obj, int (*act)(line *, call *))
{
    line *l = static_cast<line *>(obj);
    call *c = static_cast<call *>(klist_first(&l->pending_calls));
    if (!c) {
        vlog("No pending call");
        return -1;
    }
    return c->status == CALL_WAITING ? act(l, c) : 0;
}

void leave_pending(line *l, call *c) { klist_remove_get(&l->pending_calls, c, call_simple_cmp); }

// The waiting call leaves the list and is answered as the line's call.
void answer_waiting(line *l, call *c)
{
    leave_pending(l, c);
    l->current_call = c;
    c->status = CALL_ACTIVE;
    c->start_time = time(nullptr);
    phone_connect(phone_of(l), l);
    on_connected_lne_refresh(l);
}

} // namespace

int on_connected_dispatching_keep_hold(void *obj)
{
    return on_waiting_call(obj, [](line *l, call *c) {
        call *current = l->current_call;
        l->current_call = c;
        phone_connect(phone_of(l), l);
        l->current_call = current;
        line_timer_arm(l, dispatching_holding, kHoldAfterAnswerMs);
        return 0;
    });
}

int dispatching_holding(void *obj)
{
    on_waiting_call(obj, [](line *l, call *c) {
        leave_pending(l, c);
        call *current = l->current_call;
        l->current_call = c;
        c->start_time = time(nullptr);
        if (phone_reinvite(phone_of(l), l, 0) != 0)
            vlog("reinvite failed!");
        else
            c->status = CALL_HELD;
        klist_push(&l->pending_calls, c);
        l->current_call = current;
        if (c->status == CALL_HELD)
            on_connected_lne_refresh(l);
        return 0;
    });
    return 0;
}

int on_connected_dispatching_keep_reject(void *obj)
{
    return on_waiting_call(obj, [](line *l, call *c) {
        call *current = l->current_call;
        l->current_call = c;
        phone_unanswer(phone_of(l), l, 486);
        l->current_call = current;
        leave_pending(l, c);
        call_close_media(c);
        call_destroy(c);
        return 0;
    });
}

int on_connected_dispatching_keep_wait(void *obj) { return on_connected_lne_refresh(obj); }

int on_connected_dispatching_drop_answer(void *obj)
{
    return on_waiting_call(obj, [](line *l, call *c) {
        if (phone_bye(phone_of(l), l) != 0)
            vlog("bye not sent");
        line_release_call(l, l->current_call);
        answer_waiting(l, c);
        return 0;
    });
}

int on_connected_dispatching_hold_answer(void *obj)
{
    return on_waiting_call(obj, [](line *l, call *c) {
        if (!line_hold_current(l))
            return -1;
        answer_waiting(l, c);
        return 0;
    });
}
