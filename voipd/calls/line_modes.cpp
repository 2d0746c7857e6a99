// The five operation modes: their tables, built from the default tables,
// and the handlers only they use.
#include "calls/line_modes.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <arpa/inet.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_request.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/line_call.h"
#include "calls/line_outgoing.h"
#include "calls/line_text.h"
#include "calls/line_timer.h"
#include "calls/line_transfer.h"
#include "calls/media.h"
#include "calls/state.h"
#include "calls/transfer_request.h"
#include "links/uitrans.h"
#include "runtime/srvtrans.h"

// Five variants of the line's state machine are built here by merging short per-state descriptions
// with the default event tables, so a mode spells out just its differences. The first call of
// mode_line_state_handle builds all five and later calls hand out pointers into them. A table row
// ties an event to a handler and a next state. The handlers share the line: typed input becomes
// dial_number, and whether pending_calls holds a call often decides between plain dialling and a
// transfer. Transfers go through this table of steps, whose entries are positional and must keep
// the member order of transfer_steps.
transfer_steps line_transfer_steps = {
    line_refer_handover,        line_replaces_handover,          phone_refer,
    phone_flashhook,            uri_escape_value,                on_ct_waiting_lue_hook_off,
    on_ct_waiting_lne_ct_wt_timeout, on_connected_lue_transfer,
};

namespace {

// hold_single compares this with the pending count plus one, so the value 2 lets one call be held,
// not two.
constexpr int kMostPendingCalls = 2;

line *as_line(void *obj) { return static_cast<line *>(obj); }
phone *ph_of(line *l) { return phone_of(l); }
// gi_old_ui picks the user interface's dialect: 0 is the default one and 2 is CCP. With another
// value both tests are false, and the texts that depend on them are not sent.
bool dialect_default() { return gi_old_ui == 0; }
bool dialect_ccp() { return gi_old_ui == 2; }

// The slot owns a heap string, or is null before its first use, which free accepts. A char pointer
// passed as text is copied into the std::string before the old value is freed.
void copy_text(char **slot, const std::string &text)
{
    free(*slot);
    *slot = strdup(text.c_str());
}

// dial_number from the typed input, cut at its last '#' as dialling does.
void take_dialled(line *l)
{
    copy_text(&l->dial_number, dial_text_cut(l->input, gi_pound_key_as_digit || gi_mul_svr || gi_mul_num));
}

// A CCP state message sent at once rather than after the transition.
void ccp_now(line *l, const char *state, const char *body)
{
    if (dialect_ccp())
        line_ui_cmd(l, build_state_message(state, body).c_str());
}

// Null when no call is held. The call stays in pending_calls, so a caller that takes it over has
// to remove it as well, as lne_invite_fail does.
call *first_pending(line *l) { return static_cast<call *>(klist_first(&l->pending_calls)); }

// The texts of a failed dial, as the default dialling gives them.
int dial_failed(line *l, int rc)
{
    // The code only selects the text: -2 shows NOT REGISTERED and another failure LINE ERROR. The
    // caller gets -1 in both cases and in all dialects.
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, rc == -2 ? "display NOT REGISTERED" : "display LINE ERROR");
        line_ui_cmd(l, "bz");
    }
    return -1;
}

// The number has to be taken over before the INVITE, which is given dial_number and not the raw
// input. A result of zero or more becomes 0, so callers can test for non-zero.
int dial_typed(line *l)
{
    take_dialled(l);
    redirect_start(l, nullptr);
    int rc = phone_invite(ph_of(l), l, l->dial_number);
    return rc < 0 ? dial_failed(l, rc) : 0;
}

std::string connecting_text(line *l)
{
    std::string shown = strf("display CONNECTING %s", l->dial_number ? l->dial_number : "");
    // The prefix "display CONNECTING " takes 19 characters, so 108 characters of the number fit
    // and a longer one is cut at its end.
    if (shown.size() > 127)
        shown.resize(127);
    return shown;
}

// The current call came in through the account's proxy or outbound proxy:
// its INVITE's datagram came from that address and port.
bool call_from_proxy(call *c)
{
    sockaddr_in from{};
    // With no call, no account or no known source address the answer is false, and mode 4 then
    // lets the call ring. The call is tested first because the later tests read its members.
    if (!c || !c->alias || !srvtrans_source(c->invite_trans, &from))
        return false;
    return alias_proxy_is_source(c->alias, &from) != 0;
}

