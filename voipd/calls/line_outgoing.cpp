// Line handlers from the idle line to the end of an outgoing call attempt.
// A result of 0 lets the table's next state take effect, -1 keeps the
// state.
#include "calls/line_outgoing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "agent/agent.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_sip.h"
#include "calls/media.h"
#include "calls/call_request.h"
#include "calls/line.h"
#include "calls/line_text.h"
#include "calls/line_timer.h"
#include "calls/line_transfer.h"
#include "links/uitrans.h"

namespace {

line *as_line(void *obj) { return static_cast<line *>(obj); }

// The front end speaks one of three dialects, chosen by gi_old_ui: 0, 1 or 2. With a value outside
// these, none of the tests holds, so the if/else chains below send nothing.
bool dialect_default() { return gi_old_ui == 0; }
bool dialect_old() { return gi_old_ui == 1; }
bool dialect_ccp() { return gi_old_ui == 2; }

// The body is a fixed buffer in the line: a longer text is cut to its size less one, and each call
// overwrites the one before.
void ccp_body(line *l, const std::string &text)
{
    snprintf(l->ccp_body, sizeof l->ccp_body, "%s", text.c_str());
}

// The slot owns its string. The old one is freed before `text` is read, so `text` must not point
// into it; a null `text` leaves the slot null.
void copy_text(char **slot, const char *text)
{
    free(*slot);
    *slot = text ? strdup(text) : nullptr;
}

// The attempt ends at the user's hang-up: the record, and the INVITE
// cancelled.
void abandon_attempt(line *l, bool ccp_pending_after)
{
    // The old dialect has no branch here, so it gets neither texts nor a call record from this
    // function; the cancel and the handover below still run for it.
    if (dialect_default()) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_call_record(l, false, 0, 0);
    } else if (dialect_ccp()) {
        // The flag only moves the pending call within the CCP branch: false shows it before the
        // record is written, true after. Hang-up while dialling passes false, hang-up while
        // ringing or in progress passes true.
        if (!ccp_pending_after)
            line_show_pending_call(l);
        line_call_record(l, false, 0, 0);
        if (ccp_pending_after)
            line_show_pending_call(l);
    }
    if (l->current_call)
        phone_cancel(phone_of(l), l->current_call);
    // Runs after the cancel of the current call, so the dialled attempt is given up before the
    // pending call is handed to dial_number.
    if (l->ct_mode == 1)
        line_refer_handover(l, true);  // a blind transfer to the dialled target
    // Cleared whatever its value was, so a later hang-up on this line does not start the handover
    // a second time.
    l->ct_mode = 0;
}

// The attempt ended without an answer in time.
void attempt_timed_out(line *l, bool busy_tone_first)
{
    if (l->current_call)
        l->current_call->early_media = 0;
    // The busy tone goes before or after the text: an attempt in progress passes true and gets
    // "bz" first, while dialling and ringing pass false and get the text first.
    if (dialect_default()) {
        if (busy_tone_first)
            line_ui_cmd(l, "bz");
        line_ui_cmd(l, "display CALL END");
        if (!busy_tone_first)
            line_ui_cmd(l, "bz");
        line_call_record(l, false, 0, 0);
    } else if (dialect_ccp()) {
        ccp_body(l, "reason: TIME OUT\n");
        line_call_record(l, false, 0, 0);
    } else if (dialect_old()) {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    }
    if (l->current_call)
        phone_cancel(phone_of(l), l->current_call);
    // The line does not go idle at once: the busy indication stands for LINE_CALL_END_MS, unless
    // the user hangs up first and on_remote_busy_lue_hook_off cancels this timer.
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
}

// The far end refused the attempt. The refused call is still current.
void attempt_refused(line *l, bool display_first, const char *ccp_form)
{
    // The attempt is already over, so the timer that limits its length must not fire while the
    // refusal is being shown.
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (l->current_call)
        l->current_call->early_media = 0;
    const char *reason = busy_display(l);
    if (dialect_default()) {
        if (!display_first)
            line_ui_cmd(l, "bz");
        line_ui_cmd(l, strf("display %s", reason).c_str());
        if (display_first)
            line_ui_cmd(l, "bz");
        // Only the default dialect makes the record depend on a user name; the CCP branch writes
        // it regardless.
        if (!line_get_user_name(l).empty())
            line_call_record(l, false, 0, 0);
    } else if (dialect_ccp()) {
        // ccp_form is used as a format string and must hold exactly one %s, which takes the
        // reason.
        ccp_body(l, strf(ccp_form, reason));
        line_call_record(l, false, 0, 0);
    } else if (dialect_old()) {
        line_ui_cmd(l, "REASON LINEBUSY");
        line_ui_cmd(l, "hu");
    }
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
}

