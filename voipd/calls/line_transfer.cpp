// Line handlers of call transfer, the local conference and the states
// after a call. A result of 0 lets the table's next state take effect, -1
// keeps the state.
#include "calls/line_transfer.h"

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
#include "calls/line_call.h"
#include "calls/line_outgoing.h"
#include "calls/line_text.h"
#include "calls/line_timer.h"
#include "calls/media.h"
#include "calls/transfer_request.h"
#include "calls/transfer_session.h"
#include "links/uitrans.h"

namespace {

line *as_line(void *obj) { return static_cast<line *>(obj); }

bool dialect_default() { return gi_old_ui == 0; }
bool dialect_ccp() { return gi_old_ui == 2; }

void default_text(line *l, const char *text)
{
    if (dialect_default())
        line_ui_cmd(l, text);
}

void ccp_body(line *l, const std::string &text)
{
    // snprintf cuts a long text to the buffer. The "%s" keeps percent signs in the text from being
    // read as formats.
    if (dialect_ccp())
        snprintf(l->ccp_body, sizeof l->ccp_body, "%s", text.c_str());
}

void copy_text(char **slot, const std::string &text)
{
    // The text is a string with storage of its own, so freeing the slot first is harmless even
    // when the text was derived from the old value.
    free(*slot);
    *slot = strdup(text.c_str());
}

// A call that has not started, with start_time 0, gives 0 rather than the seconds since 1970.
long since_start(const call *c) { return c && c->start_time ? long(time(nullptr) - c->start_time) : 0; }

bool keep_pound() { return gi_pound_key_as_digit || gi_mul_svr || gi_mul_num; }

call *first_pending(line *l) { return static_cast<call *>(klist_first(&l->pending_calls)); }
call *take_first_pending(line *l) { return static_cast<call *>(klist_pop(&l->pending_calls)); }

void add_refer_session(line *l, call *referred, call *consultation)
{
    ct_session *s = ct_session_create(l);
    if (!s) {
        // The REFER is out; its outcome is not followed.
        vlog("no transfer session recorded");
        return;
    }
    // Records who was referred to whom. A null consultation marks a blind transfer; the session
    // keeps plain pointers to the calls.
    s->kind = CT_KIND_REFER;
    s->first_call = referred;
    s->second_call = consultation;
    s->state = ct_waiting_refer_response;
    klist_push_back(&l->ct_sessions, s);
}

// The remote URI of the call's dialog, where an attended transfer sends
// the referred party.
std::string remote_target(const call *c)
{
    if (!c || !c->dialog || !c->dialog->remote_uri || !c->dialog->remote_uri->url)
        return "";
    char *text = nullptr;
    if (osip_uri_to_str(c->dialog->remote_uri->url, &text) != 0 || !text)
        return "";
    std::string out = text;
    // The library allocated the text, so it is copied first and then released with osip_free.
    osip_free(text);
    return out;
}

// Back to the held call from the consultation attempt (cancelled first
// when `cancel`).
int back_to_held_call(line *l, bool cancel)
{
    if (l->ct_mode != 1) {
        vlog("not in a transfer");
        return -1;
    }
    // Checked before anything is cancelled, so a refusal leaves the attempt running.
    if (!first_pending(l)) {
        vlog("Cann't find pending call");
        return -1;
    }
    if (cancel && l->current_call)
        phone_cancel(phone_of(l), l->current_call);
    // A call-end timer left running would post lne_local_timeout into the resumed call.
    line_timer_cancel(l, line_call_end_timeout_timer);
    l->ct_mode = 0;
    return line_resume_call(l, take_first_pending(l));
}

} // namespace

// ---- hand-overs ----

void line_refer_handover(line *l, bool show_pending)
{
    call *c = take_first_pending(l);
    if (!c)
        return;
    // Blind transfer: the target is the dialled number and no Replaces value is given.
    if (phone_refer(phone_of(l), c, l->dial_number ? l->dial_number : "", nullptr, nullptr) != 0) {
        vlog("refer error!");
        // The call was already taken off the list; putting it back keeps it available when the
        // REFER cannot be sent.
        klist_push(&l->pending_calls, c);
        return;
    }
    add_refer_session(l, c, nullptr);
    if (show_pending)
        line_show_pending_call(l);
}

