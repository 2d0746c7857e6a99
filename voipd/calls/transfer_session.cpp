// Call-transfer sessions: the state machine that follows a transfer to its
// outcome, reports it to the transferor by NOTIFY, hands the calls back to
// the line and releases itself once finished.
#include "calls/transfer_session.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "agent/agent.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_request.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/line_text.h"
#include "calls/media.h"
#include "calls/state.h"
#include "calls/transfer_request.h"
#include "links/uitrans.h"

namespace {

// Milliseconds a finished session stays on its line's list before ct_session_release_timer removes
// it. A call still in one of its two slots at that moment gets a BYE, so a handler must empty the
// slot of a call that is to live on.
constexpr int kReleaseMs = 2000;

ct_session *as_session(void *obj) { return static_cast<ct_session *>(obj); }

// Ends a call the session holds: BYE, media closed, call destroyed.
void end_call(call *c)
{
    if (!c)
        return;
    // A BYE that cannot be sent is only logged: the local call is torn down either way.
    if (call_bye(phone_of(c), c) != 0)
        vlog("phoen bye error!");
    call_close_media(c);
    call_destroy(c);
}

// The transferee's first call is the line's call again: its media on,
// the line shown the call.
void give_back_first_call(ct_session *s)
{
    // The slot is emptied before the hand-over because the release timer ends whatever a slot
    // still holds, and would otherwise send BYE on a call that is the line's again.
    line *l = ct_session_line(s);
    call *c = s->first_call;
    s->first_call = nullptr;
    if (!l || !c)
        return;
    if (l->current_call && l->current_call != c) {
        // Another call is current: the returning call waits first in line.
        c->status = CALL_HELD;
        klist_push(&l->pending_calls, c);
        line_show_pending_call(l);
        return;
    }
    l->current_call = c;
    // Failure to start the media is only logged; the call stays the line's current call.
    if (phone_enable_media(phone_of(l), c) != 0)
        vlog("enable media error!");
    line_post_event(l, lne_refresh);
}

// Needs a first call, since both the phone and the dialog for the NOTIFY come from it. The
// handlers check that before calling.
int report(ct_session *s, const char *sipfrag)
{
    return transfer_notify(phone_of(s->first_call), s->first_call, sipfrag);
}

// Ringing only moves the state on; no NOTIFY goes to the transferor for it.
int on_ct_connecting_remote_ringing(void *) { return 0; }

// The target refused: the transferor hears "480 Remote Busy" and the
// first call stays the line's (RFC 5589), no BYE.
int target_refused(ct_session *s, int release_ms)
{
    if (!s->first_call) {
        vlog("first_call is null!");
        return -1;
    }
    // The first call is still in its slot here, as the NOTIFY travels in its dialog. If sending
    // fails, the call is not handed back and no release is armed.
    if (report(s, "SIP/2.0 480 Remote Busy\r\n") != 0)
        return -1;
    // Handing back comes before the release is armed: afterwards only the second call is left in
    // the session for the timer to end.
    give_back_first_call(s);
    ct_session_release(s, release_ms);
    return 0;
}

int on_ct_connecting_remote_busy(void *obj) { return target_refused(as_session(obj), kReleaseMs); }

// Completes the transfer on the transferee side: the target's call leaves the session and becomes
// the line's, while the first call stays behind to be ended by the timer.
int on_ct_remote_ringing_remote_answer(void *obj)
{
    ct_session *s = as_session(obj);
    line *l = ct_session_line(s);
    call *target = s->second_call;
    if (!target) {
        vlog("second call is null!");
        return -1;
    }
    if (!s->first_call || !l) {
        // The transferor's call is gone: the target's call is not wanted.
        vlog("first call is null!");
        // The slot is cleared first so that the release armed below cannot end the same call a
        // second time.
        s->second_call = nullptr;
        end_call(target);
        ct_session_release(s, 0);
        return 0;
    }
    // The target's 2xx was acknowledged when it came.
    if (report(s, "SIP/2.0 200 OK\r\n") != 0)
        vlog("transfer report not sent");
    // The transferor's call gives up its place on the line but keeps its slot. If the line has
    // since made another call current, that one is left alone and the target queues behind it.
    if (l->current_call == s->first_call)
        l->current_call = nullptr;
    if (l->current_call) {
        // The line took another call meanwhile: the target waits held.
        target->status = CALL_HELD;
        klist_push(&l->pending_calls, target);
    } else {
        l->current_call = target;
    }
    s->second_call = nullptr;
    // The call's start time is the moment of the answer, not of the INVITE.
    target->start_time = time(nullptr);
    if (phone_init_media(phone_of(l), target, 0, l->state == LS_HELD ? 1 : 0) != 0)
        vlog("media not set up");
    // Posted once current_call is settled, so a handler that reads it finds the new call.
    line_post_event(l, lne_retrieve);
    line_post_event(l, lne_refresh);
    // The first call is still in its slot, so the BYE to the transferor goes out from the timer
    // 2000 ms later, unless that call has left the session by then.
    ct_session_release(s, kReleaseMs);
    return 0;
}

// A target may answer without ringing first, so the connecting state needs the same handling as
// the ringing one.
int on_ct_connecting_remote_answer(void *obj) { return on_ct_remote_ringing_remote_answer(obj); }

// The transferor hung up before the target answered. The INVITE is still pending, so the target's
// call is stopped with CANCEL, not BYE, and its slot is emptied first to keep the release timer
// from ending it too.
int on_ct_connecting_first_call_end(void *obj)
{
    ct_session *s = as_session(obj);
    if (!s->second_call) {
        vlog("second call is null!");
        ct_session_release(s, kReleaseMs);
        return 0;
    }
    call *target = s->second_call;
    s->second_call = nullptr;
    phone_cancel(phone_of(target), target);
    ct_session_release(s, kReleaseMs);
    return 0;
}

int on_ct_remote_ringing_first_call_end(void *obj) { return on_ct_connecting_first_call_end(obj); }

int on_ct_remote_ringing_remote_busy(void *obj)
{
    ct_session *s = as_session(obj);
    line *l = ct_session_line(s);
    // The name is read before target_refused arms a release of 0 ms, because that release destroys
    // the second call. Without a dialog on that call the command is not sent.
    if (l && s->first_call && s->second_call && s->second_call->dialog)
        line_ui_cmd(l, strf("REPLACE %s", call_get_user_name(s->second_call).c_str()).c_str());
    return target_refused(s, 0);
}

// The transferor side is done once the far end reports success: the first call gets its BYE at
// once. A consultation call still in its slot is ended by the timer 2000 ms later.
int on_ct_waiting_notify_success(void *obj)
{
    ct_session *s = as_session(obj);
    if (!s->first_call) {
        vlog("no first call!");
        return -1;
    }
    call *c = s->first_call;
    s->first_call = nullptr;
    end_call(c);
    ct_session_release(s, kReleaseMs);
    return 0;
}

// The transfer failed, so the first call returns to the line and the consultation call, if there
// is one, is ended with BYE right away. Only a line that is idle and has no current call takes the
// returning call as current, and lne_local_ring then announces it.
int on_ct_waiting_notify_failed(void *obj)
{
    ct_session *s = as_session(obj);
    line *l = ct_session_line(s);
    if (!s->first_call || !l) {
        vlog("no first call!");
        return -1;
    }
    call *c = s->first_call;
    s->first_call = nullptr;
    if (call *consult = s->second_call) {
        s->second_call = nullptr;
        end_call(consult);
    }
    if (l->current_call || l->state != LS_IDLE) {
        // The line is busy with something else: the returning call waits
        // first, held.
        c->status = CALL_HELD;
        klist_push(&l->pending_calls, c);
        line_show_pending_call(l);
    } else {
        l->current_call = c;
        line_post_event(l, lne_local_ring);
    }
    ct_session_release(s, kReleaseMs);
    return 0;
}

// Acceptance of the REFER says nothing about the outcome, which comes by NOTIFY; only the state
// changes.
int on_ct_waiting_refer_response_success(void *) { return 0; }
int on_ct_waiting_refer_response_failed(void *obj) { return on_ct_waiting_notify_failed(obj); }
// A NOTIFY can overtake the answer to the REFER. The outcome is then final already, so it is
// handled just as in ct_waiting_notify.
int on_ct_waiting_refer_response_notify_failed(void *obj) { return on_ct_waiting_notify_failed(obj); }
int on_ct_waiting_refer_response_notify_success(void *obj) { return on_ct_waiting_notify_success(obj); }

// ct_session_first_call_ended has emptied the first slot before posting this event, which leaves
// the timer only the second call to end.
int on_ct_waiting_notify_first_call_end(void *obj)
{
    ct_session_release(as_session(obj), kReleaseMs);
    return 0;
}

// The consultation call is already over, so it is torn down without a BYE. No release is armed:
// the session goes on waiting for the NOTIFY that decides about the first call.
int on_ct_waiting_notify_second_call_end(void *obj)
{
    ct_session *s = as_session(obj);
    if (call *c = s->second_call) {
        s->second_call = nullptr;
        call_close_media(c);
        call_destroy(c);
    }
    return 0;
}

// The consultation call was refused: the session has nothing left to wait
// for but the NOTIFY, and is released.
int on_ct_waiting_notify_second_call_refused(void *obj)
{
    // Teardown without BYE fits here as well, since a refused INVITE leaves no established dialog
    // to end.
    on_ct_waiting_notify_second_call_end(obj);
    ct_session_release(as_session(obj), kReleaseMs);
    return 0;
}

// Transferee side, from the INVITE to the target. For example ct_connecting (6) with
// ct_ev_remote_ringing (2) leads to ct_remote_ringing (5), and ct_ev_remote_answer (4) from there
// to ct_finished (1).
const state_op ct_connecting_state_op_array[] = {
    STATE_OP(ct_ev_remote_ringing, on_ct_connecting_remote_ringing, ct_remote_ringing),
    STATE_OP(ct_ev_remote_busy, on_ct_connecting_remote_busy, ct_finished),
    STATE_OP(ct_ev_remote_answer, on_ct_connecting_remote_answer, ct_finished),
    STATE_OP(ct_ev_first_call_end, on_ct_connecting_first_call_end, ct_finished),
    STATE_OP_END,
};

const state_op ct_remote_ringing_state_op_array[] = {
    STATE_OP(ct_ev_remote_answer, on_ct_remote_ringing_remote_answer, ct_finished),
    STATE_OP(ct_ev_first_call_end, on_ct_remote_ringing_first_call_end, ct_finished),
    STATE_OP(ct_ev_remote_busy, on_ct_remote_ringing_remote_busy, ct_finished),
    STATE_OP_END,
};

// Transferor side, from the REFER sent. Both NOTIFY outcomes have rows here because they may come
// before the answer.
const state_op ct_waiting_refer_response_op_array[] = {
    STATE_OP(ct_ev_refer_success, on_ct_waiting_refer_response_success, ct_waiting_notify),
    STATE_OP(ct_ev_refer_failed, on_ct_waiting_refer_response_failed, ct_finished),
    STATE_OP(ct_ev_notify_success, on_ct_waiting_refer_response_notify_success, ct_finished),
    STATE_OP(ct_ev_notify_failed, on_ct_waiting_refer_response_notify_failed, ct_finished),
    STATE_OP_END,
};

// ct_ev_second_call_end is the one event that keeps this state; the others finish the session.
const state_op ct_waiting_notify_op_array[] = {
    STATE_OP(ct_ev_notify_success, on_ct_waiting_notify_success, ct_finished),
    STATE_OP(ct_ev_notify_failed, on_ct_waiting_notify_failed, ct_finished),
    STATE_OP(ct_ev_first_call_end, on_ct_waiting_notify_first_call_end, ct_finished),
    STATE_OP(ct_ev_second_call_end, on_ct_waiting_notify_second_call_end, ct_waiting_notify),
    STATE_OP(ct_ev_remote_busy, on_ct_waiting_notify_second_call_refused, ct_finished),
    STATE_OP_END,
};

// ct_finished has no table, so a session waiting for its release has no handler for late events.
// The arrays carry no length: each must keep its end marker, and this list its -1 row.
const state_entry ct_session_state_entry[] = {
    {ct_connecting, ct_connecting_state_op_array},
    {ct_remote_ringing, ct_remote_ringing_state_op_array},
    {ct_waiting_refer_response, ct_waiting_refer_response_op_array},
    {ct_waiting_notify, ct_waiting_notify_op_array},
    {-1, nullptr},
};

// An empty slot matches nothing, which spares the comparison functions a null call.
bool call_matches(const call *c, const void *key, int (*cmp)(const void *, const void *))
{
    return c && cmp(c, key) == 0;
}

using session_cmp = int (*)(const void *, const void *);

// Walks groups, then lines, then each line's sessions, and returns the first match or null. The
// predicate gets the session first and the key second.
ct_session *search_sessions(phone *ph, const void *key, session_cmp cmp)
{
    for (group *g = static_cast<group *>(klist_first(&ph->groups)); g;
         g = static_cast<group *>(klist_next(&ph->groups, g)))
        for (line *l = static_cast<line *>(klist_first(&g->lines)); l;
             l = static_cast<line *>(klist_next(&g->lines, l)))
            if (void *s = klist_search_ex(&l->ct_sessions, key, cmp))
                return static_cast<ct_session *>(s);
    return nullptr;
}

} // namespace