// A limit of 0 means no limit: nothing is armed, and a timer that is already running is left
// alone.
void rearm_caller_drop(line *l)
{
    if (gi_caller_drop_call_exp != 0)
        line_timer_arm(l, lne_caller_drop_call_timer, gi_caller_drop_call_exp);
}

// Gives -1 when there is no current call, which the callers log just like a failed send.
int ack(line *l)
{
    return l->current_call ? phone_ack(phone_of(l), l->current_call, nullptr) : -1;
}

// The channel from the answer: voice, or fax when a T.38 line was
// answered with T.38.
int init_media(line *l)
{
    call *c = l->current_call;
    if (!c)
        return -1;
    // Both flags are needed for fax: a T.38 line whose call has no T.38 pending is set up as
    // voice, and so is T.38 pending on a line without t38.
    if (!l->t38 || !c->t38_pending)
        return phone_init_media(phone_of(l), c, 0, 0);
    if (phone_set_t38_channel_info(phone_of(l), c, 1) != 0)
        return -1;
    return phone_enable_media(phone_of(l), c);
}

// The channel opened for early media is set again from the answer.
int reset_media(line *l)
{
    call *c = l->current_call;
    phone *ph = phone_of(l);
    if (!c)
        return -1;
    // The channel is already open, so it is stopped, given the new parameters and started again.
    // The start is tried even when the parameters failed, and only the result of setting them is
    // returned.
    phone_disable_media(ph, c);
    int rc = l->t38 && c->t38_pending ? phone_set_t38_channel_info(ph, c, 1) : phone_set_channel_info(ph, c);
    phone_enable_media(ph, c);
    return rc;
}

// Shared end of the three answer handlers. The start time is set before the connected texts go
// out, and it is taken at the answer, so ringing time does not count.
void connected(line *l)
{
    if (l->current_call)
        l->current_call->start_time = time(nullptr);
    line_connected_texts(l, 0);
    if (dialect_default())
        line_ui_cmd(l, "CONNECTED");
}

} // namespace

// ---- idle ----

int on_idle_lue_hook_on(void *obj)
{
    line *l = as_line(obj);
    if (dialect_default()) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (dialect_old()) {
        line_ui_cmd(l, "dl");
    }
    return 0;
}

int on_idle_lne_refresh(void *obj)
{
    line_show_pending_call(as_line(obj));
    return 0;
}

int on_idle_error_lue_hook_on(void *obj)
{
    line *l = as_line(obj);
    // In peer-to-peer or gateway mode the error state does not stop the user from dialling, so
    // lifting gives the normal dial tone; otherwise the user gets the busy tone or a not-logged-in
    // reason.
    if (gi_p2p || gi_gateway)
        return on_idle_lue_hook_on(l);
    if (dialect_default()) {
        line_ui_cmd(l, "idle");
        line_ui_cmd(l, "bz");
    } else if (dialect_ccp()) {
        ccp_body(l, "reason: NOT LOGIN\n");
    } else if (dialect_old()) {
        line_ui_cmd(l, "hu");
    }
    return 0;
}

// ---- dialling ----

int on_dial_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
    } else if (dialect_ccp()) {
        line_show_pending_call(l);
    }
    // Freed and set to null together, so that the value does not carry over to the next call and a
    // second hang-up frees nothing twice.
    free(l->rpid);
    l->rpid = nullptr;
    return 0;
}

int on_dial_error_lue_hook_off(void *obj) { return on_dial_lue_hook_off(obj); }

