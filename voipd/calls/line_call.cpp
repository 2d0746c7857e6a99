// Line handlers of a call: ringing, answering, connected, hold from
// either side, taking a held call back, and the end of a call.
#include "calls/line_call.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/line_outgoing.h"
#include "calls/line_text.h"
#include "calls/line_timer.h"
#include "calls/line_transfer.h"
#include "calls/media.h"
#include "calls/transfer_session.h"
#include "links/uitrans.h"

namespace {

line *as_line(void *obj) { return static_cast<line *>(obj); }
phone *ph_of(line *l) { return phone_of(l); }

void text(line *l, const char *t) { line_ui_cmd(l, t); }

void default_text(line *l, const char *t)
{
    if (gi_old_ui == 0)
        line_ui_cmd(l, t);
}

// Gives 0 for no call and for one whose start time was never set, so callers may pass current_call
// unchecked.
long since_start(call *c) { return c && c->start_time ? long(time(nullptr) - c->start_time) : 0; }

// The caller text of "ci(": the number, with the account or number index.
std::string caller_text(line *l)
{
    std::string number = line_get_user_name(l);
    int id = get_line_id(l);
    // With index 2 and number 100 the text is "#2100"; an index of -1 leaves the plain number. The
    // result is cut to 127 characters.
    std::string t = id != -1 ? strf("#%d%s", id, number.c_str()) : number;
    return t.substr(0, 127);
}

void cancel_ring_timers(line *l)
{
    // A ringing line has one of these two timers running, depending on the account's forwarding.
    // Cancelling both saves the callers from finding out which.
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
}

// Texts of a ringing call that ends without an answer.
void unanswered_texts(line *l)
{
    // The texts and the record describe the current call, so this has to run before the call is
    // released. Dialect 1 gets "hu" alone, with no record.
    if (gi_old_ui == 0) {
        text(l, "ss");
        text(l, "idle");
        line_show_pending_call(l);
        line_call_record(l, true, 0, 0);
    } else if (gi_old_ui == 2) {
        line_call_record(l, true, 0, 0);
        line_show_pending_call(l);
    } else {
        text(l, "hu");
    }
}

// Texts of a call that goes before it was talked on (unanswered,
// forwarded, or not taken back): the line rests, a pending call shows.
void call_gone_texts(line *l)
{
    text(l, "ss");
    if (gi_old_ui == 0)
        text(l, "idle");
    // Dialect 1 shows no pending calls, so it gets just the "ss".
    if (gi_old_ui != 1)
        line_show_pending_call(l);
}

void release_current(line *l)
{
    line_release_call(l, l->current_call);
}

// The far end ended the call: texts and the call record.
void ended_texts(line *l, call *c)
{
    c->end_time = time(nullptr);
    // A call that started at 1000 and ends at 1065 lasted 65 seconds. One that never started is
    // recorded with 0 instead of the time since the epoch.
    long duration = c->start_time ? long(c->end_time - c->start_time) : 0;
    if (gi_old_ui == 0) {
        text(l, "bz");
        text(l, "display CALL END");
        line_call_record(l, call_is_incoming(c), long(c->start_time), duration);
    } else if (gi_old_ui == 2) {
        line_call_record(l, call_is_incoming(c), long(c->start_time), duration);
    } else {
        text(l, "REASON CALLEND");
        text(l, "hu");
    }
}

// Texts of a call this phone hangs up.
void hangup_texts(line *l, call *c)
{
    // The end time is set in every dialect, but texts and a record go only to the dialects 0 and
    // 2.
    c->end_time = time(nullptr);
    long duration = c->start_time ? long(c->end_time - c->start_time) : 0;
    if (gi_old_ui == 0) {
        text(l, "idle");
        line_show_pending_call(l);
        line_call_record(l, call_is_incoming(c), long(c->start_time), duration);
    } else if (gi_old_ui == 2) {
        line_call_record(l, call_is_incoming(c), long(c->start_time), duration);
        line_show_pending_call(l);
    }
}


call *take_first_pending(line *l) { return static_cast<call *>(klist_pop(&l->pending_calls)); }

call *take_last_pending(line *l)
{
    // The list is walked to its end to find the last call, which is then removed from it. As
    // line_hold_current appends, this is the call held most recently unless another came to wait
    // after it. An empty list gives none.
    call *last = nullptr;
    for (call *c = static_cast<call *>(klist_first(&l->pending_calls)); c;
         c = static_cast<call *>(klist_next(&l->pending_calls, c)))
        last = c;
    if (last)
        klist_remove_get(&l->pending_calls, last, call_simple_cmp);
    return last;
}

} // namespace

