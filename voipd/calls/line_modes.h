// The operation modes: five sets of line tables that adapt the lines to
// kinds of softswitch and PBX (option mode 1 to 5). Each mode's tables are
// the default tables of its states with the mode's own rows put in their
// place, built once on first use.
#pragma once

#include <string>

struct phone;
struct line;
struct call;
struct state_handle;

const state_handle *mode_line_state_handle(int mode);

// The transfer steps the mode handlers use: the line's own transfer steps,
// replaceable so that a test can watch what a handler hands them.
struct transfer_steps {
    // The first pending call handed to dial_number by REFER.
    void (*refer_handover)(line *l, bool show_pending);
    // The first pending call handed to the current call's party (REFER
    // with Replaces); 0 sent.
    int (*replaces_handover)(line *l);
    // REFER on `c` to `target`, with an escaped Replaces value and a
    // Request-URI target, each or none; 0 sent.
    int (*refer)(phone *ph, call *c, const char *target, const char *replaces, const char *request_target);
    // The hook flash as an INFO to the softswitch; 0 sent.
    int (*flashhook)(phone *ph, line *l);
    // A text escaped for a URI header value.
    std::string (*uri_escape)(const std::string &text);
    // Line handlers of transfers: the blind transfer at hang-up, the
    // consultation call placed, the consultation transfer started.
    int (*blind_transfer)(void *l);
    int (*consultation_call)(void *l);
    int (*consultation_transfer)(void *l);
};
extern transfer_steps line_transfer_steps;

// Mode handlers (next states in the mode tables).
int on_mode1_ct_dial_lue_input(void *l);
int on_mode2_dial_lue_input(void *l);
int on_mode2_dialing_lue_hook_off(void *l);
int on_mode2_connected_lue_transfer(void *l);
int on_mode2_connected_lue_conf(void *l);
int on_mode2_on_held_lne_remote_busy(void *l);
int on_mode2_conf_waiting_lne_success(void *l);
int on_mode2_conf_waiting_lne_fail(void *l);
int on_mode3_connected_lue_transfer(void *l);
int on_mode3_connected_lue_transfer_ex(void *l);
int on_mode4_connected_lue_hook_flash(void *l);
int mode4_on_connected_lne_retrieve(void *l);
int mode4_on_idle_in_held_lne_call_in(void *l);
int on_mode4_refer_lue_input(void *l);
int mode5_on_dial_lue_input(void *l);
int mode5_on_ct_waiting_lue_hook_off(void *l);
int mode5_on_dialing_lue_blind_transfer(void *l);
int mode5_on_remote_ringing_lue_blind_transfer(void *l);
int mode5_on_remote_in_prog_lue_blind_transfer(void *l);
int mode5_on_ct_dial_lue_input(void *l);
int mode5_on_connected_lue_hook_flash(void *l);
int mode5_on_connected_lue_hold(void *l);
int mode5_on_connected_lne_remote_busy(void *l);
int mode5_on_holding_lne_remote_busy(void *l);
int mode5_on_holding_lne_retrieve(void *l);
int mode5_on_holding_lne_refresh(void *l);
// A refused hold brings the first pending call back; without one the line
// is put in `state` directly and -1 returned.
int lne_invite_fail(line *l, int state);
int mode5_on_dial_lne_invite_fail(void *l);
int mode5_on_holding_lne_invite_fail(void *l);