// A negative result of phone_invite becomes -1, so the line keeps its state. Of those results -2
// has its own text, "NOT REGISTERED"; the others show "LINE ERROR". Only the default dialect is
// told of a failure here.
int line_call_dial_number(line *l)
{
    int rc = phone_invite(phone_of(l), l, l->dial_number);
    if (rc < 0) {
        if (dialect_default()) {
            line_ui_cmd(l, "ss");
            line_ui_cmd(l, rc == -2 ? "display NOT REGISTERED" : "display LINE ERROR");
            line_ui_cmd(l, "bz");
        }
        return -1;
    }
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        // The command is cut to 127 characters. "display CONNECTING " takes 19 of them, so a
        // number of up to 108 characters is shown whole; the number dialled is not affected.
        std::string shown = strf("display CONNECTING %s", l->dial_number);
        if (shown.size() > 127)
            shown.resize(127);
        line_ui_cmd(l, shown.c_str());
        // With the virtual ringback tone the waiting tone starts at once, without waiting for the
        // far end to ring.
        if (gi_virtual_rb_tone)
            line_ui_cmd(l, "wt");
    } else if (dialect_ccp()) {
        ccp_body(l, strf("number: %s\n", l->dial_number));
    }
    return 0;
}

int on_dial_lue_input(void *obj)
{
    line *l = as_line(obj);
    // A pound sign is kept as part of the number when it is set to be a digit, or when either
    // gi_mul_svr or gi_mul_num is on.
    bool keep_pound = gi_pound_key_as_digit || gi_mul_svr || gi_mul_num;
    std::string number = dial_text_cut(l->input, keep_pound);
    copy_text(&l->dial_number, number.c_str());
    redirect_start(l, nullptr);
    // The result is passed on as it is, so a failed INVITE keeps the line in its dialling state.
    return line_call_dial_number(l);
}

int on_dial_lne_disconnect(void *obj)
{
    line *l = as_line(obj);
    if (dialect_default()) {
        line_ui_cmd(l, "RSIP");
        line_ui_cmd(l, "idle");
        line_ui_cmd(l, "bz");
    } else if (dialect_ccp()) {
        ccp_body(l, "reason: NOT LOGIN\n");
    } else if (dialect_old()) {
        line_ui_cmd(l, "FAIL");
    }
    return 0;
}

int on_dial_lne_refresh(void *obj) { return on_idle_lne_refresh(obj); }