int line_resume_call(line *l, call *c)
{
    // The callers hand over whatever they took off the pending list, so none means that nothing
    // was waiting.
    if (!c)
        return -1;
    // phone_connect and phone_reinvite are handed the line and not the call, so the call has to be
    // current before either of them runs.
    l->current_call = c;
    if (c->status == CALL_WAITING) {
        // A waiting call is answered now and its clock starts here. A held call keeps its old
        // start time, so its duration goes on counting through the hold.
        c->start_time = time(nullptr);
        phone_connect(ph_of(l), l);
    } else if (phone_reinvite(ph_of(l), l, 1) != 0) {
        vlog("reinvite falied");
        // The call was already off the list, so it is put back when the re-INVITE cannot be sent.
        // Otherwise no one would hold it any longer.
        klist_push(&l->pending_calls, c);
        l->current_call = nullptr;
        return -1;
    }
    c->status = CALL_ACTIVE;
    line_connected_texts(l, since_start(c));
    return 0;
}

int on_idle_lne_call_in(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (gi_gateway && c && c->forward_target) {
        text(l, strf("fw%s", c->forward_target).c_str());
        free(c->forward_target);
        // The target is used once. Cleared, it cannot turn a later event of the same call into
        // another forward.
        c->forward_target = nullptr;
    } else {
        std::string who = ui_list_field(caller_text(l)), name = ui_list_field(line_get_display_name(l));
        if (gi_old_ui == 2) {
            snprintf(l->ccp_body, sizeof l->ccp_body, "nunmber: %s\nname: %s\n", who.c_str(), name.c_str());
        } else {
            text(l, strf("ci(%s,%s)", who.c_str(), name.c_str()).c_str());
            if (gi_old_ui == 0)
                text(l, strf("rg%d", l->ring_type).c_str());
        }
    }
    // Old timers are cancelled before one new one is armed, so that a single outcome is pending
    // for the call.
    cancel_ring_timers(l);
    alias *a = l->current_alias;
    // Forward types 3 and 4 with a number set replace the ring time-out by the forward timer. An
    // account without a number falls back to the time-out, after which the call is refused.
    if (a && (a->i_forward_type == 3 || a->i_forward_type == 4) && !agent_empty(a->s_forward_number))
        line_timer_arm(l, line_incoming_call_noanswer_forward, unanswer_fw_exp);
    else
        line_timer_arm(l, line_incoming_call_noresponse_timeout, unanswer_exp);
    return 0;
}

// In these handlers hook_on means that the handset is taken up and hook_off that it is put down:
// this one answers the call, and on_connected_lue_hook_off hangs up.
int on_ringing_lue_hook_on(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (!c)
        return -1;
    // The talk time starts with the answer. The ring timers are stopped before connecting, so that
    // none of them can refuse a call that is being answered.
    c->start_time = time(nullptr);
    cancel_ring_timers(l);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    if (gi_old_ui == 0) {
        text(l, "ss");
        text(l, "CONNECTED");
        text(l, strf("callstate %s,%s,0", ui_list_field(number).c_str(), ui_list_field(name).c_str()).c_str());
        line_show_pending_call(l);
    } else if (gi_old_ui == 2) {
        snprintf(l->ccp_body, sizeof l->ccp_body, "number: %s\nname: %s\nduration: 0\n", number.c_str(),
                 name.c_str());
        line_show_pending_call(l);
    }
    report_used_alias_state(l, "USED", number.c_str());
    if (phone_connect(ph_of(l), l) != 0) {
        // The call cannot be answered: it is refused and the line idles.
        phone_unanswer(ph_of(l), l, 500);
        default_text(l, "idle");
        release_current(l);
        // The state is set by hand because a handler that returns -1 does not make the move its
        // table row gives. The line would otherwise stay in RINGING without a call.
        l->state = LS_IDLE;
        return -1;
    }
    return 0;
}