const state_handle ct_session_state_handle = {ct_session_state_entry, nullptr};

int ct_session_init(ct_session *s, line *l)
{
    // Clearing comes before kobject_init, which fills the header. It leaves both slots empty, kind
    // CT_KIND_REFER and state 0, which is none of the session states, so the creator must set a
    // state before posting events.
    memset(s, 0, sizeof *s);
    kobject_init(&s->header, "ct_session", l, ct_session_destroy);
    return 0;
}

// Returns null when memory runs out. The new session has the line as its parent but is not yet on
// its ct_sessions list; the caller has to add it.
ct_session *ct_session_create(line *l)
{
    ct_session *s = static_cast<ct_session *>(malloc(sizeof(ct_session)));
    if (!s)
        return nullptr;
    ct_session_init(s, l);
    // Set after ct_session_init, whose memset would wipe it.
    s->header.magic = KOBJ_MAGIC_HEAP;
    return s;
}

int ct_session_destroy(void *obj)
{
    ct_session *s = as_session(obj);
    if (!s)
        return -1;
    // A release still pending is cancelled first, or it would fire on a destroyed session.
    if (ktimer *timers = agent_timers(ct_session_line(s)))
        ktimer_reset(timers, ct_session_release_timer, s);
    // Unlike the release timer, this sends no BYE. When the timer is the caller, both slots are
    // already empty.
    for (call **slot : {&s->first_call, &s->second_call})
        if (call *c = *slot) {
            *slot = nullptr;
            call_close_media(c);
            call_destroy(c);
        }
    kobject_release(s);
    return 0;
}

