// The line's timers. Each runs once, with the line as its argument, on the
// application's timer list, and posts one event to the line; a timer is
// named by its callback and its line, so arming or cancelling one never
// touches another line's.
#pragma once

#include "runtime/ktimer.h"

struct line;

int line_incoming_call_noresponse_timeout(void *l);  // lne_local_timeout
int line_incoming_call_noanswer_forward(void *l);    // lne_noanswer_forward
int lne_caller_drop_call_timer(void *l);             // lne_caller_drop_timeout
int line_call_end_timeout_timer(void *l);            // lne_local_timeout
int lne_indication_tone_timer(void *l);              // ends the call-end timer, lne_local_timeout
int line_ct_waiting_timeout(void *l);                // lne_ct_wt_timeout
int line_hook_flash_timer(void *l);                  // lue_hook_flash
int line_hook_off_timer(void *l);                    // lue_hook_off
int line_hook_on_timer(void *l);                     // lue_hook_on
int line_transfer_ex_timer(void *l);                 // lue_transfer_ex
int line_waiting_call_timeout(void *l);              // refuses the line's unanswered waiting calls (408)

// Fixed delays, in ms; the others come from the settings (unanswer_exp,
// unanswer_fw_exp, gi_caller_drop_call_exp, gi_auto_idle).
constexpr int LINE_CALL_END_MS = 30000;
constexpr int LINE_INDICATION_TONE_MS = 500;
constexpr int LINE_CT_WAITING_MS = 2000;

// Arms `callback` for the line `ms` from now, in place of one of the same
// callback and line still pending.
void line_timer_arm(line *l, ktimer_cb callback, int ms);
void line_timer_cancel(line *l, ktimer_cb callback);
// Hang-up, then lift: two 0 ms timers armed in that order, so the lift
// finds the state the hang-up led to.
void line_timer_hook_off_on(line *l);
// Cancels every timer of the line (the line is going away).
void line_timer_cancel_all(line *l);
