// The line tables: states, the events each state takes and their
// handlers.
#include "calls/line.h"

#include <cstring>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/line_call.h"
#include "calls/line_dispatch.h"
#include "calls/line_outgoing.h"
#include "calls/line_transfer.h"
#include "calls/state.h"
#include "links/uitrans.h"

namespace {

// The tables hand each handler its line as a void pointer. The cast is unchecked, so these
// handlers may only be called with a line object.
line *as_line(void *obj) { return static_cast<line *>(obj); }

// Sends a text in the default dialect, another in the old one.
void dialect_text(line *l, const char *plain, const char *old)
{
    // A null text means that dialect gets nothing: "AUTH" with a null old text is sent when
    // gi_old_ui is 0 and dropped when it is 1. With gi_old_ui 2 neither branch runs, so the CCP
    // dialect hears nothing from here.
    if (gi_old_ui == 0 && plain)
        line_ui_cmd(l, plain);
    else if (gi_old_ui == 1 && old)
        line_ui_cmd(l, old);
}

// Search predicate in the klist convention, where 0 means a match and 1 means go on. The key is
// unused, which is why the caller can pass a null one.
int registered(const void *item, const void *)
{
    return as<alias>(item)->i_state == ALIAS_REGISTERED ? 0 : 1;
}

} // namespace

// Tells the front end that the connection is gone; the table row then moves the line to
// LS_IDLE_ERROR, where lifting leads to LS_DIAL_ERROR instead of LS_DIAL.
int on_idle_lne_disconnect(void *obj)
{
    dialect_text(as_line(obj), "RSIP", "FAIL");
    return 0;
}