line *ct_session_line(ct_session *s)
{
    return s ? reinterpret_cast<line *>(obj_find_parent(&s->header, "line")) : nullptr;
}

int ct_session_post(ct_session *s, int event)
{
    // The state is passed by address so that the table's next state can be stored in the session.
    // A null session gives -1.
    return s ? state_proc_event(&ct_session_state_handle, event, &s->state, s) : -1;
}

void ct_session_release(ct_session *s, int ms)
{
    ktimer *timers = agent_timers(ct_session_line(s));
    if (!timers)
        return;
    // Dropping the pending timer keeps a single release per session, and the latest delay counts:
    // 0 ms asked for while 2000 ms is running replaces it.
    ktimer_reset(timers, ct_session_release_timer, s);
    ktimer_set(timers, ms, ct_session_release_timer, s);
}

int ct_session_release_timer(void *obj)
{
    ct_session *s = as_session(obj);
    line *l = ct_session_line(s);
    // Each slot is emptied before its call is ended, so a lookup made during the teardown no
    // longer finds the call here.
    for (call **slot : {&s->first_call, &s->second_call})
        if (call *c = *slot) {
            *slot = nullptr;
            end_call(c);
        }
    // The session leaves the list before it is destroyed, and is destroyed only if it was on it.
    if (l && klist_remove_get(&l->ct_sessions, s, ct_session_cmp_common))
        ct_session_destroy(s);
    return 0;
}