// Holds the current call as the only pending one (mode 5 keeps one).
int hold_single(line *l)
{
    // With nothing pending, 0 + 1 differs from 2 and the hold goes on; with one call pending, 1 +
    // 1 equals 2 and it is refused before a re-INVITE is sent.
    if (int(l->pending_calls.count) + 1 == kMostPendingCalls) {
        vlog("disable retrieve");
        return -1;
    }
    return line_hold_current(l) ? 0 : -1;
}

} // namespace

// ---- mode 1 ----

int on_mode1_ct_dial_lue_input(void *obj)
{
    // The input is taken whole here, without the cut at '#' that take_dialled makes, and a null
    // input becomes an empty number. The transfer starts at once and the row leads to LS_IDLE, so
    // this mode has no waiting step.
    line *l = as_line(obj);
    copy_text(&l->dial_number, l->input ? l->input : "");
    line_transfer_steps.blind_transfer(l);
    return 0;
}

// ---- mode 2 ----

int on_mode2_dial_lue_input(void *obj)
{
    line *l = as_line(obj);
    // A held call changes what typing a number means. With none it is dialled right away; with one
    // it is only stored, and the user gets time to hang up for a blind transfer.
    if (l->pending_calls.count == 0) {
        if (dial_typed(l) != 0)
            return -1;
        if (dialect_default()) {
            line_ui_cmd(l, "ss");
            line_ui_cmd(l, connecting_text(l).c_str());
        } else if (dialect_ccp()) {
            snprintf(l->ccp_body, 128, "number: %s\n", l->dial_number);
        }
        return 0;
    }
    // No INVITE is sent on this path, yet the row still leads to LS_DIALING. That state therefore
    // also stands for waiting with a number, which on_mode2_dialing_lue_hook_off has to tell
    // apart.
    take_dialled(l);
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    } else if (dialect_ccp()) {
        snprintf(l->ccp_body, sizeof l->ccp_body, "message: HANGUP FOR BLIND TRANSFER\n");
    }
    // This timer ends the time in which hanging up means a blind transfer. Leaving the wait
    // earlier requires cancelling it, as on_mode2_dialing_lue_hook_off does.
    line_timer_arm(l, line_ct_waiting_timeout, LINE_CT_WAITING_MS);
    return 0;
}

// The pending count separates the two uses of LS_DIALING in this mode: with nothing held it is an
// ordinary outgoing call and ends as one that is ringing; with a held call the hang-up completes
// the blind transfer.
int on_mode2_dialing_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    if (l->pending_calls.count == 0)
        return on_remote_ringing_lue_hook_off(obj);
    // Cancelled before the handover, so that the timeout cannot come in later on a line that has
    // already given its calls away.
    line_timer_cancel(l, line_ct_waiting_timeout);
    // A consultation call placed after the wait is given up first.
    if (l->current_call)
        phone_cancel(ph_of(l), l->current_call);
    line_transfer_steps.refer_handover(l, true);
    return 0;
}

// Completes an attended transfer by joining the held call and the current one. Without a held call
// there is nothing to join, and -1 is returned before any step runs.
int on_mode2_connected_lue_transfer(void *obj)
{
    line *l = as_line(obj);
    if (l->pending_calls.count == 0)
        return -1;
    line_transfer_steps.replaces_handover(l);
    return 0;
}

// Refers the current call to a conference user named after the held call's local user, with a
// Replaces value that identifies the held dialog. With local user 100 the target is conf_100.
int on_mode2_connected_lue_conf(void *obj)
{
    line *l = as_line(obj);
    call *held = first_pending(l);
    // A held call may lack a dialog, and the Replaces value is made from it, so such a call is
    // refused before its members are read.
    if (!held || !held->dialog || !l->current_call)
        return -1;
    osip_dialog_t *d = held->dialog;
    const char *user = d->local_uri && d->local_uri->url ? d->local_uri->url->username : nullptr;
    std::string target = strf("conf_%s", user ? user : "");
    // For call id a1, remote tag r and local tag t the text before escaping is
    // "a1;to-tag=r;from-tag=t". The tags are given as the far end of the held dialog sees them, so
    // swapping them would name no dialog there. Escaping comes last, over the whole text, as it is
    // carried inside a URI.
    std::string replaces = line_transfer_steps.uri_escape(
        strf("%s;to-tag=%s;from-tag=%s", d->call_id ? d->call_id : "", d->remote_tag ? d->remote_tag : "",
             d->local_tag ? d->local_tag : ""));
    if (line_transfer_steps.refer(ph_of(l), l->current_call, target.c_str(), replaces.c_str(), nullptr) != 0) {
        vlog("refer error!");
        return -1;
    }
    // Set only once the REFER has gone out, so a failed request leaves the transfer mode as it
    // was.
    l->ct_mode = 2;
    return 0;
}