int on_dial_error_lne_connect(void *obj)
{
    line *l = as_line(obj);
    if (dialect_default()) {
        line_ui_cmd(l, "SVRD");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (dialect_old()) {
        line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

// ---- outgoing call ----

int on_dialing_lue_hook_off(void *obj)
{
    abandon_attempt(as_line(obj), false);
    return 0;
}

int on_dialing_lne_timeout(void *obj)
{
    attempt_timed_out(as_line(obj), false);
    return 0;
}

int on_dialing_lne_remote_busy(void *obj)
{
    attempt_refused(as_line(obj), true, "%s\n");
    return 0;
}

int on_dialing_lne_remote_ringing(void *obj)
{
    line *l = as_line(obj);
    if (!dialect_ccp())
        line_ui_cmd(l, "wt");
    rearm_caller_drop(l);
    return 0;
}

int on_dialing_lne_remote_in_prog(void *obj)
{
    line *l = as_line(obj);
    // With the virtual ringback tone the early media of the far end is not opened and the flag is
    // not set, so the local tone goes on.
    if (!gi_virtual_rb_tone && l->current_call) {
        l->current_call->early_media = 1;
        line_ui_cmd(l, "ss");
        // A failure is only logged: the state still changes and early_media stays 1, so a later
        // answer goes through reset_media.
        if (phone_init_media(phone_of(l), l->current_call, 0, 0) != 0)
            vlog("early media not opened");
    }
    rearm_caller_drop(l);
    return 0;
}

int on_remote_ringing_lne_remote_in_prog(void *obj) { return on_dialing_lne_remote_in_prog(obj); }

int on_dialing_lne_remote_answer(void *obj)
{
    line *l = as_line(obj);
    // A call answered on hold had its 2xx acknowledged then; the far end
    // resuming it by re-INVITE gets no second ACK.
    bool acknowledged = l->state == LS_HELD_ON_DIALING || l->state == LS_HELD_ON_REMOTE_RINGING;
    if (!acknowledged && ack(l) != 0)
        vlog("ack not sent");
    if (init_media(l) != 0)
        vlog("media not set up");
    connected(l);
    return 0;
}

// No channel is set up and no connected text is sent; both wait until the far end resumes the
// call, which on_dialing_lne_remote_answer handles.
int on_dialing_lne_held(void *obj)
{
    if (ack(as_line(obj)) != 0)
        vlog("ack not sent");
    return 0;
}

int on_remote_ringing_lue_held(void *obj) { return on_dialing_lne_held(obj); }

int on_remote_ringing_lne_remote_answer(void *obj)
{
    line *l = as_line(obj);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (ack(l) != 0)
        vlog("ack not sent");
    call *c = l->current_call;
    // The flag must be read before it is cleared below. For example, a 183 that opened early media
    // set it to 1, so the open channel is set again; after plain ringing it is 0 and the channel
    // is set up from the start.
    int rc = c && c->early_media ? reset_media(l) : init_media(l);
    if (rc != 0)
        vlog("media not set up");
    if (c)
        c->early_media = 0;
    connected(l);
    return 0;
}

int on_remote_in_prog_lne_remote_answer(void *obj)
{
    line *l = as_line(obj);
    // Can be cleared first, because this handler uses reset_media whatever the flag says, unlike
    // the one for the ringing state.
    if (l->current_call)
        l->current_call->early_media = 0;
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (ack(l) != 0)
        vlog("ack not sent");
    if (reset_media(l) != 0)
        vlog("media not set up");
    connected(l);
    return 0;
}

int on_dialing_lue_hook_flash(void *obj)
{
    line_timer_hook_off_on(as_line(obj));
    return 0;
}

int on_remote_ringing_lue_hook_flash(void *obj) { return on_dialing_lue_hook_flash(obj); }
int on_remote_in_prog_lue_hook_flash(void *obj) { return on_dialing_lue_hook_flash(obj); }
int on_remote_busy_lue_hook_flash(void *obj) { return on_dialing_lue_hook_flash(obj); }

int on_remote_ringing_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    if (l->current_call)
        l->current_call->early_media = 0;
    // Stopped before the attempt is given up, so that it cannot fire later on a line that has
    // moved on.
    line_timer_cancel(l, lne_caller_drop_call_timer);
    abandon_attempt(l, true);
    return 0;
}

int on_remote_in_prog_lue_hook_off(void *obj) { return on_remote_ringing_lue_hook_off(obj); }

int on_remote_ringing_lne_timeout(void *obj)
{
    attempt_timed_out(as_line(obj), false);
    return 0;
}

int on_remote_in_prog_lne_timeout(void *obj)
{
    attempt_timed_out(as_line(obj), true);
    return 0;
}

int on_remote_ringing_lne_remote_busy(void *obj)
{
    attempt_refused(as_line(obj), false, "reason: %s");
    return 0;
}

int on_remote_in_prog_lne_remote_busy(void *obj)
{
    attempt_refused(as_line(obj), false, "reason: %s\n");
    return 0;
}

int on_connected_lue_input(void *obj)
{
    line *l = as_line(obj);
    // phone_dtmf is given only the line, so the keys must be stored in it before the call. The
    // next input replaces them.
    copy_text(&l->dtmf_keys, l->input);
    phone_dtmf(phone_of(l), l);
    return 0;
}

// ---- refused attempt ----

int on_remote_busy_lne_local_timeout(void *obj)
{
    line *l = as_line(obj);
    // The old dialect gets nothing here: neither the idle command nor the pending call.
    if (dialect_default())
        line_ui_cmd(l, "idle");
    if (dialect_default() || dialect_ccp())
        line_show_pending_call(l);
    return 0;
}

int on_remote_busy_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    // The user hung up before the end timer ran out. The timers are cancelled first, as the end
    // timer would otherwise fire on a line that is already idle or in a new call.
    for (ktimer_cb cb : {line_call_end_timeout_timer, line_incoming_call_noresponse_timeout,
                         line_incoming_call_noanswer_forward, lne_caller_drop_call_timer})
        line_timer_cancel(l, cb);
    return on_remote_busy_lne_local_timeout(l);
}

int on_remote_busy_lne_disconnect(void *) { return 0; }