int line_replaces_handover(line *l)
{
    call *consultation = l->current_call;
    call *held = take_first_pending(l);
    if (!held || !consultation)
        return -1;
    std::string target = remote_target(consultation);
    // Without a usable remote URI the dialled number serves as the target.
    if (target.empty() && l->dial_number)
        target = l->dial_number;
    // Names the consultation dialog, so that the held party's new call takes its place at the
    // target.
    std::string replaces = call_replaces_value(consultation);
    if (phone_refer(phone_of(l), held, target.c_str(), replaces.c_str(), nullptr) != 0) {
        vlog("refer error!");
        klist_push(&l->pending_calls, held);
        default_text(l, "display LINE ERROR");
        return -1;
    }
    default_text(l, "idle");
    add_refer_session(l, held, consultation);
    // The line lets go of the consultation without releasing it; the session still points to it.
    l->current_call = nullptr;
    l->ct_mode = 0;
    line_show_pending_call(l);
    return 0;
}

// ---- arming a transfer ----

int on_connected_lue_transfer(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (gi_old_ui == 1 || !c)
        return -1;
    // The status test matters: a waiting call may also head the list, and it must not be taken for
    // the party to transfer.
    call *held = first_pending(l);
    if (held && held->status == CALL_HELD) {
        // The current call is the consultation of a call already on hold:
        // the transfer is armed, and hanging up hands the held party over
        // to this one with Replaces.
        vlog("attended transfer armed");
        l->ct_mode = 1;
        return -1;
    }
    // Done before any field changes, so a failure leaves the call active and the line as it was.
    if (phone_reinvite(phone_of(l), l, 0) != 0) {
        vlog("reinvite failed!");
        return -1;
    }
    c->status = CALL_HELD;
    l->ct_mode = 1;
    klist_push(&l->pending_calls, c);
    l->current_call = nullptr;
    if (dialect_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    }
    ccp_body(l, "reason: transfer\n");
    return 0;
}

int on_dial_lue_transfer(void *obj)
{
    line *l = as_line(obj);
    if (!first_pending(l))
        return -1;
    l->ct_mode = 1;
    return 0;
}

// ---- the target ----

int on_ct_dial_lue_input(void *obj)
{
    line *l = as_line(obj);
    std::string input = dial_text_cut(l->input, true);
    vlog("copy input %s to contact", input.c_str());
    copy_text(&l->blind_target, input);
    // The two copies may differ: the blind target is cut with a fixed flag, the number to dial by
    // the settings that keep_pound reads.
    copy_text(&l->dial_number, dial_text_cut(input.c_str(), keep_pound()));
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    }
    ccp_body(l, "message: HANGUP FOR BLIND TRANSFER\n");
    // Gives the user LINE_CT_WAITING_MS, 2000 ms, to hang up for a blind transfer before the
    // target is dialled.
    line_timer_arm(l, line_ct_waiting_timeout, LINE_CT_WAITING_MS);
    return 0;
}

int on_ct_dial_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    // Cleared first, so the ordinary hang-up handler does not run with a transfer still marked.
    l->ct_mode = 0;
    return on_dial_lue_hook_off(l);
}

int on_ct_dial_lue_transfer(void *obj)
{
    line *l = as_line(obj);
    if (gi_old_ui == 1 || l->ct_mode == 0)
        return -1;
    call *c = take_first_pending(l);
    if (!c)
        return -1;
    l->ct_mode = 0;
    return line_resume_call(l, c);
}

int on_ct_waiting_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    // Otherwise the timer would still post its event after the hang-up.
    line_timer_cancel(l, line_ct_waiting_timeout);
    // Passes false because this handler shows the pending calls itself, after the "idle" text.
    line_refer_handover(l, false);
    default_text(l, "idle");
    if (gi_old_ui != 1)
        line_show_pending_call(l);
    l->ct_mode = 0;
    return 0;
}

int on_ct_waiting_lne_ct_wt_timeout(void *obj)
{
    line *l = as_line(obj);
    copy_text(&l->dial_number, dial_text_cut(l->dial_number, keep_pound()));
    // Any negative result becomes -1, which keeps the state; other results count as success.
    return line_call_dial_number(l) < 0 ? -1 : 0;
}

// ---- back from the consultation call ----

int on_dialing_lue_transfer(void *obj) { return back_to_held_call(as_line(obj), true); }

int on_remote_ringing_lue_transfer(void *obj)
{
    vlog("transfer while the target rings");
    return on_dialing_lue_transfer(obj);
}

int on_remote_in_prog_lue_transfer(void *obj)
{
    vlog("transfer while the target plays early media");
    return on_dialing_lue_transfer(obj);
}

// The far end has already refused, so there is no attempt to cancel.
int on_remote_busy_lue_transfer(void *obj) { return back_to_held_call(as_line(obj), false); }

// ---- a failed transfer coming back ----

int on_idle_lne_local_ring(void *obj)
{
    line *l = as_line(obj);
    default_text(l, "rg1");
    default_text(l, "display TRANSFER FAILED");
    return 0;
}