// The texts go out without a dialect test. The call record depends on a known number, but the end
// timer is armed either way, so the busy state also ends for a call without one.
int on_mode2_on_held_lne_remote_busy(void *obj)
{
    line *l = as_line(obj);
    line_ui_cmd(l, "ss");
    line_ui_cmd(l, strf("display %s", busy_display(l)).c_str());
    line_ui_cmd(l, "bz");
    std::string number = line_get_user_name(l);
    if (!number.empty())
        line_ui_cmd(l, build_cdr_1(l, "O", number.c_str(), line_get_display_name(l).c_str(), 0, 0).c_str());
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
    return 0;
}

// This handler and the failure one below only log. Both rows of LS_CONF_WAITING lead to
// LS_CONNECTED, so the line goes on with its call whatever the outcome.
int on_mode2_conf_waiting_lne_success(void *)
{
    vlog("conference succeeded");
    return 0;
}

int on_mode2_conf_waiting_lne_fail(void *)
{
    vlog("conference failed");
    return 0;
}

// ---- mode 3 ----

int on_mode3_connected_lue_transfer(void *obj)
{
    line *l = as_line(obj);
    // The row of this event leads to LS_IDLE, which does not suit a transfer that is only
    // beginning. So a timer without delay is armed and -1 returned; the consultation has its own
    // event, lue_transfer_ex, whose row leads to LS_CT_DIAL.
    if (l->pending_calls.count == 0) {
        line_timer_arm(l, line_transfer_ex_timer, 0);
        return -1;
    }
    line_transfer_steps.replaces_handover(l);
    return 0;
}

int on_mode3_connected_lue_transfer_ex(void *obj)
{
    return line_transfer_steps.consultation_transfer(obj);
}

// ---- mode 4 ----

int on_mode4_connected_lue_hook_flash(void *obj)
{
    line *l = as_line(obj);
    // The flash is passed on through the phone instead of holding the call here as mode 5 does.
    // Nothing moves to pending_calls and the row keeps LS_CONNECTED.
    return line_transfer_steps.flashhook(ph_of(l), l);
}

int mode4_on_connected_lne_retrieve(void *obj)
{
    line *l = as_line(obj);
    // Both conditions are needed to finish a transfer: ct_mode must be 1 and there must be a held
    // call to join. Otherwise the current call is ended with a BYE, whose result is passed back.
    if (l->ct_mode == 1 && l->pending_calls.count > 0) {
        line_transfer_steps.replaces_handover(l);
        return 0;
    }
    return phone_bye(ph_of(l), l);
}

int mode4_on_idle_in_held_lne_call_in(void *obj)
{
    line *l = as_line(obj);
    // Answered unheard only when the softswitch itself offers it; anyone
    // else's call rings as on an idle line.
    if (call_from_proxy(l->current_call))
        return phone_connect(ph_of(l), l);
    vlog("call not from the proxy: ringing");
    if (on_idle_lne_call_in(obj) != 0)
        return -1;
    // The row of this event leads to LS_CONNECTED, which is right only for the call answered
    // above. For a ringing call the state is set and announced by hand, and -1 is returned even
    // though the handler did its work.
    l->state = LS_RINGING;
    line_send_state(l);
    return -1;
}

// Sends the current call to the typed number through the phone's SIP proxy. The null argument is
// where the mode 2 conference passes its Replaces value, so this is a plain transfer. The row
// keeps LS_REFER, where busy, call end and disconnect have rows of their own.
int on_mode4_refer_lue_input(void *obj)
{
    line *l = as_line(obj);
    take_dialled(l);
    phone *ph = ph_of(l);
    line_transfer_steps.refer(ph, l->current_call, l->dial_number, nullptr, ph->sip_proxy);
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display REFERING");
    }
    return 0;
}

// ---- mode 5 ----

int mode5_on_dial_lue_input(void *obj)
{
    line *l = as_line(obj);
    // Unlike mode 2, the number is dialled at once even with a call on hold. After a failure no
    // further text is sent, as dial_failed has already shown the reason.
    if (dial_typed(l) != 0)
        return -1;
    // With a held call the hint about the unattended transfer takes the place of the connecting
    // text, and it is sent in all dialects.
    if (l->pending_calls.count > 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    } else if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, connecting_text(l).c_str());
    } else {
        ccp_now(l, "CONNECTING", "reason: call\n");
    }
    return 0;
}

