// The call screens: ringing, talking, waiting, held by the far end, hold,
// transfer and conference, and the release of a call.
#pragma once

#include "phonectl.h"

// Small helpers of the call screens' handlers (call_screens.cpp).
struct phonectl_struct *call_ctx(void *head);
const char *event_text(void *data);  // "" for none
void send_command(struct phonectl_struct *ctx, const char *command);
bool call_muted(struct phonectl_struct *ctx);
void load_call_state(struct phonectl_struct *ctx, const char *name, const struct ui_state_row *table, int timeout);
// ".enter" and ".exit" of the call screens: a volume icon shown goes.
int hide_shown_volume_icon(struct ui_client *head, const char *event, void *data);

// Ringing and in-call screens, call waiting and held by peer (call_screens.cpp).
extern const struct ui_state_row adjust_volume_in_ringing_state[];
extern const struct ui_state_row in_calling_state[];
extern const struct ui_state_row waiting_call_end_state[];
extern const struct ui_state_row in_call_waiting_state[];
extern const struct ui_state_row waiting_after_call_end_state[];
extern const struct ui_state_row in_held_state[];
extern const struct ui_state_row in_call_waiting_2_state[];

int hand_up(struct phonectl_struct *ctx);
int skkey_press(struct phonectl_struct *ctx);
int phonectl_handle_skkey(struct ui_client *head, const char *event, void *data);
int phonectl_send_key(struct ui_client *head, const char *event, void *data);
int phonectl_hang_up(struct ui_client *head, const char *event, void *data);
int phonectl_update_call_info(struct ui_client *head, const char *event, void *data);
int phonectl_update_call_time(struct ui_client *head, const char *event, void *data);
int phonectl_send_dtmf(struct ui_client *head, const char *event, void *data);
int phonectl_call_end_check(struct ui_client *head, const char *event, void *data);
int mutekey_pressed_in_calling_state(struct ui_client *head, const char *event, void *data);
int mutekey_pressed_in_idle_state(struct ui_client *head, const char *event, void *data);
int mutekey_pressed_in_another_calling_state(struct ui_client *head, const char *event, void *data);
int mutekey_pressed(struct ui_client *head, const char *event, void *data);
// A "callstate" text: the number (64 bytes) and the call seconds.
void parse_cid_and_time(struct phonectl_struct *ctx, const char *text, char *number);
// A remote party text: number (64 bytes, "UNKNOWN" when none) and name
// (256 bytes, "GUEST" when none).
void get_callinfo(const char *text, char *number, char *name);
// The party's number and name as the in-call screens show them: split from
// the remote party text, with the name last remembered for that number
// where the text has none.
void split_remote_party(struct phonectl_struct *ctx);
// Remembers `name` ("" none) as the name of the party at `number`.
void remember_party(struct phonectl_struct *ctx, const char *number, const char *name);
// The colour in-call screen (or its mute variant) with the mute icon.
void show_in_call_screen(struct phonectl_struct *ctx);
// The segment display's call text.
void show_segment_call(struct phonectl_struct *ctx);
// The call time text from the call seconds, which then grow by one.
void set_call_time(struct phonectl_struct *ctx);
// The call-waiting tone; also the tone timer's own callback.
void play_call_wait_tone(void *ctx);
// The waiting-call text: the caller text up to its first blank.
void waiting_call_text(struct phonectl_struct *ctx, char *out, size_t size);
bool caller_pending(struct phonectl_struct *ctx);

// Hold, transfer and conference, call release (call_control.cpp).
extern const struct ui_state_row hold_state[];
extern const struct ui_state_row awaiting_input_in_hold_state[];
extern const struct ui_state_row input_error_in_hold_state[];
extern const struct ui_state_row another_call_in_progress_state[];
extern const struct ui_state_row await_release_another_call_state[];
extern const struct ui_state_row conf_state[];

int phonectl_hold_in_calling_state(struct ui_client *head, const char *event, void *data);
void mute_off(struct phonectl_struct *ctx);
int phonectl_clear_call(struct phonectl_struct *ctx);
int idle_clear_call(struct ui_client *head, const char *event, void *data);

// The volume keys of the call screens (volume.cpp): the level stepped, then
// the screen's state again.
int set_volume_in_ringing_state(struct ui_client *head, const char *event, void *data);
int set_volume_in_calling_state(struct ui_client *head, const char *event, void *data);
int set_volume_in_another_calling_state(struct ui_client *head, const char *event, void *data);
int set_volume_in_conf_state(struct ui_client *head, const char *event, void *data);
