// Line handlers of a call: ringing, answering, connected, hold from
// either side, taking a held call back, and the end of a call.
#pragma once

struct line;
struct call;

// The resume step on a call taken out of pending_calls: it becomes the
// current call, answered when it was waiting, else re-INVITEd to resume;
// then the connected texts. A failed re-INVITE puts it back first in
// pending_calls, leaves the line without a current call and gives -1.
int line_resume_call(line *l, call *c);

int on_idle_lne_call_in(void *l);
int on_idle_lne_retrieve(void *l);
int on_idle_lue_retrieve(void *l);
int on_dial_lue_hold(void *l);
int on_dial_lne_retrieve(void *l);
int on_ringing_lue_hook_on(void *l);
int on_ringing_lne_call_end(void *l);
int on_ringing_lue_hook_off(void *l);
int on_ringing_lue_dnd(void *l);
int on_ringing_noresponse_timeout(void *l);
int on_ringing_noanswer_forward(void *l);
int on_retrieving_lue_hook_on(void *l);
int on_retrieving_noresponse_timeout(void *l);
int on_connected_lue_hook_off(void *l);
int on_connected_lne_call_end(void *l);
int on_connected_retrieve_fail(void *l);
int on_connected_lne_held(void *l);
int on_connected_lne_refresh(void *l);
int on_connected_lne_gen_indication_tone(void *l);
int on_connected_lue_hold(void *l);
int on_call_end_lue_hook_off(void *l);
int on_call_end_lne_local_timeout(void *l);
int on_holding_lue_hold(void *l);
int on_holding_lne_refresh(void *l);
int on_holding_lne_retrieve(void *l);
int on_held_lue_hook_off(void *l);
int on_held_lne_retrieve(void *l);
int on_held_lne_call_end(void *l);
int on_held_lne_refresh(void *l);
int on_retrieving_lne_call_end(void *l);
int on_retrieving_lue_hook_off(void *l);
int on_holding_lne_held(void *l);
int on_holding_lne_call_end(void *l);
// Hook flash and the pending-call pick (lue_retrieve) resume a held call
// from DIAL and CALL-END; in CONNECTED they hold the call and give a dial
// tone, or swap two calls.
int on_dial_lue_hook_flash(void *l);
// Holds the line's current call (re-INVITE, then appended to the pending
// calls, the line without a current call); none when the re-INVITE
// cannot go ("reinvite failed!").
call *line_hold_current(line *l);
int on_dial_lne_call_in(void *l);
int on_connected_lue_hook_flash(void *l);
// The fax tone switches the call to T.38 on a line that allows it.
int on_connected_lue_t38(void *l);
int on_holding_lue_hook_off(void *l);
int on_holding_lue_hook_flash(void *l);
int on_holding_lue_input(void *l);
int on_held_lue_hook_flash(void *l);
int on_call_end_lne_disconnect(void *l);
int on_call_end_lue_hook_flash(void *l);
int on_call_end_lue_retrieve(void *l);
int on_call_end_lne_retrieve(void *l);