// Reports the connection as back. The old dialect gets a fixed "LOGIN", the default one a text
// that names an account if one is registered.
int on_idle_error_lne_connect(void *obj)
{
    line *l = as_line(obj);
    if (gi_old_ui == 0) {
        // The search stops at the first registered account, so with several registered only that
        // one is named.
        alias *a = static_cast<alias *>(klist_search_ex(&agent_group(l)->aliases, nullptr, registered));
        // An account with i_id 3 gives "SVRD3"; with none registered the bare "SVRD" goes out. The
        // string made by strf lives until the end of the full expression, so its c_str() is still
        // valid during the call.
        line_ui_cmd(l, a ? strf("SVRD%d", a->i_id).c_str() : "SVRD");
    } else if (gi_old_ui == 1) {
        line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

// Same texts as in the error state; only the row differs, since here the line is already in
// LS_IDLE and stays there.
int on_idle_lne_connect(void *obj) { return on_idle_error_lne_connect(obj); }
// This and the next two handlers pass an account problem on to the default dialect only. Their
// rows name LS_IDLE_ERROR as next state, so the line stays there until lne_connect.
int on_idle_error_lne_auth(void *obj) { dialect_text(as_line(obj), "AUTH", nullptr); return 0; }
int on_idle_error_lne_reauth(void *obj) { dialect_text(as_line(obj), "REAUTH", nullptr); return 0; }
int on_idle_error_lne_errid(void *obj) { dialect_text(as_line(obj), "ERRID", nullptr); return 0; }
// Nothing to do but return 0, which lets the row's next state take effect.
int on_registry_fail(void *) { return 0; }

// Unregisters every account of the line's group, handing each call the timer list. The row then
// leads to LS_LOGOUT, whose table lists lue_login alone.
int on_idle_lue_logout(void *obj)
{
    line *l = as_line(obj);
    klist_do(&agent_group(l)->aliases, agent_timers(l), alias_unregister);
    return 0;
}

// Starts registration for every account of the group. The next state is LS_IDLE_ERROR, not
// LS_IDLE: the line counts as usable only once lne_connect arrives there.
int on_logout_lue_login(void *obj)
{
    line *l = as_line(obj);
    klist_do(&agent_group(l)->aliases, agent_timers(l), alias_register);
    // Sent without a dialect check, unlike the other texts of the idle handlers.
    line_ui_cmd(l, "login");
    return 0;
}

// Serves both lue_hw_fail and lue_hw_ok: the change of state in the row is the whole effect.
int on_hw_fail(void *) { return 0; }

namespace {

// The rows follow the tables' transcription beside the tests; rows whose
// handlers come with call handling are left out until then.
const state_op idle_state_op_array[] = {
    STATE_OP(lue_hook_on, on_idle_lue_hook_on, LS_DIAL),
    STATE_OP(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
    STATE_OP(lne_call_in, on_idle_lne_call_in, LS_RINGING),
    STATE_OP(lne_refresh, on_idle_lne_refresh, LS_IDLE),
    STATE_OP(lne_local_ring, on_idle_lne_local_ring, LS_CT_FAILED),
    STATE_OP(lne_connect, on_idle_lne_connect, LS_IDLE),
    STATE_OP(lue_logout, on_idle_lue_logout, LS_LOGOUT),
    STATE_OP(lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING),
    STATE_OP(lue_retrieve, on_idle_lue_retrieve, LS_CONNECTED),
    STATE_OP(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL),
    STATE_OP(lue_hw_fail, on_hw_fail, LS_HW_FAIL),
    STATE_OP_END,
};

// Idle without a usable connection. Incoming calls still ring through the handler LS_IDLE uses,
// while lifting leads to LS_DIAL_ERROR. In all these tables lue_hook_on is the lift and
// lue_hook_off the hang-up, so read the names with care.
const state_op idle_error_state_op_array[] = {
    STATE_OP(lue_hook_on, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    STATE_OP(lne_connect, on_idle_error_lne_connect, LS_IDLE),
    STATE_OP(lne_call_in, on_idle_lne_call_in, LS_RINGING),
    STATE_OP(lne_auth, on_idle_error_lne_auth, LS_IDLE_ERROR),
    STATE_OP(lne_reauth, on_idle_error_lne_reauth, LS_IDLE_ERROR),
    STATE_OP(lne_errid, on_idle_error_lne_errid, LS_IDLE_ERROR),
    STATE_OP(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL),
    STATE_OP(lue_hw_fail, on_hw_fail, LS_HW_FAIL),
    STATE_OP_END,
};

// Lifted, with no digits yet. Hook flash and retrieve share one handler, so both keys act alike.
// The transfer row takes effect only if a call is pending, since on_dial_lue_transfer otherwise
// returns -1 and the line stays in LS_DIAL.
const state_op dial_state_op_array[] = {
    STATE_OP(lue_hook_off, on_dial_lue_hook_off, LS_IDLE),
    STATE_OP(lue_input, on_dial_lue_input, LS_DIALING),
    STATE_OP(lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR),
    STATE_OP(lue_hold, on_dial_lue_hold, LS_CONNECTED),
    STATE_OP(lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED),
    STATE_OP(lue_retrieve, on_dial_lue_hook_flash, LS_CONNECTED),
    STATE_OP(lue_transfer, on_dial_lue_transfer, LS_CT_DIAL),
    STATE_OP(lne_refresh, on_dial_lne_refresh, LS_DIAL),
    STATE_OP(lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED),
    STATE_OP(lne_call_in, on_dial_lne_call_in, LS_RINGING),
    STATE_OP_END,
};

// Lifted while the line was in error. Input goes to the same handler as in LS_DIAL, so dialing is
// still attempted; hanging up returns to LS_IDLE_ERROR rather than LS_IDLE, because nothing has
// restored the connection.
const state_op dial_error_state_op_array[] = {
    STATE_OP(lue_input, on_dial_lue_input, LS_DIALING),
    STATE_OP(lue_hook_off, on_dial_error_lue_hook_off, LS_IDLE_ERROR),
    STATE_OP(lne_connect, on_dial_error_lne_connect, LS_DIAL),
    STATE_OP_END,
};

// The call attempt is out and the far end's answers pick the next state. The flash row names
// LS_DIALING itself, so a flash leaves the state alone whatever its handler returns. Transfer here
// gives up the attempt and goes back to the held call.
const state_op dialing_state_op_array[] = {
    STATE_OP(lue_hook_off, on_dialing_lue_hook_off, LS_IDLE),
    STATE_OP(lne_timeout, on_dialing_lne_timeout, LS_CALL_END),
    STATE_OP(lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    STATE_OP(lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    STATE_OP(lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    STATE_OP(lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED),
    STATE_OP(lne_held, on_dialing_lne_held, LS_HELD_ON_DIALING),
    STATE_OP(lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING),
    STATE_OP(lue_transfer, on_dialing_lue_transfer, LS_CONNECTED),
    STATE_OP_END,
};

// The attempt has already failed, so the transfer handler returns to the held call without
// cancelling anything. Retrieve borrows the LS_CALL_END handler, and lne_local_timeout ends the
// state when the user does nothing.
const state_op remote_busy_state_op_array[] = {
    STATE_OP(lue_hook_off, on_remote_busy_lue_hook_off, LS_IDLE),
    STATE_OP(lne_disconnect, on_remote_busy_lne_disconnect, LS_DIAL_ERROR),
    STATE_OP(lne_local_timeout, on_remote_busy_lne_local_timeout, LS_IDLE),
    STATE_OP(lue_hook_flash, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY),
    STATE_OP(lue_transfer, on_remote_busy_lue_transfer, LS_CONNECTED),
    STATE_OP(lue_retrieve, on_call_end_lue_retrieve, LS_CONNECTED),
    STATE_OP_END,
};

// Both timeouts, lne_timeout and lne_caller_drop_timeout, share a handler and end in LS_CALL_END.
// A hold from the far end goes to a state of its own, not to LS_HELD, because the call has not
// been answered yet.
const state_op remote_ringing_state_op_array[] = {
    STATE_OP(lue_hook_off, on_remote_ringing_lue_hook_off, LS_IDLE),
    STATE_OP(lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    STATE_OP(lne_timeout, on_remote_ringing_lne_timeout, LS_CALL_END),
    STATE_OP(lne_caller_drop_timeout, on_remote_ringing_lne_timeout, LS_CALL_END),
    STATE_OP(lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    STATE_OP(lue_hook_flash, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    STATE_OP(lue_transfer, on_remote_ringing_lue_transfer, LS_CONNECTED),
    STATE_OP(lne_remote_in_prog, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    STATE_OP(lne_held, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING),
    STATE_OP_END,
};

// Much like remote ringing, but input is accepted: digits go to the handler of LS_CONNECTED and
// the state stays, so the user can key them before the answer.
const state_op remote_in_prog_state_op_array[] = {
    STATE_OP(lue_hook_off, on_remote_in_prog_lue_hook_off, LS_IDLE),
    STATE_OP(lne_remote_answer, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    STATE_OP(lne_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END),
    STATE_OP(lne_caller_drop_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END),
    STATE_OP(lne_remote_busy, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    STATE_OP(lue_hook_flash, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    STATE_OP(lue_input, on_connected_lue_input, LS_REMOTE_IN_PROG),
    STATE_OP(lue_transfer, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    STATE_OP_END,
};

// The transfer row leads to LS_CT_DIAL only when the current call was put on hold; when a
// consultation call is armed for transfer the handler returns -1 and the line stays connected.
// lne_local_timeout means the indication tone here, not the end of a wait. The last five rows
// handle other calls on the line and keep LS_CONNECTED.
const state_op connected_state_op_array[] = {
    STATE_OP(lue_hook_off, on_connected_lue_hook_off, LS_IDLE),
    STATE_OP(lue_input, on_connected_lue_input, LS_CONNECTED),
    STATE_OP(lne_call_end, on_connected_lne_call_end, LS_CALL_END),
    STATE_OP(lne_retrieve_fail, on_connected_retrieve_fail, LS_CALL_END),
    STATE_OP(lue_hold, on_connected_lue_hold, LS_HOLDING),
    STATE_OP(lue_hook_flash, on_connected_lue_hook_flash, LS_DIAL),
    STATE_OP(lue_retrieve, on_connected_lue_hook_flash, LS_DIAL),
    STATE_OP(lue_transfer, on_connected_lue_transfer, LS_CT_DIAL),
    STATE_OP(lne_held, on_connected_lne_held, LS_HELD),
    STATE_OP(lne_refresh, on_connected_lne_refresh, LS_CONNECTED),
    STATE_OP(lue_conf, on_connected_lue_local_conf, LS_LOCAL_CONF),
    STATE_OP(lne_local_timeout, on_connected_lne_gen_indication_tone, LS_CONNECTED),
    STATE_OP(lue_t38, on_connected_lue_t38, LS_CONNECTED),
    STATE_OP(lne_reinvite_fail, on_connected_retrieve_fail, LS_CALL_END),
    STATE_OP(lue_keep_hold, on_connected_dispatching_keep_hold, LS_CONNECTED),
    STATE_OP(lue_keep_reject, on_connected_dispatching_keep_reject, LS_CONNECTED),
    STATE_OP(lue_keep_wait, on_connected_dispatching_keep_wait, LS_CONNECTED),
    STATE_OP(lue_drop_answer, on_connected_dispatching_drop_answer, LS_CONNECTED),
    STATE_OP(lue_hold_answer, on_connected_dispatching_hold_answer, LS_CONNECTED),
    STATE_OP_END,
};

// The call is over but the user has not hung up. The call-end timer posts lne_local_timeout, which
// takes the line to LS_IDLE; flash or either retrieve event leads to another call instead.
const state_op call_end_state_op_array[] = {
    STATE_OP(lue_hook_off, on_call_end_lue_hook_off, LS_IDLE),
    STATE_OP(lne_disconnect, on_call_end_lne_disconnect, LS_DIAL_ERROR),
    STATE_OP(lne_local_timeout, on_call_end_lne_local_timeout, LS_IDLE),
    STATE_OP(lue_hook_flash, on_call_end_lue_hook_flash, LS_CONNECTED),
    STATE_OP(lue_retrieve, on_call_end_lue_retrieve, LS_CONNECTED),
    STATE_OP(lne_retrieve, on_call_end_lne_retrieve, LS_CONNECTED),
    STATE_OP_END,
};

// lne_local_timeout means that nobody answered. Several timers post this one event, so its meaning
// depends on the state that receives it; a timer left armed across a change of state would run the
// wrong handler.
const state_op ringing_state_op_array[] = {
    STATE_OP(lue_hook_on, on_ringing_lue_hook_on, LS_CONNECTED),
    STATE_OP(lne_call_end, on_ringing_lne_call_end, LS_IDLE),
    STATE_OP(lue_hook_off, on_ringing_lue_hook_off, LS_IDLE),
    STATE_OP(lue_dnd, on_ringing_lue_dnd, LS_IDLE),
    STATE_OP(lne_local_timeout, on_ringing_noresponse_timeout, LS_IDLE),
    STATE_OP(lne_noanswer_forward, on_ringing_noanswer_forward, LS_IDLE),
    STATE_OP_END,
};

// Follows the LS_RINGING pattern but has no rows for do-not-disturb or no-answer forwarding.
const state_op retrieving_state_op_array[] = {
    STATE_OP(lue_hook_on, on_retrieving_lue_hook_on, LS_CONNECTED),
    STATE_OP(lne_call_end, on_retrieving_lne_call_end, LS_IDLE),
    STATE_OP(lue_hook_off, on_retrieving_lue_hook_off, LS_IDLE),
    STATE_OP(lne_local_timeout, on_retrieving_noresponse_timeout, LS_IDLE),
    STATE_OP_END,
};

// Hold works as a toggle: it enters this state from LS_CONNECTED and a second one goes back.
// Unlike in LS_CONNECTED and LS_HELD, the lne_refresh row here names LS_CALL_END.
const state_op holding_state_op_array[] = {
    STATE_OP(lue_hold, on_holding_lue_hold, LS_CONNECTED),
    STATE_OP(lne_held, on_holding_lne_held, LS_HELD),
    STATE_OP(lue_hook_off, on_holding_lue_hook_off, LS_IDLE),
    STATE_OP(lue_hook_flash, on_holding_lue_hook_flash, LS_DIAL),
    STATE_OP(lne_call_end, on_holding_lne_call_end, LS_CALL_END),
    STATE_OP(lne_refresh, on_holding_lne_refresh, LS_CALL_END),
    STATE_OP(lne_retrieve, on_holding_lne_retrieve, LS_CONNECTED),
    STATE_OP(lue_input, on_holding_lue_input, LS_DIALING),
    STATE_OP_END,
};

// The far end holds the call, so lne_retrieve is the way back to LS_CONNECTED. Flash and refresh
// name LS_HELD itself and cannot leave the state.
const state_op held_state_op_array[] = {
    STATE_OP(lue_hook_off, on_held_lue_hook_off, LS_IDLE),
    STATE_OP(lne_retrieve, on_held_lne_retrieve, LS_CONNECTED),
    STATE_OP(lne_call_end, on_held_lne_call_end, LS_CALL_END),
    STATE_OP(lue_hook_flash, on_held_lue_hook_flash, LS_HELD),
    STATE_OP(lne_refresh, on_held_lne_refresh, LS_HELD),
    STATE_OP_END,
};

// Held before the answer was seen. lne_retrieve therefore runs the answer handler of LS_DIALING,
// so the call gets its first connection here rather than a resumption.
const state_op held_on_dialing_state_op_array[] = {
    STATE_OP(lue_hook_off, on_held_lue_hook_off, LS_IDLE),
    STATE_OP(lne_retrieve, on_dialing_lne_remote_answer, LS_CONNECTED),
    STATE_OP(lne_call_end, on_held_lne_call_end, LS_CALL_END),
    STATE_OP_END,
};

// Same rows as for a hold during dialing; the separate state keeps the phase in which the hold
// came.
const state_op held_on_remote_ringing_state_op_array[] = {
    STATE_OP(lue_hook_off, on_held_lue_hook_off, LS_IDLE),
    STATE_OP(lne_retrieve, on_dialing_lne_remote_answer, LS_CONNECTED),
    STATE_OP(lne_call_end, on_held_lne_call_end, LS_CALL_END),
    STATE_OP_END,
};

// Waiting for the transfer target. Input moves on to LS_CT_WAITING, a second transfer key takes
// the held call back, and hanging up gives up the transfer.
const state_op ct_dial_state_op_array[] = {
    STATE_OP(lue_hook_off, on_ct_dial_lue_hook_off, LS_IDLE),
    STATE_OP(lue_input, on_ct_dial_lue_input, LS_CT_WAITING),
    STATE_OP(lue_transfer, on_ct_dial_lue_transfer, LS_CONNECTED),
    STATE_OP_END,
};

// A short choice after the target is entered: hanging up before the timer fires refers the held
// party blindly, while letting it fire dials the target as a consultation call.
const state_op ct_waiting_state_op_array[] = {
    STATE_OP(lue_hook_off, on_ct_waiting_lue_hook_off, LS_IDLE),
    STATE_OP(lne_ct_wt_timeout, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING),
    STATE_OP_END,
};

// Serves LS_CT_FAILED: a call whose transfer failed rings the user again, to be lifted or to end.
const state_op local_ringing_state_op_array[] = {
    STATE_OP(lue_hook_on, on_local_ringing_lue_hook_on, LS_CONNECTED),
    STATE_OP(lne_call_end, on_local_ringing_lne_call_end, LS_IDLE),
    STATE_OP_END,
};

// Hanging up ends both conference calls. When one party leaves, the other goes on in LS_CONNECTED.
// The refresh handler returns -1 while both are still joined.
const state_op local_conf_state_op_array[] = {
    STATE_OP(lue_hook_off, on_local_conf_lue_hook_off, LS_IDLE),
    STATE_OP(lne_call_end, on_local_conf_lne_call_end, LS_CONNECTED),
    STATE_OP(lne_refresh, on_local_conf_lne_refresh, LS_CONNECTED),
    STATE_OP_END,
};

// Logging in is the one way out listed, and it leads to LS_IDLE_ERROR until the connection is
// reported.
const state_op logout_state_op_array[] = {
    STATE_OP(lue_login, on_logout_lue_login, LS_IDLE_ERROR),
    STATE_OP_END,
};

// Lifting gives the error treatment of LS_IDLE_ERROR, and lue_hw_ok goes straight to LS_IDLE.
const state_op hw_fail_state_op_array[] = {
    STATE_OP(lue_hook_on, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    STATE_OP(lue_hw_ok, on_hw_fail, LS_IDLE),
    STATE_OP_END,
};

// Joins each state to its rows. The closing entry is recognised by its null ops, not by the -1, so
// a real entry must never have null ops or the states after it would be lost.
const state_entry default_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {-1, nullptr},
};

} // namespace

// Pairs the default table with line_send_state, the function that delivers events through it.
const state_handle default_line_state_handle = {default_line_state_entry, line_send_state};
// The pointer itself is not const, so another handle can be put in place. line_default_ops does
// not follow it and reads the default table regardless.
const state_handle *line_state_handle = &default_line_state_handle;

const state_op *line_default_ops(int32_t state)
{
    // A linear scan that stops at the entry with null ops, so asking for -1 finds nothing.
    for (const state_entry *e = default_line_state_entry; e->ops; e++)
        if (e->state == state)
            return e->ops;
    // The state has no entry; callers must be ready for null.
    return nullptr;
}