// Serves three rows of LS_CT_WAITING and, through the wrappers below, one each of LS_DIALING,
// LS_REMOTE_RINGING and LS_REMOTE_IN_PROG. A change here affects all six.
int mode5_on_ct_waiting_lue_hook_off(void *obj)
{
    line *l = as_line(obj);
    phone *ph = ph_of(l);
    if (call *held = first_pending(l)) {
        call_bye(ph, held);
        if (l->current_call)
            phone_cancel(ph, l->current_call);
        if (dialect_default())
            line_ui_cmd(l, "idle");
        if (dialect_default() || dialect_ccp())
            line_show_pending_call(l);
        l->ct_mode = 0;
        return 0;
    }
    if (l->current_call)
        phone_cancel(ph, l->current_call);
    line_ui_cmd(l, "ss");
    line_ui_cmd(l, "idle");
    line_show_pending_call(l);
    line_ui_cmd(l, build_cdr_1(l, "O", line_get_user_name(l).c_str(), line_get_display_name(l).c_str(), 0, 0).c_str());
    return 0;
}

int mode5_on_dialing_lue_blind_transfer(void *l) { return mode5_on_ct_waiting_lue_hook_off(l); }
int mode5_on_remote_ringing_lue_blind_transfer(void *l) { return mode5_on_ct_waiting_lue_hook_off(l); }
int mode5_on_remote_in_prog_lue_blind_transfer(void *l) { return mode5_on_ct_waiting_lue_hook_off(l); }

int mode5_on_ct_dial_lue_input(void *obj)
{
    line *l = as_line(obj);
    take_dialled(l);
    line_transfer_steps.consultation_call(l);
    if (dialect_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    }
    // Needs no else, because ccp_now sends nothing outside the CCP dialect.
    ccp_now(l, "TRANSFERING", "message: HANGUP FOR BLIND TRANSFER\n");
    return 0;
}

// Holds the call and gives a dial tone for a second one; the row leads to LS_DIAL. When a call is
// already held or the re-INVITE cannot go, the user interface is told nothing and -1 is returned.
int mode5_on_connected_lue_hook_flash(void *obj)
{
    line *l = as_line(obj);
    if (hold_single(l) != 0)
        return -1;
    if (dialect_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    }
    ccp_now(l, "DIAL", "reason: hold\n");
    return 0;
}

// The same hold as the hook flash, but without a dial tone: the row leads to LS_HOLDING. A CCP
// user interface is told IDLE here, not the name of that state.
int mode5_on_connected_lue_hold(void *obj)
{
    line *l = as_line(obj);
    if (hold_single(l) != 0)
        return -1;
    if (dialect_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "display HOLDING");
        line_ui_cmd(l, "ss");
    }
    ccp_now(l, "IDLE", "reason: hold\n");
    return 0;
}

// Both wrappers show what a busy answer while dialling shows. As separate functions they give
// their rows a handler_name of their own.
int mode5_on_connected_lne_remote_busy(void *l) { return on_dialing_lne_remote_busy(l); }
int mode5_on_holding_lne_remote_busy(void *l) { return on_dialing_lne_remote_busy(l); }

