// Line handlers from the idle line to the end of an outgoing call attempt:
// lifting and hanging up, dialling, the far end ringing, refusing or not
// answering, hook flash during the attempt, keys typed in a call.
#pragma once

struct line;

int on_idle_lue_hook_on(void *l);
int on_idle_lne_refresh(void *l);
int on_idle_error_lue_hook_on(void *l);

int on_dial_lue_hook_off(void *l);
int on_dial_error_lue_hook_off(void *l);
int on_dial_lue_input(void *l);
// Calls the line's dial_number and tells the front end: "CONNECTING", or
// why not (the result of phone_invite, below 0).
int line_call_dial_number(line *l);
int on_dial_lne_disconnect(void *l);
int on_dial_lne_refresh(void *l);
int on_dial_error_lne_connect(void *l);

int on_dialing_lue_hook_off(void *l);
int on_dialing_lne_timeout(void *l);
int on_dialing_lne_remote_busy(void *l);
int on_dialing_lne_remote_ringing(void *l);
// Early media: the channel opens from the 183's SDP (not with vrb).
int on_dialing_lne_remote_in_prog(void *l);
int on_remote_ringing_lne_remote_in_prog(void *l);
// The answer: ACK, the channel from the answer, the connected texts.
int on_dialing_lne_remote_answer(void *l);
int on_remote_ringing_lne_remote_answer(void *l);
int on_remote_in_prog_lne_remote_answer(void *l);
// An answer that holds the call at once: only the ACK.
int on_dialing_lne_held(void *l);
int on_remote_ringing_lue_held(void *l);
// Hook flash during an attempt: hang-up, then lift (two 0 ms timers).
int on_dialing_lue_hook_flash(void *l);
int on_remote_ringing_lue_hook_flash(void *l);
int on_remote_in_prog_lue_hook_flash(void *l);
int on_remote_busy_lue_hook_flash(void *l);

int on_remote_ringing_lue_hook_off(void *l);
int on_remote_ringing_lne_timeout(void *l);
int on_remote_ringing_lne_remote_busy(void *l);
int on_remote_in_prog_lue_hook_off(void *l);
int on_remote_in_prog_lne_timeout(void *l);
int on_remote_in_prog_lne_remote_busy(void *l);

// Keys typed in a call go out as DTMF.
int on_connected_lue_input(void *l);

int on_remote_busy_lue_hook_off(void *l);
int on_remote_busy_lne_local_timeout(void *l);
int on_remote_busy_lne_disconnect(void *l);