int on_ringing_lne_call_end(void *obj)
{
    line *l = as_line(obj);
    // Nothing is sent to the far end here. For a CANCEL, nist_cancel_received has already answered
    // the INVITE with 487 before it posts the event.
    unanswered_texts(l);
    release_current(l);
    return 0;
}

static int refuse_ringing(line *l, int status)
{
    // The call is released last, since both the texts and the refusal still need it.
    unanswered_texts(l);
    phone_unanswer(ph_of(l), l, status);
    release_current(l);
    return 0;
}

// Putting the handset down refuses the caller as busy (486), while do-not-disturb says temporarily
// unavailable (480).
int on_ringing_lue_hook_off(void *obj) { return refuse_ringing(as_line(obj), 486); }
int on_ringing_lue_dnd(void *obj) { return refuse_ringing(as_line(obj), 480); }

int on_ringing_noresponse_timeout(void *obj)
{
    line *l = as_line(obj);
    call_gone_texts(l);
    // In mode 5 a ringing response goes out just before the 408. The order matters, as no
    // provisional response may follow a final one.
    if (gi_omode == 5)
        phone_unanswer(ph_of(l), l, 180);
    phone_unanswer(ph_of(l), l, 408);
    line_call_record(l, true, 0, 0);
    release_current(l);
    return 0;
}

int on_ringing_noanswer_forward(void *obj)
{
    line *l = as_line(obj);
    call_gone_texts(l);
    call *c = l->current_call;
    // Forwarding needs the original INVITE and the account it came in on. Both are checked because
    // the line may hold a call without them.
    if (c && c->invite_trans && c->invite_trans->orig_request && l->current_alias)
        forward_process(c->invite_trans, l->current_alias, c->invite_trans->orig_request);
    line_call_record(l, true, 0, 0);
    release_current(l);
    return 0;
}

int on_idle_lne_retrieve(void *obj)
{
    line *l = as_line(obj);
    std::string number = line_get_user_name(l);
    if (gi_old_ui == 0) {
        // The call is brought back to a line whose handset is down, so the user is asked to pick
        // up. The ring time-out bounds the wait.
        text(l, strf("SCRI PICK UP TO RECONNECT %s", number.c_str()).c_str());
        text(l, "lchold");
    } else if (gi_old_ui == 2) {
        snprintf(l->ccp_body, sizeof l->ccp_body, "number: %s\nname: %s\n", number.c_str(),
                 line_get_display_name(l).c_str());
    }
    line_timer_arm(l, line_incoming_call_noresponse_timeout, unanswer_exp);
    return 0;
}

int on_retrieving_lue_hook_on(void *obj)
{
    line *l = as_line(obj);
    // Picking up ends the wait. No SIP message is sent by this handler; it stops the timers, shows
    // the call as connected and arms the indication tone.
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    default_text(l, "dial");
    line_connected_texts(l, since_start(l->current_call));
    line_timer_arm(l, lne_indication_tone_timer, LINE_INDICATION_TONE_MS);
    return 0;
}

int on_retrieving_noresponse_timeout(void *obj)
{
    line *l = as_line(obj);
    call_gone_texts(l);
    // This call was set up before, so it is ended with a BYE and not with a refusal such as the
    // 408 of a ringing one.
    phone_bye(ph_of(l), l);
    release_current(l);
    return 0;
}

int on_connected_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (!c)
        return -1;
    // In ct_mode 1 with a call still pending, hanging up hands the calls over and does not end
    // this one. That path takes care of everything, so none of the steps below may run.
    if (l->ct_mode == 1 && klist_first(&l->pending_calls))
        return line_replaces_handover(l);
    hangup_texts(l, c);
    phone_bye(ph_of(l), l);
    // The transfer session is told while the call still exists, since it is given the call itself;
    // only then is the call released.
    ct_session_first_call_ended(ph_of(l), c);
    release_current(l);
    return 0;
}