int mode5_on_holding_lne_retrieve(void *obj)
{
    line *l = as_line(obj);
    call *c = l->current_call;
    line_ui_cmd(l, "ss");
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    if (dialect_default()) {
        // The call time goes on from the original start: a call begun at 1000 and taken back at
        // 1065 shows 65 seconds. Without a call or a start time it is 0.
        long seconds = c && c->start_time ? long(time(nullptr) - c->start_time) : 0;
        line_ui_cmd(l, strf("callstate %s,%s,%ld", ui_list_field(number).c_str(), ui_list_field(name).c_str(), seconds)
                           .c_str());
    }
    report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

// Only the held call can end while holding: there is no call waiting in
// this mode.
int mode5_on_holding_lne_refresh(void *l) { return on_holding_lne_refresh(l); }

// Brings the held call back after the INVITE of a second one failed. Unlike line_resume_call it
// sends no re-INVITE; it just makes the call current and turns its media on again.
int lne_invite_fail(line *l, int state)
{
    call *c = first_pending(l);
    if (!c) {
        // With no held call to return to, the caller's state is set directly and -1 returned,
        // since the rows using this lead to LS_CONNECTED.
        l->state = state;
        vlog("Cann't find pending call");
        return -1;
    }
    // The call leaves the list before it becomes the current one, so it is never in both places.
    // The name lookups below take only the line, so they come after current_call is set.
    klist_remove_get(&l->pending_calls, c, call_simple_cmp);
    c->status = CALL_ACTIVE;
    l->current_call = c;
    phone_enable_media(ph_of(l), c);
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    if (dialect_default()) {
        long seconds = c->start_time ? long(time(nullptr) - c->start_time) : 0;
        line_ui_cmd(l, strf("callstate %s,%s,%ld", ui_list_field(number).c_str(), ui_list_field(name).c_str(), seconds)
                           .c_str());
    }
    report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

int mode5_on_dial_lne_invite_fail(void *l) { return lne_invite_fail(as_line(l), LS_DIAL); }
int mode5_on_holding_lne_invite_fail(void *l) { return lne_invite_fail(as_line(l), LS_HOLDING); }

// ---- tables ----

namespace {

// One state of a mode: the default rows of `base` (all of them but
// `without`, or only the events in `only`), with the mode's own rows in
// place of default rows of the same event. An own row without a handler
// takes the handler of the default row for its event in state `borrow`.
struct own_row {
    int32_t event;
    int (*handler)(void *l);
    const char *handler_name;
    int32_t next;
    // Read only when handler is null. BORROWED fills it in; OWN leaves it at -1.
    int32_t borrow = -1;
};
// OWN also turns its argument into the text of handler_name, so it has to be given a plain
// function name.
#define OWN(event, handler, next) own_row{event, handler, #handler, next}
#define BORROWED(event, from, next) own_row{event, nullptr, nullptr, next, from}

// The mode lists fill this by position, so an unused list still needs its {}. An empty `only` lets
// all default rows through, not none.
struct mode_state {
    int32_t state;
    int32_t base = -1;               // -1: no default rows
    std::vector<int32_t> only = {};  // empty: every default row
    std::vector<int32_t> without = {};
    std::vector<own_row> own = {};
};

// False for an empty list, which is why rows_of tests `only` for emptiness separately.
bool listed(const std::vector<int32_t> &events, int32_t event)
{
    for (int32_t e : events)
        if (e == event)
            return true;
    return false;
}

// The first row of the event wins. Null when the state has no default table or its table lacks the
// event.
const state_op *default_row(int32_t state, int32_t event)
{
    for (const state_op *op = line_default_ops(state); op && op->handler; op++)
        if (op->event == event)
            return op;
    return nullptr;
}

// Default rows come first in their own order, then the mode's rows. For LS_DIAL in mode 2,
// lne_call_in is dropped, the default lue_input row is skipped, and lue_input with the mode's
// handler follows at the end.
std::vector<state_op> rows_of(const mode_state &m)
{
    std::vector<state_op> rows;
    for (const state_op *op = m.base >= 0 ? line_default_ops(m.base) : nullptr; op && op->handler; op++) {
        bool replaced = false;
        for (const own_row &r : m.own)
            replaced = replaced || r.event == op->event;
        // A replaced event drops its default row even if `only` lists it, and also when a borrowed
        // handler is not found; the event then has no row at all. The filters do not apply to own
        // rows.
        if (!replaced && !listed(m.without, op->event) && (m.only.empty() || listed(m.only, op->event)))
            rows.push_back(*op);
    }
    for (const own_row &r : m.own) {
        if (r.handler) {
            rows.push_back({r.event, r.handler, r.handler_name, r.next});
        } else if (const state_op *op = default_row(r.borrow, r.event)) {
            // The borrowed handler comes with the default tables; until
            // then the row is left out.
            rows.push_back({r.event, op->handler, op->handler_name, r.next});
        }
    }
    // Marks the end of the table. Loops over rows stop at one without a handler, so it must stay
    // last.
    rows.push_back(STATE_OP_END);
    return rows;
}

// The default state as it is, in a mode.
mode_state as_default(int32_t state) { return {state, state}; }

// mode3_states starts from this list and inserts by position, so adding, removing or moving a
// state here changes mode 3 too.
std::vector<mode_state> mode1_states()
{
    return {as_default(LS_IDLE), as_default(LS_IDLE_ERROR), as_default(LS_DIAL), as_default(LS_DIAL_ERROR),
            as_default(LS_DIALING), as_default(LS_REMOTE_BUSY), as_default(LS_REMOTE_RINGING),
            as_default(LS_REMOTE_IN_PROG), as_default(LS_CONNECTED), as_default(LS_CALL_END), as_default(LS_RINGING),
            as_default(LS_RETRIEVING), as_default(LS_HOLDING), as_default(LS_HELD), as_default(LS_HELD_ON_DIALING),
            {LS_CT_DIAL, LS_CT_DIAL, {lue_hook_off, lue_transfer}, {},
             {OWN(lue_input, on_mode1_ct_dial_lue_input, LS_IDLE)}},
            as_default(LS_CT_FAILED), as_default(LS_LOCAL_CONF),
            // reachable though the mode has no rows for them
            as_default(LS_LOGOUT), as_default(LS_HELD_ON_REMOTE_RINGING), as_default(LS_HW_FAIL)};
}

std::vector<mode_state> mode2_states()
{
    // LS_START_IN_PROGRESS, LS_REGISTRY_FAIL and LS_CONF_WAITING have no default rows, so an event
    // missing from their own list has no row there. LS_DIALING borrows the timeout handler of
    // LS_CT_WAITING but keeps LS_DIALING as next state, because this mode waits for the blind
    // transfer in that state.
    return {
        {LS_START_IN_PROGRESS, -1, {}, {},
         {OWN(lue_hook_on, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS),
          OWN(lne_connect, on_idle_error_lne_connect, LS_IDLE), OWN(lne_call_in, on_idle_lne_call_in, LS_RINGING),
          OWN(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
          OWN(lne_auth, on_idle_error_lne_auth, LS_REGISTRY_FAIL),
          OWN(lne_reauth, on_idle_error_lne_reauth, LS_REGISTRY_FAIL),
          OWN(lne_errid, on_idle_error_lne_errid, LS_REGISTRY_FAIL),
          OWN(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL), OWN(lue_hw_fail, on_hw_fail, LS_HW_FAIL)}},
        {LS_IDLE, LS_IDLE, {}, {lne_connect, lue_retrieve, lue_hw_fail}},
        as_default(LS_IDLE_ERROR),
        {LS_REGISTRY_FAIL, -1, {}, {},
         {OWN(lne_auth, on_idle_error_lne_auth, LS_REGISTRY_FAIL),
          OWN(lne_reauth, on_idle_error_lne_reauth, LS_REGISTRY_FAIL),
          OWN(lne_errid, on_idle_error_lne_errid, LS_REGISTRY_FAIL),
          OWN(lne_connect, on_idle_error_lne_connect, LS_IDLE),
          OWN(lue_hook_on, on_idle_error_lue_hook_on, LS_REGISTRY_FAIL),
          OWN(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR), OWN(lue_hw_fail, on_hw_fail, LS_HW_FAIL)}},
        {LS_DIAL, LS_DIAL, {}, {lne_call_in}, {OWN(lue_input, on_mode2_dial_lue_input, LS_DIALING)}},
        as_default(LS_DIAL_ERROR),
        {LS_DIALING, LS_DIALING,
         {lne_timeout, lne_remote_busy, lne_remote_ringing, lne_remote_in_prog, lne_remote_answer, lue_hook_flash,
          lue_transfer},
         {},
         {OWN(lue_hook_off, on_mode2_dialing_lue_hook_off, LS_IDLE),
          BORROWED(lne_ct_wt_timeout, LS_CT_WAITING, LS_DIALING)}},
        as_default(LS_REMOTE_BUSY), as_default(LS_REMOTE_RINGING), as_default(LS_REMOTE_IN_PROG),
        {LS_CONNECTED, LS_CONNECTED,
         {lue_hook_off, lue_input, lne_call_end, lue_hold, lue_hook_flash, lue_retrieve, lne_held, lne_refresh},
         {},
         {OWN(lue_transfer, on_mode2_connected_lue_transfer, LS_IDLE),
          OWN(lue_conf, on_mode2_connected_lue_conf, LS_CONNECTED)}},
        as_default(LS_CALL_END), as_default(LS_RINGING), as_default(LS_RETRIEVING), as_default(LS_HOLDING),
        {LS_HELD, LS_HELD, {}, {}, {OWN(lne_remote_busy, on_mode2_on_held_lne_remote_busy, LS_REMOTE_BUSY)}},
        as_default(LS_HELD_ON_DIALING), as_default(LS_CT_DIAL), as_default(LS_CT_WAITING),
        {LS_CONF_WAITING, -1, {}, {},
         {OWN(lne_conf_success, on_mode2_conf_waiting_lne_success, LS_CONNECTED),
          OWN(lne_conf_fail, on_mode2_conf_waiting_lne_fail, LS_CONNECTED)}},
        as_default(LS_CT_FAILED), as_default(LS_LOGOUT),
        // reachable though the mode has no rows for them
        as_default(LS_HELD_ON_REMOTE_RINGING), as_default(LS_HW_FAIL)};
}

std::vector<mode_state> mode3_states()
{
    std::vector<mode_state> states = mode1_states();
    for (mode_state &m : states) {
        // Puts the default rows back in place of mode 1's direct transfer on the typed number.
        if (m.state == LS_CT_DIAL)
            m = as_default(LS_CT_DIAL);
        if (m.state == LS_CONNECTED)
            m = {LS_CONNECTED, LS_CONNECTED,
                 {lue_hook_off, lue_input, lne_call_end, lue_hold, lue_hook_flash, lue_retrieve, lne_held, lne_refresh,
                  lue_conf},
                 {},
                 {OWN(lue_transfer, on_mode3_connected_lue_transfer, LS_IDLE),
                  OWN(lue_transfer_ex, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL)}};
    }
    // Index 16 is the place right after LS_CT_DIAL, which is at 15 in mode 1's list. The two
    // transfer states stay together only while that order holds.
    states.insert(states.begin() + 16, as_default(LS_CT_WAITING));
    return states;
}

std::vector<mode_state> mode4_states()
{
    // Two states are added to the usual ones. LS_IDLE_IN_HELD is reached by lne_retrieve in
    // LS_CONNECTED, and a call offered there by the proxy is answered without ringing. LS_REFER
    // has no default rows and takes the number for a transfer.
    return {as_default(LS_IDLE),
            {LS_IDLE_IN_HELD, LS_IDLE,
             {lue_hook_on, lne_disconnect, lne_local_ring, lne_connect, lue_logout, lne_retrieve},
             {},
             {OWN(lne_call_in, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED)}},
            as_default(LS_IDLE_ERROR), as_default(LS_DIAL),
            {LS_REFER, -1, {}, {},
             {OWN(lue_hook_off, on_dial_lue_hook_off, LS_IDLE), OWN(lue_input, on_mode4_refer_lue_input, LS_REFER),
              OWN(lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR),
              OWN(lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
              OWN(lne_call_end, on_connected_lne_call_end, LS_CALL_END)}},
            as_default(LS_DIAL_ERROR), as_default(LS_DIALING), as_default(LS_REMOTE_BUSY),
            as_default(LS_REMOTE_RINGING), as_default(LS_REMOTE_IN_PROG),
            {LS_CONNECTED, LS_CONNECTED,
             {lue_hook_off, lue_input, lne_call_end, lue_hold, lne_held, lne_refresh},
             {},
             {OWN(lue_hook_flash, on_mode4_connected_lue_hook_flash, LS_CONNECTED),
              OWN(lne_retrieve, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD)}},
            as_default(LS_CALL_END), as_default(LS_RINGING), as_default(LS_RETRIEVING), as_default(LS_HOLDING),
            as_default(LS_HELD), as_default(LS_HELD_ON_DIALING), as_default(LS_CT_DIAL), as_default(LS_CT_WAITING),
            as_default(LS_CT_FAILED), as_default(LS_LOCAL_CONF), as_default(LS_LOGOUT),
            // reachable though the mode has no rows for them
            as_default(LS_HELD_ON_REMOTE_RINGING), as_default(LS_HW_FAIL)};
}

std::vector<mode_state> mode5_states()
{
    // Shared by LS_REMOTE_RINGING and LS_REMOTE_IN_PROG, so both accept the same default events.
    // The blind transfer is added to each as an own row.
    const std::vector<int32_t> ringing_rows = {lue_hook_off, lne_remote_answer, lne_timeout, lne_remote_busy,
                                               lue_hook_flash, lue_transfer};
    // LS_DIAL and LS_HOLDING have an invite_fail row leading to LS_CONNECTED, as the handler makes
    // the held call current again. LS_DIAL drops lne_call_in and lue_retrieve, in keeping with the
    // single held call.
    return {
        as_default(LS_IDLE), as_default(LS_IDLE_ERROR),
        {LS_DIAL, LS_DIAL, {}, {lue_retrieve, lne_call_in},
         {OWN(lue_input, mode5_on_dial_lue_input, LS_DIALING),
          OWN(invite_fail, mode5_on_dial_lne_invite_fail, LS_CONNECTED)}},
        as_default(LS_DIAL_ERROR),
        {LS_DIALING, LS_DIALING, {}, {lne_held},
         {OWN(lue_blind_transfer, mode5_on_dialing_lue_blind_transfer, LS_IDLE)}},
        as_default(LS_REMOTE_BUSY),
        {LS_REMOTE_RINGING, LS_REMOTE_RINGING, ringing_rows, {},
         {OWN(lue_blind_transfer, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE)}},
        {LS_REMOTE_IN_PROG, LS_REMOTE_IN_PROG, ringing_rows, {},
         {OWN(lue_blind_transfer, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE)}},
        {LS_CONNECTED, LS_CONNECTED,
         {lue_hook_off, lue_input, lne_call_end, lue_transfer, lne_held, lne_refresh, lue_conf, lne_local_timeout},
         {},
         {OWN(lue_hold, mode5_on_connected_lue_hold, LS_HOLDING),
          OWN(lue_hook_flash, mode5_on_connected_lue_hook_flash, LS_DIAL),
          OWN(lne_remote_busy, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY)}},
        as_default(LS_CALL_END), as_default(LS_RINGING), as_default(LS_RETRIEVING),
        {LS_HOLDING, LS_HOLDING, {lue_hold, lne_held, lue_hook_off, lue_hook_flash, lne_call_end}, {},
         {OWN(lne_retrieve, mode5_on_holding_lne_retrieve, LS_CONNECTED),
          OWN(lne_refresh, mode5_on_holding_lne_refresh, LS_CALL_END),
          OWN(invite_fail, mode5_on_holding_lne_invite_fail, LS_CONNECTED),
          OWN(lne_remote_busy, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY)}},
        as_default(LS_HELD),
        {LS_CT_DIAL, LS_CT_DIAL, {lue_hook_off, lue_transfer}, {},
         {OWN(lue_input, mode5_on_ct_dial_lue_input, LS_CT_WAITING)}},
        {LS_CT_WAITING, -1, {}, {},
         {OWN(lue_hook_off, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
          OWN(lue_blind_transfer, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
          OWN(lue_hold, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
          OWN(lne_remote_ringing, on_dialing_lne_remote_ringing, LS_CT_WAITING),
          OWN(lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
          OWN(lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY)}},
        as_default(LS_CT_FAILED), as_default(LS_LOCAL_CONF), as_default(LS_LOGOUT),
        // reachable though the mode has no rows for them
        as_default(LS_HELD_ON_REMOTE_RINGING), as_default(LS_HW_FAIL)};
}

// The parts point into each other: handle into entries, and each entry into a vector in rows.
// Copying the struct or adding to it after build would leave pointers to the old storage.
struct built_handle {
    std::deque<std::vector<state_op>> rows;
    std::vector<state_entry> entries;
    state_handle handle{};
};

built_handle *build(const std::vector<mode_state> &states)
{
    auto *b = new built_handle;
    for (const mode_state &m : states) {
        b->rows.push_back(rows_of(m));
        // The address is taken from the vector stored in the deque, after the push. Later pushes
        // do not move the deque's existing elements, so the pointer stays valid.
        b->entries.push_back({m.state, b->rows.back().data()});
    }
    b->entries.push_back({-1, nullptr});
    // Taken after the last push_back, closing entry included, because a growing vector may move
    // its storage and leave the handle with an old address.
    b->handle = {b->entries.data(), line_send_state};
    return b;
}

} // namespace

// The first call builds all five modes whichever one is asked for. Rows are copied and borrowed
// handlers looked up at that moment, so a later change to the default tables does not reach the
// modes.
const state_handle *mode_line_state_handle(int mode)
{
    // Built once, after the default tables, and kept for the whole run.
    static built_handle *handles[] = {nullptr, build(mode1_states()), build(mode2_states()), build(mode3_states()),
                                      build(mode4_states()), build(mode5_states())};
    // The unused first slot lets the mode number serve as index. The range is tested before the
    // array is read, so 0 or 6 gives null.
    return mode >= 1 && mode <= 5 ? &handles[mode]->handle : nullptr;
}

// Never null: a number outside 1 to 5 selects the default tables.
const state_handle *line_handle_for_mode(int mode)
{
    const state_handle *h = mode_line_state_handle(mode);
    return h ? h : &default_line_state_handle;
}
