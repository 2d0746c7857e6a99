// Line handlers of call transfer (the transferor's side, blind and
// attended, and the failed transfer coming back), the local conference of
// two calls, and the states after a call.
#pragma once

struct line;

// The hand-overs that end a transfer on the line. The REFER hand-over
// sends the first pending call to dial_number (blind); `show_pending`
// redisplays the pending calls afterwards. The Replaces hand-over sends the
// first pending call to the party of the current call (attended): 0 done
// (the line has no current call then), -1 not (the held call is back first
// in pending_calls, the current call kept).
void line_refer_handover(line *l, bool show_pending);
int line_replaces_handover(line *l);

int on_connected_lue_transfer(void *l);
int on_dial_lue_transfer(void *l);
int on_ct_dial_lue_input(void *l);
int on_ct_dial_lue_hook_off(void *l);
int on_ct_dial_lue_transfer(void *l);
int on_ct_waiting_lue_hook_off(void *l);
int on_ct_waiting_lne_ct_wt_timeout(void *l);
int on_dialing_lue_transfer(void *l);
int on_remote_ringing_lue_transfer(void *l);
int on_remote_in_prog_lue_transfer(void *l);
int on_remote_busy_lue_transfer(void *l);

int on_idle_lne_local_ring(void *l);
int on_local_ringing_lue_hook_on(void *l);
int on_local_ringing_lne_call_end(void *l);

int on_connected_lue_local_conf(void *l);
int on_local_conf_lue_hook_off(void *l);
int on_local_conf_lne_call_end(void *l);
int on_local_conf_lne_refresh(void *l);