int on_connected_lne_call_end(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (!c)
        return -1;
    ended_texts(l, c);
    // With gi_auto_idle at 0 no timer is armed, and the line does not leave the ended call on its
    // own.
    if (gi_auto_idle)
        line_timer_arm(l, line_call_end_timeout_timer, gi_auto_idle);
    release_current(l);
    return 0;
}

int on_connected_retrieve_fail(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (!c)
        return -1;
    // The call could not be taken back, so this side gives it up: media closed, texts as for a
    // remote end, then a BYE, because the far end has not ended the call itself.
    call_close_media(c);
    ended_texts(l, c);
    phone_bye(ph_of(l), l);
    release_current(l);
    return 0;
}

int on_connected_lne_held(void *obj)
{
    line *l = as_line(obj);
    // Media stops while the far end holds. on_held_lne_retrieve turns it on again.
    phone_disable_media(ph_of(l), l->current_call);
    if (gi_old_ui == 0 && gi_lc_music_on_hold)
        text(l, "music");
    text(l, "held");
    return 0;
}

int on_connected_lne_refresh(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    // This repeats the display of the running call, for example after a waiting call was dropped.
    // since_start gives the time talked so far, so the shown duration does not start over.
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    if (gi_old_ui == 0)
        text(l, strf("callstate %s,%s,%ld", ui_list_field(number).c_str(), ui_list_field(name).c_str(),
                     since_start(c))
                    .c_str());
    else if (gi_old_ui == 2)
        snprintf(l->ccp_body, sizeof l->ccp_body, "number: %s\nname: %s\nduration: %ld", number.c_str(),
                 name.c_str(), since_start(c));
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

int on_connected_lne_gen_indication_tone(void *obj)
{
    text(as_line(obj), "tonef5");
    return 0;
}

call *line_hold_current(line *l)
{
    call *c = l->current_call;
    // The hold is asked for first. If the re-INVITE (0 holds, 1 takes back) cannot be sent, the
    // call remains current and its status is unchanged.
    if (!c || phone_reinvite(ph_of(l), l, 0) != 0) {
        vlog("reinvite failed!");
        return nullptr;
    }
    c->status = CALL_HELD;
    // Appended at the end, where take_last_pending looks for it.
    klist_push_back(&l->pending_calls, c);
    l->current_call = nullptr;
    return c;
}

int on_connected_lue_hold(void *obj)
{
    line *l = as_line(obj);
    // Returning -1 leaves the line in its present state, as the call was not held.
    if (!line_hold_current(l))
        return -1;
    if (gi_old_ui == 0) {
        text(l, "LED:ON");
        text(l, "display HOLDING");
        text(l, "ss");
    } else if (gi_old_ui == 2) {
        snprintf(l->ccp_body, sizeof l->ccp_body, "number: %s", l->dial_number ? l->dial_number : "");
    }
    return 0;
}

int on_call_end_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    // The user was faster than the timers, so they are stopped before the line rests; a late one
    // would otherwise act on the next call.
    line_timer_cancel(l, line_call_end_timeout_timer);
    cancel_ring_timers(l);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    return on_call_end_lne_local_timeout(obj);
}

int on_call_end_lne_local_timeout(void *obj)
{
    line *l = as_line(obj);
    default_text(l, "idle");
    if (gi_old_ui != 1)
        line_show_pending_call(l);
    return 0;
}

int on_holding_lue_hold(void *obj)
{
    line *l = as_line(obj);
    // Dialect 1 is turned away before a call is taken off the list, so no call can get lost.
    if (gi_old_ui == 1)
        return -1;
    // Pressing hold again takes back the last call on the list. From DIAL, on_dial_lue_hold takes
    // the first one instead, or the one the user chose.
    return line_resume_call(l, take_last_pending(l));
}

int on_dial_lue_hold(void *obj)
{
    line *l = as_line(obj);
    if (gi_old_ui == 1)
        return -1;
    // With pending-lbc the number the user picked names the call.
    if (contact *chosen = gi_pending_lbc && l->pending_index ? get_contact_by_id(l) : nullptr) {
        // The choice serves once. It is cleared so that the next press goes back to the order of
        // the list.
        l->pending_index = 0;
        // The call is looked up by the chosen contact. If none matches, line_resume_call gets none
        // and returns -1.
        return line_resume_call(l, static_cast<call *>(klist_remove_get(&l->pending_calls, chosen, pending_call_contact_cmp)));
    }
    return line_resume_call(l, take_first_pending(l));
}