int ct_session_cmp_common(const void *item, const void *key) { return item == key ? 0 : 1; }

int ct_session_cmp_trans(const void *item, const void *key)
{
    // Only the INVITE transaction counts, not that of a re-INVITE.
    const ct_session *s = as<ct_session>(item);
    for (const call *c : {s->first_call, s->second_call})
        if (c && c->invite_trans == key)
            return 0;
    return 1;
}

int ct_session_cmp_dialog_uac(const void *item, const void *key)
{
    // The key is a SIP message, compared with the dialogs of both calls.
    const ct_session *s = as<ct_session>(item);
    return call_matches(s->first_call, key, call_dialog_uac_cmp) ||
                   call_matches(s->second_call, key, call_dialog_uac_cmp)
               ? 0
               : 1;
}

int ct_session_cmp_dialog_uas(const void *item, const void *key)
{
    const ct_session *s = as<ct_session>(item);
    vlog("try to match uas in first call");
    if (call_matches(s->first_call, key, call_dialog_uas_cmp))
        return 0;
    vlog("try to match uas in second call");
    return call_matches(s->second_call, key, call_dialog_uas_cmp) ? 0 : 1;
}

int ct_session_cmp_call(const void *item, const void *key)
{
    const ct_session *s = as<ct_session>(item);
    // A null key must not match, because an empty slot is null too.
    return key && (s->first_call == key || s->second_call == key) ? 0 : 1;
}