int on_local_ringing_lue_hook_on(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    if (!c)
        return -1;
    // Cleared before the call is handed to line_resume_call as its argument.
    l->current_call = nullptr;
    default_text(l, "dial");
    return line_resume_call(l, c);
}

int on_local_ringing_lne_call_end(void *obj)
{
    line *l = as_line(obj);
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "hu");
    }
    if (gi_old_ui != 1)
        line_show_pending_call(l);
    // Comes last, after the texts for the front end have gone out.
    line_release_call(l, l->current_call);
    return 0;
}

// ---- local conference ----

int on_connected_lue_local_conf(void *obj)
{
    line *l = as_line(obj);
    phone *ph = phone_of(l);
    call *c = l->current_call;
    call *joined = first_pending(l);
    // A waiting call has not been answered, so it cannot be joined, and a call already in a
    // conference is not joined again.
    if (!c || c->status == CALL_CONFERENCE || !joined || joined->status == CALL_WAITING)
        return -1;
    std::string mine = ui_list_field(call_get_user_name(c)), theirs = ui_list_field(call_get_user_name(joined));
    if (phone_enable_media_conf(ph, c) != 0)
        return -1;
    // phone_reinvite works on a line, not a call, so the joined call stands in as current for this
    // one request. It is put back before the result is looked at, so a failure cannot leave the
    // two swapped.
    l->current_call = joined;
    int rc = phone_reinvite(ph, l, 2);
    l->current_call = c;
    if (rc != 0) {
        vlog("reinvite failed!");
        return -1;
    }
    // Both are marked only after the re-INVITE has gone out; the other conference handlers
    // recognise the joined call by this status.
    c->status = CALL_CONFERENCE;
    joined->status = CALL_CONFERENCE;
    l->ct_mode = 0;  // a consultation call joined in ends the transfer
    line_ui_cmd(l, strf("CONF(%s,%s)", mine.c_str(), theirs.c_str()).c_str());
    return 0;
}

int on_local_conf_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    phone *ph = phone_of(l);
    // With A current, B joined and W waiting, the first round ends A and makes B current, the
    // second ends B and stops at W, which stays pending.
    for (call *c = l->current_call; c; c = l->current_call) {
        c->end_time = time(nullptr);
        // The record reads number and name from l->current_call, so it must come before the
        // release.
        line_call_record(l, call_is_incoming(c), long(c->start_time), long(c->end_time - c->start_time));
        // A BYE that cannot be sent is logged only; the call is released all the same.
        if (call_bye(ph, c) != 0)
            vlog("bye not sent");
        line_release_call(l, c);
        call *joined = first_pending(l);
        if (!joined || joined->status != CALL_CONFERENCE)
            break;
        l->current_call = take_first_pending(l);
        default_text(l, "idle");
        if (dialect_default())
            line_show_pending_call(l);
    }
    if (dialect_ccp())
        line_show_pending_call(l);
    return 0;
}

// The other call of the conference goes on alone.
static void conference_ends(line *l, call *c)
{
    c->status = CALL_ACTIVE;
    // The name field stays empty: number 100 after 65 seconds gives "callstate 100,,65".
    std::string text = strf("callstate %s,,%ld", ui_list_field(call_get_user_name(c)).c_str(), since_start(c));
    line_ui_cmd(l, text.c_str());
}

int on_local_conf_lne_call_end(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    call *joined = first_pending(l);
    if (!c || !joined || joined->status != CALL_CONFERENCE) {
        vlog("something very wrong!");
        return -1;
    }
    // Takes the joined call off the list before it becomes current, so it is never in both places.
    klist_pop(&l->pending_calls);
    c->end_time = time(nullptr);
    line_call_record(l, call_is_incoming(c), long(c->start_time), long(c->end_time - c->start_time));
    line_release_call(l, c);
    l->current_call = joined;
    // A media failure is logged, and the line still moves on with the remaining call.
    if (phone_enable_media(phone_of(l), joined) != 0)
        vlog("enable media error!");
    conference_ends(l, joined);
    return 0;
}

int on_local_conf_lne_refresh(void *obj)
{
    line *l = as_line(obj);
    call *joined = first_pending(l);
    // While the joined call is still in the conference the refresh changes nothing; once it is
    // gone, the current call goes on as an ordinary one.
    if ((joined && joined->status == CALL_CONFERENCE) || !l->current_call)
        return -1;
    if (phone_enable_media(phone_of(l), l->current_call) != 0)
        vlog("enable media error!");
    conference_ends(l, l->current_call);
    return 0;
}