int on_idle_lue_retrieve(void *obj)
{
    text(as_line(obj), "dial");
    return on_dial_lue_hold(obj);
}

int on_holding_lne_refresh(void *obj)
{
    line *l = as_line(obj);
    call *c = static_cast<call *>(klist_first(&l->pending_calls));
    // Only a held call that its far end ended leaves HOLDING here; a call
    // that came to wait changes nothing.
    if (!c || !c->ended)
        return -1;
    klist_remove_get(&l->pending_calls, c, call_simple_cmp);
    // nist_bye_received left the call on the list with its ended mark. It becomes current for a
    // moment because the release at the end works on the line's current call.
    l->current_call = c;
    ended_texts(l, c);
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
    release_current(l);
    return 0;
}

int on_holding_lne_retrieve(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    text(l, "ss");
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    if (gi_old_ui == 0)
        text(l, strf("callstate %s,%s,%ld", ui_list_field(number).c_str(), ui_list_field(name).c_str(),
                     since_start(c))
                    .c_str());
    report_used_alias_state(l, "USED", number.c_str());
    // Media comes back once the display is up to date; hold had turned it off.
    phone_enable_media(ph_of(l), c);
    return 0;
}

int on_dial_lne_retrieve(void *obj)
{
    line *l = as_line(obj);
    line_connected_texts(l, since_start(l->current_call));
    line_timer_arm(l, lne_indication_tone_timer, LINE_INDICATION_TONE_MS);
    return 0;
}

// Hanging up a held call is hanging up a connected one; a transfer that
// holds the call learns that its first call ended.
int on_held_lue_hook_off(void *obj) { return on_connected_lue_hook_off(obj); }

int on_held_lne_retrieve(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (gi_old_ui == 0)
        text(l, "ss");
    else if (gi_old_ui == 2)
        snprintf(l->ccp_body, sizeof l->ccp_body, "number: %s\nname: %s\nduration: %lu\n",
                 line_get_user_name(l).c_str(), line_get_display_name(l).c_str(),
                 static_cast<unsigned long>(since_start(c)));
    // Undoes the phone_disable_media of on_connected_lne_held before the UI is told that the call
    // is back.
    phone_enable_media(ph_of(l), c);
    text(l, "retrieved");
    line_show_pending_call(l);
    return 0;
}

int on_held_lne_call_end(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (!c)
        return -1;
    ended_texts(l, c);
    // The time is fixed here, whereas on_connected_lne_call_end uses gi_auto_idle and may arm no
    // timer.
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
    release_current(l);
    return 0;
}

int on_held_lne_refresh(void *obj)
{
    line_show_pending_call(as_line(obj));
    return 0;
}

int on_retrieving_lne_call_end(void *obj) { return on_ringing_lne_call_end(obj); }
int on_retrieving_lue_hook_off(void *obj) { return on_ringing_lue_hook_off(obj); }
int on_holding_lne_held(void *obj) { return on_connected_lne_held(obj); }
int on_holding_lne_call_end(void *obj) { return on_connected_lne_call_end(obj); }

// ---- hook flash, the fax tone, and what HOLDING, HELD and CALL-END take ----

int on_dial_lue_hook_flash(void *obj) { return on_dial_lue_hold(obj); }

int on_dial_lne_call_in(void *obj)
{
    line *l = as_line(obj);
    if (gi_old_ui == 0) {
        std::string who = ui_list_field(caller_text(l)), name = ui_list_field(line_get_display_name(l));
        text(l, "idle");
        text(l, strf("ci(%s,%s)", who.c_str(), name.c_str()).c_str());
        text(l, strf("rg%d", l->ring_type).c_str());
    }
    // With the handset already up there is no forward timer, whatever the account says; the call
    // rings until the time-out.
    line_timer_arm(l, line_incoming_call_noresponse_timeout, unanswer_exp);
    return 0;
}