ct_session *phone_search_ct_session_by_transaction(phone *ph, osip_transaction_t *tr)
{
    // A null transaction is turned away here: calls whose INVITE transaction has been forgotten
    // hold null and would all match it.
    return tr ? search_sessions(ph, tr, ct_session_cmp_trans) : nullptr;
}

ct_session *phone_search_ct_session_by_dialog_uac(phone *ph, osip_message_t *msg)
{
    return search_sessions(ph, msg, ct_session_cmp_dialog_uac);
}

ct_session *phone_search_ct_session_by_dialog_uas(phone *ph, osip_message_t *msg)
{
    return search_sessions(ph, msg, ct_session_cmp_dialog_uas);
}

ct_session *phone_search_ct_session_by_call(phone *ph, call *c)
{
    return c ? search_sessions(ph, c, ct_session_cmp_call) : nullptr;
}

void ct_session_first_call_ended(phone *ph, call *c)
{
    ct_session *s = phone_search_ct_session_by_call(ph, c);
    // A call that is only the second one of a session is left alone. The slot is cleared before
    // the event is posted, so the handlers cannot end a call whose hang-up is already under way.
    if (s && s->first_call == c) {
        s->first_call = nullptr;
        ct_session_post(s, ct_ev_first_call_end);
    }
}

void ct_sessions_forget_call(line *l, call *c)
{
    if (!l || !c)
        return;
    // Only pointers are dropped: no event is posted and no state changes. The walk does not stop
    // at the first hit.
    for (ct_session *s = static_cast<ct_session *>(klist_first(&l->ct_sessions)); s;
         s = static_cast<ct_session *>(klist_next(&l->ct_sessions, s))) {
        if (s->first_call == c)
            s->first_call = nullptr;
        if (s->second_call == c)
            s->second_call = nullptr;
    }
}

void ct_sessions_forget_transaction(line *l, osip_transaction_t *tr)
{
    // Stale pointers would let ct_session_cmp_trans match a later transaction that happens to get
    // the same address. The line must not be null.
    for (ct_session *s = static_cast<ct_session *>(klist_first(&l->ct_sessions)); s;
         s = static_cast<ct_session *>(klist_next(&l->ct_sessions, s)))
        for (call *c : {s->first_call, s->second_call}) {
            if (!c)
                continue;
            if (c->invite_trans == tr)
                c->invite_trans = nullptr;
            if (c->reinvite_trans == tr)
                c->reinvite_trans = nullptr;
        }
}