int on_connected_lue_hook_flash(void *obj)
{
    line *l = as_line(obj);
    // The current call is held before anything is picked, because the line can have one current
    // call at a time. If the hold fails, nothing has changed.
    call *c = line_hold_current(l);
    if (!c)
        return -1;
    if (gi_pending_lbc && l->pending_index) {
        contact *chosen = get_contact_by_id(l);
        if (!chosen) {
            // Nothing to pick: the call just held comes back.
            klist_remove_get(&l->pending_calls, c, call_simple_cmp);
            // The call has to be current again before the re-INVITE that takes it back, which is
            // sent for the line. The -1 then keeps the line in its connected state.
            l->current_call = c;
            c->status = CALL_ACTIVE;
            if (phone_reinvite(ph_of(l), l, 1) != 0)
                vlog("reinvite failed!");
            return -1;
        }
        // Is there another call to switch to? A different contact needs one call, while the
        // contact of the call just held needs two, as one of them is that call. If the held call
        // is its contact's only one, the flash goes on as a plain hold.
        if ((chosen->i_call == 1 && chosen != c->contact) || chosen->i_call > 1) {
            line_timer_arm(l, line_hook_flash_timer, 0);
            return 0;
        }
    }
    // The count includes the call just held, so one that was already waiting makes it 2.
    if (l->pending_calls.count >= 2) {
        // Two calls now wait: DIAL takes the first back at once.
        line_timer_arm(l, line_hook_flash_timer, 0);
        return 0;
    }
    if (gi_old_ui == 0) {
        text(l, "LED:ON");
        text(l, "dial");
        text(l, "dl");
    } else if (gi_old_ui == 2) {
        snprintf(l->ccp_body, sizeof l->ccp_body, "reason: hold\n");
    }
    if (gi_mul_svr || gi_mul_num)
        line_show_pending_call(l);
    return 0;
}

int on_connected_lue_t38(void *obj)
{
    line *l = as_line(obj);
    // Without T.38 on the line the fax tone is accepted and ignored, and no re-INVITE is sent.
    if (!l->t38)
        return 0;
    if (phone_reinvite(ph_of(l), l, 3) != 0) {
        vlog("reinvite failed!");
        return -1;
    }
    return 0;
}

int on_holding_lue_hook_off(void *obj) { return on_dial_lue_hook_off(obj); }

int on_holding_lue_hook_flash(void *obj)
{
    line *l = as_line(obj);
    // The held call is left as it is; the user just gets a dial tone to start another one. Dialect
    // 1 does not have this and stays where it is.
    if (gi_old_ui == 1)
        return -1;
    if (gi_old_ui == 0) {
        text(l, "dial");
        text(l, "dl");
    } else {
        snprintf(l->ccp_body, sizeof l->ccp_body, "reason: hold\n");
    }
    return 0;
}

// Digits typed while a call is held start a new number only if gi_dial_on_hold allows it;
// otherwise the event is turned down.
int on_holding_lue_input(void *obj) { return gi_dial_on_hold ? on_dial_lue_input(obj) : -1; }

int on_held_lue_hook_flash(void *obj)
{
    line_timer_hook_off_on(as_line(obj));
    return 0;
}

// The call was already released on the way into CALL-END, so a disconnect finds nothing left to do
// and counts as handled.
int on_call_end_lne_disconnect(void *) { return 0; }

// A call taken back after another ended: the call-end timer must not
// reach it.
int on_call_end_lue_retrieve(void *obj)
{
    if (on_dial_lue_hold(obj) != 0)
        return -1;
    // Cancelled only after the call is back. If taking it back fails, the timer keeps running and
    // still brings the line to rest.
    line_timer_cancel(as_line(obj), line_call_end_timeout_timer);
    return 0;
}

int on_call_end_lue_hook_flash(void *obj)
{
    if (on_call_end_lue_retrieve(obj) == 0)
        return 0;
    // With no call to take back, the flash is handed to the hook timer, and -1 leaves the line in
    // CALL-END until that acts.
    line_timer_hook_off_on(as_line(obj));
    return -1;
}

int on_call_end_lne_retrieve(void *obj) { return on_dial_lne_retrieve(obj); }
