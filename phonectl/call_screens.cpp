// The screens of one call: ringing, the volume while ringing, talking with
// its timer, mute and DTMF keys, the end of the other party's call; a
// second call waiting, the far end holding the call, and a call waiting
// while held.
#include "calls.h"

#include "audio_path.h"
#include "backlight.h"

#include "applog.h"
#include "syscfg.h"
#include "timer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs a call as a set of event tables: rows pair an event name with a handler, and handlers move
// the call on by loading another table through load_call_state. The handlers share one
// phonectl_struct, reached through call_ctx, and steer the call itself by writing short commands
// such as "hu" and "hd". The talking screen renews itself, as its OnTimedOut handler draws the
// time and loads the same table again. The waiting screens share call_wait_timer, so a state that
// changes its callback or interval has to put both back on exit.
constexpr unsigned call_wait_tone = 0x80000008;
constexpr int ring_blink_ms = 2000;
constexpr uint32_t call_wait_ms = 10500;
constexpr uint32_t alert_gap_ms = 1000;
constexpr uint32_t alert_ring_ms = 10000;
constexpr size_t segment_text_max = 127;

// The mute mark toggled and given to the audio path.
void toggle_mute(struct phonectl_struct *ctx)
{
    struct audio_path *a = ctx->audio;
    // Without an audio path there is no mute mark to flip, and call_muted reports false in that
    // case too.
    if (!a)
        return;
    a->mute = !a->mute;
    a->ops->mute(a, a->mute);
}

void load_calling(struct phonectl_struct *ctx, int timeout)
{
    load_call_state(ctx, "IN CALLING STATE", in_calling_state, timeout);
}

int nothing(struct ui_client *, const char *, void *)
{
    return 0;
}

// Ringing.

int ringing_enter(struct ui_client *head, const char *, void *)
{
    enable_speaker = 1;
    call_ctx(head)->tone_flags = TONE_KEEP_SOUND;
    start_bl(bl, ring_blink_ms, 1);
    return 0;
}

// Takes back the three things ringing_enter set. enable_speaker matters beyond this screen,
// because alert_ring_on reads it to decide which kind of ring to start.
int ringing_exit(struct ui_client *head, const char *, void *)
{
    enable_speaker = 0;
    call_ctx(head)->tone_flags = 0;
    stop_bl(bl);
    return 0;
}

// ringing_exit clears both of these values, so the adjusting state sets them again for itself. It
// does not restart the backlight blinking.
int adjust_enter(struct ui_client *head, const char *, void *)
{
    enable_speaker = 1;
    call_ctx(head)->tone_flags = TONE_KEEP_SOUND;
    return 0;
}

int adjust_exit(struct ui_client *head, const char *, void *)
{
    enable_speaker = 0;
    call_ctx(head)->tone_flags = 0;
    return 0;
}

int ringer_volume_key(struct ui_client *head, const char *event, void *data)
{
    // The target is chosen before the shared handler runs: 2 for the LR and Rgvol keys here, 4 for
    // the Ktvol key below. The adjusting table sends OnLRKeyPress straight to that handler,
    // without choosing one.
    call_ctx(head)->volume_target = 2;
    return set_volume_in_ringing_state(head, event, data);
}

int key_tone_volume_key(struct ui_client *head, const char *event, void *data)
{
    call_ctx(head)->volume_target = 4;
    return set_volume_in_ringing_state(head, event, data);
}

// Ends the adjusting: the icon goes first, then the ringing text is drawn, because ringing_enter
// draws no text of its own.
int adjust_timed_out(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    hide_vol_icon(ctx);
    show_ringing_screen(ctx, ctx->remote_party);
    load_call_state(ctx, "IN RINGING STATE", in_ringing_state, -1);
    return 0;
}

int adjust_cancel(struct ui_client *head, const char *, void *)
{
    // This is the adjusting table under the ringing state's name. The way back to the ringing
    // screen is its OnTimedOut row, adjust_timed_out.
    load_call_state(call_ctx(head), "IN RINGING STATE", adjust_volume_in_ringing_state, 0);
    return 0;
}

int adjust_store(struct ui_client *head, const char *event, void *data)
{
    return save_volume(head, event, data);
}

// Talking.

int calling_input(struct ui_client *head, const char *, void *data)
{
    send_command(call_ctx(head), event_text(data));
    return 0;
}

int calling_cancel(struct ui_client *head, const char *, void *)
{
    // Nothing is drawn here. The OnTimedOut row of the talking table, phonectl_update_call_time,
    // does the drawing.
    load_calling(call_ctx(head), 0);
    return 0;
}

int far_end_holds(struct ui_client *head, const char *, void *)
{
    load_call_state(call_ctx(head), "IN HELD STATE", in_held_state, -1);
    return 0;
}

int eth0_unlink(struct ui_client *head, const char *, void *)
{
    // Only "hu" is written here, and the screen stays as it is. The OnIdle row of the same table
    // does the clearing up, through idle_clear_call.
    return hand_up(call_ctx(head));
}

void show_waiting_call(struct phonectl_struct *ctx, const char *notice)
{
    char number[256], who[400], screen[640];
    waiting_call_text(ctx, number, sizeof number);
    // The screen formats put "<M" before the first line only, so the second line brings its own.
    // The name "DESK" with the caller text "1234 PENDING" gives "DESK\n<M1234", shown as two
    // lines; without a name, the number stands alone.
    if (ctx->waiting_name[0])
        snprintf(who, sizeof who, "%s\n<M%s", ctx->waiting_name, number);
    else
        snprintf(who, sizeof who, "%s", number);
    if (call_muted(ctx))
        snprintf(screen, sizeof screen,
                 "disp\n<MIncoming Call from\n<M%s\n<M      MICROPHONE MUTE     \n\nnotify\n<MPress FCN 6 to\n<Menable "
                 "microphone\n<MPress END to end call\n",
                 who);
    else
        snprintf(screen, sizeof screen, "disp\n<MIncoming Call from\n<M%s\n\nnotify\n%s", who, notice);
    ui_client_display(&ctx->head, screen);
}

const char *const waiting_notice = "<MPress HLD to hold\n<Mor more options\n<MPress END to end call\n";
const char *const held_waiting_notice = "<MPress END to accept call\n";

int call_waits(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // The text has to be shown here, since waiting_enter plays the tone and starts the timer but
    // draws nothing.
    show_waiting_call(ctx, waiting_notice);
    load_call_state(ctx, "IN CALL WAITING STATE", in_call_waiting_state, -1);
    return 0;
}

// Waiting while talking.

int waiting_enter(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // The order matters: play_call_wait_tone stops call_wait_timer, so starting the timer first
    // would leave it stopped.
    play_call_wait_tone(ctx);
    start_timer(ctx->call_wait_timer, 1);
    return 0;
}

int waiting_exit(struct ui_client *head, const char *, void *)
{
    stop_timer(call_ctx(head)->call_wait_timer);
    return 0;
}

int waiting_mute(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    toggle_mute(ctx);
    // The muted screen is a different text, not just an added icon, so the whole screen is drawn
    // again after the toggle.
    show_waiting_call(ctx, waiting_notice);
    return 0;
}

// Held by the far end.

int hold_music(struct ui_client *head, const char *, void *)
{
    struct audio_path *a = call_ctx(head)->audio;
    if (a) {
        earpiece_output(a);
        a->ops->stop_music(a);
        ringer_output(a);
        a->ops->play_music(a, "music");
    }
    return 0;
}

// Asks for the hang-up and leaves the rest to the OnIdle row. Unlike phonectl_hang_up, it neither
// unmutes nor loads the idle screen.
int held_end_key(struct ui_client *head, const char *, void *)
{
    send_command(call_ctx(head), "hu");
    return 0;
}

int far_end_retrieves(struct ui_client *head, const char *, void *)
{
    load_calling(call_ctx(head), -1);
    return 0;
}

int call_waits_while_held(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    show_waiting_call(ctx, held_waiting_notice);
    load_call_state(ctx, "IN CALL WAITING 2 STATE", in_call_waiting_2_state, -1);
    return 0;
}

// Waiting while held: one timer, its callback switched from step to step.

void alert_ring_off(void *ctx);
void alert_ring_on(void *ctx);

// Arms the next step of the alert. The callback and interval are replaced before the start,
// because the same timer serves all the steps.
void alert_next(struct phonectl_struct *ctx, timer_callback step, uint32_t ms)
{
    set_timer_callback(ctx->call_wait_timer, step);
    set_timer_interval(ctx->call_wait_timer, ms);
    start_timer(ctx->call_wait_timer, 1);
}

void alert_tone(void *context)
{
    // Has to come before alert_next, as the tone function stops the timer that alert_next then
    // starts.
    play_call_wait_tone(context);
    alert_next(call_ctx(context), alert_ring_on, alert_gap_ms);
}

void ring_the_speaker(struct phonectl_struct *ctx)
{
    if (struct audio_path *a = ctx->audio) {
        ringer_output(a);
        a->ops->play_music(a, "music");
    }
}

void alert_ring_on(void *context)
{
    struct phonectl_struct *ctx = call_ctx(context);
    // enable_speaker also serves as the memory of a first ring. At 0 the ring is timed and
    // alert_ring_off follows; at 1 the ring has been given once, and no further step is armed.
    if (enable_speaker == 1) {
        // The second ring goes on until the state is left.
        ring_the_speaker(ctx);
        return;
    }
    enable_speaker = 1;
    ring_the_speaker(ctx);
    alert_next(ctx, alert_ring_off, alert_ring_ms);
}

void alert_ring_off(void *context)
{
    struct phonectl_struct *ctx = call_ctx(context);
    if (struct audio_path *a = ctx->audio) {
        earpiece_output(a);
        a->ops->stop_music(a);
    }
    // enable_speaker is left at 1, which makes the next alert_ring_on choose the ring without an
    // end.
    alert_next(ctx, alert_tone, alert_gap_ms);
}

// Starts the alert one second after entry. Entered with enable_speaker at 0, the steps are: tone
// at 1000 ms, ring from 2000 to 12000 ms, tone again at 13000 ms, and from 14000 ms a ring that
// lasts until the state is left.
int waiting2_enter(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    if (struct audio_path *a = ctx->audio) {
        earpiece_output(a);
        a->ops->stop_music(a);
    }
    alert_next(ctx, alert_tone, alert_gap_ms);
    return 0;
}

int waiting2_exit(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // Back to 0, so that the next visit to this state begins with a timed ring again.
    enable_speaker = 0;
    stop_timer(ctx->call_wait_timer);
    // waiting_enter only starts the timer and depends on the callback and interval it already
    // holds. Without these two lines, a later call waiting while talking would run whichever alert
    // step was set last.
    set_timer_callback(ctx->call_wait_timer, play_call_wait_tone);
    set_timer_interval(ctx->call_wait_timer, call_wait_ms);
    return 0;
}

int waiting_call_ended_while_held(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    show_in_call_screen(ctx);
    // waiting2_enter stopped the hold music. The timeout of 1 lets the held state's OnTimedOut
    // row, hold_music, start it again.
    load_call_state(ctx, "IN HELD STATE", in_held_state, 1);
    return 0;
}

bool only_dtmf_keys(const char *text)
{
    // The accepted run must cover the whole text: "12#" gives 3 of 3 and passes, "12a" gives 2 of
    // 3 and fails. Empty text is refused by the first test, since 0 would equal 0.
    return *text && strspn(text, "1234567890*#") == strlen(text);
}

} // namespace

// The rows shared by the talking screen and the call-waiting screen.
#define CALL_ROWS                                                                                                   \
    {".enter", hide_shown_volume_icon}, {".exit", hide_shown_volume_icon}, {"OnInput", calling_input},             \
        {"OnIdle", idle_clear_call}, {"OnTimedOut", phonectl_update_call_time},                                    \
        {"OnLRKeyPress", set_volume_in_calling_state}, {"OnRgvolKeyPress", set_volume_in_calling_state},            \
        {"OnKtvolKeyPress", set_volume_in_calling_state}, {"OnUpDownKeyPress", vellum_set_volume},                  \
        {"OnKeyPress", phonectl_send_dtmf}, {"OnPoundKeyPress", phonectl_send_dtmf},                               \
        {"OnESCKeyPress", phonectl_hang_up}, {"OnEnterKeyPress", phonectl_send_key},                               \
        {"OnTransferKeyPress", phonectl_send_key}, {"OnFlashKeyPress", phonectl_send_key},                         \
        {"OnMessageKeyPress", phonectl_send_key}, {"OnHoldKeyPress", phonectl_hold_in_calling_state},              \
        {"OnDisplay", nothing}, {"OnUpdateCallInfo", phonectl_update_call_info},                                   \
        {"OnIncomingCall", phonectl_handle_incoming_call}, {"ETH0UnLink", eth0_unlink},                            \
        {"OnCancelKeyPress", calling_cancel}, {"OnQueuePress", phonectl_queue}, {"OnCDR", phonectl_call_end_check}, \
        {"OnHeld", far_end_holds}

// A null row closes this table and the others below, so new rows belong above it.
const struct ui_state_row in_ringing_state[] = {
    {".enter", ringing_enter},
    {".exit", ringing_exit},
    {"OnLRKeyPress", ringer_volume_key},
    {"OnRgvolKeyPress", ringer_volume_key},
    {"OnKtvolKeyPress", key_tone_volume_key},
    {"OnEnterKeyPress", phonectl_send_key},
    {"OnUpdateCallInfo", phonectl_update_call_info},
    {"OnESCKeyPress", phonectl_hang_up},
    {"OnCDR", phonectl_hang_up},
    {nullptr, nullptr},
};

const struct ui_state_row adjust_volume_in_ringing_state[] = {
    {".enter", adjust_enter},
    {".exit", adjust_exit},
    {"OnTimedOut", adjust_timed_out},
    {"OnLRKeyPress", set_volume_in_ringing_state},
    {"OnCancelKeyPress", adjust_cancel},
    {"OnSTOKeyPress", adjust_store},
    {nullptr, nullptr},
};

const struct ui_state_row in_calling_state[] = {
    {"OnMuteKeyPress", mutekey_pressed_in_calling_state},
    CALL_ROWS,
    {"OnPendingCall", call_waits},
    {nullptr, nullptr},
};

// CALL_ROWS brings its own .enter and .exit rows, so this table has two of each, with the tone and
// timer rows first. Keep that order when adding rows.
const struct ui_state_row in_call_waiting_state[] = {
    {".enter", waiting_enter},
    {".exit", waiting_exit},
    {"OnMuteKeyPress", waiting_mute},
    CALL_ROWS,
    {nullptr, nullptr},
};

// phonectl_call_end_check loads this with a timeout of 2. The timeout and the ESC key lead to the
// same phonectl_hang_up, so the state can end without a key press.
const struct ui_state_row waiting_call_end_state[] = {
    {".enter", nothing},
    {".exit", nothing},
    {"OnTimedOut", phonectl_hang_up},
    {"OnESCKeyPress", phonectl_hang_up},
    {nullptr, nullptr},
};

// The call ended at the far end while another waits: the waiting call is
// shown, and END takes it as while held (voipd's "idle" after the "hu"
// connects it); no key brings the ended call's screen back.
int waiting_after_call_end_enter(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    show_waiting_call(ctx, held_waiting_notice);
    // The tone function stops call_wait_timer and this state does not start it again, so the tone
    // sounds once on entry.
    play_call_wait_tone(ctx);
    return 0;
}

// With "PENDING" in the caller text, END writes only "hu" and the screen stays. OnIdle then runs
// idle_clear_call, which finds the same mark and writes "hd" and "hf".
const struct ui_state_row waiting_after_call_end_state[] = {
    {".enter", waiting_after_call_end_enter},
    {"OnESCKeyPress", phonectl_hang_up},
    {"OnIdle", idle_clear_call},
    {"OnCDR", phonectl_hang_up},
    {"OnUpdateCallInfo", phonectl_update_call_info},
    {"OnIncomingCall", phonectl_handle_incoming_call},
    {nullptr, nullptr},
};

const struct ui_state_row in_held_state[] = {
    {"OnIdle", idle_clear_call},
    {"OnTimedOut", hold_music},
    {"OnESCKeyPress", held_end_key},
    {"OnDisplay", nothing},
    {"OnUpdateCallInfo", phonectl_update_call_info},
    {"OnIncomingCall", phonectl_handle_incoming_call},
    {"OnRetrieved", far_end_retrieves},
    {"OnPendingCall", call_waits_while_held},
    {nullptr, nullptr},
};

const struct ui_state_row in_call_waiting_2_state[] = {
    {".enter", waiting2_enter},
    {".exit", waiting2_exit},
    {"OnIdle", idle_clear_call},
    {"OnESCKeyPress", phonectl_hang_up},
    {"OnRetrieved", far_end_retrieves},
    {"OnCDR", waiting_call_ended_while_held},
    {nullptr, nullptr},
};

// Takes both the ui_client pointer of a handler and the context of a timer. The cast adjusts no
// address, so head has to stay the first member of phonectl_struct.
struct phonectl_struct *call_ctx(void *head)
{
    return static_cast<struct phonectl_struct *>(head);
}

// Lets handlers index or scan the text at once. phonectl_send_key, for one, reads the first
// character, which is the terminator when the event carries no data.
const char *event_text(void *data)
{
    return data ? static_cast<const char *>(data) : "";
}

void send_command(struct phonectl_struct *ctx, const char *command)
{
    voipdctrl_write(ctx, command, int(strlen(command)));
}

bool call_muted(struct phonectl_struct *ctx)
{
    return ctx->audio && ctx->audio->mute;
}

void load_call_state(struct phonectl_struct *ctx, const char *name, const struct ui_state_row *table, int timeout)
{
    ui_client_load_state(&ctx->head, name, table, timeout);
}

int hide_shown_volume_icon(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    if (ctx->volume_icon_shown)
        hide_vol_icon(ctx);
    return 0;
}

bool caller_pending(struct phonectl_struct *ctx)
{
    return strstr(ctx->caller, "PENDING") != nullptr;
}

void waiting_call_text(struct phonectl_struct *ctx, char *out, size_t size)
{
    // With no blank, strcspn returns the full length: "1234 PENDING" gives "1234", and "1234"
    // stays whole. A text that begins with a blank gives an empty result.
    size_t n = strcspn(ctx->caller, " ");
    snprintf(out, size, "%.*s", int(n), ctx->caller);
}

int hand_up(struct phonectl_struct *ctx)
{
    send_command(ctx, "hu");
    return 0;
}

int phonectl_send_key(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // Only the first character decides. Anything but 'S' or 'h', including empty text, is dropped
    // without a command.
    char key = event_text(data)[0];
    if (key == 'S') {
        // The ACP line decides the output where the back end reads it;
        // the answer goes out either way.
        acp_output_from_line(ctx->audio);
        send_command(ctx, "hd");
    } else if (key == 'h') {
        ctx->holding = 1;
        send_command(ctx, "hf");
    }
    return 0;
}

int phonectl_hang_up(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    mute_off(ctx);
    send_command(ctx, "hu");
    // With a call pending, the screen is left to idle_clear_call, which tests the same caller text
    // when the idle event comes. The text must therefore not be cleared here.
    if (!caller_pending(ctx))
        load_idle(ctx, 0);
    return 0;
}

// Takes the number up to the first comma and the seconds after the second one: "1234,DESK,75"
// gives "1234" and 75. With fewer than two commas the seconds become 0, so the call time starts
// over. The number is cut to 63 characters.
void parse_cid_and_time(struct phonectl_struct *ctx, const char *text, char *number)
{
    const char *first = strchr(text, ',');
    size_t n = first ? size_t(first - text) : strlen(text);
    snprintf(number, 64, "%.*s", int(n), text);
    const char *second = first ? strchr(first + 1, ',') : nullptr;
    ctx->call_seconds = second ? atoi(second + 1) : 0;
}

void remember_party(struct phonectl_struct *ctx, const char *number, const char *name)
{
    snprintf(ctx->party_name, sizeof ctx->party_name, "%s", name);
    snprintf(ctx->party_number, sizeof ctx->party_number, "%s", number);
}

int phonectl_update_call_info(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    const char *text = event_text(data);
    char number[64];
    parse_cid_and_time(ctx, text, number);
    // The name between the first two commas, when the text has one.
    const char *first = strchr(text, ',');
    const char *second = first ? strchr(first + 1, ',') : nullptr;
    std::string name = second ? std::string(first + 1, second) : "";
    // A bare number that matches the remembered one keeps its name: "1234,DESK,0" followed by
    // "1234" still has DESK. A bare "5678" stores an empty name instead, so DESK cannot appear
    // beside the wrong number.
    if (!name.empty() || strcmp(number, ctx->party_number) != 0)
        remember_party(ctx, number, name.c_str());
    // Only the number is stored, without a comma, which is the case in which split_remote_party
    // falls back on the remembered name.
    snprintf(ctx->remote_party, sizeof ctx->remote_party, "%s", number);
    load_calling(ctx, 0);
    return 0;
}

void get_callinfo(const char *text, char *number, char *name)
{
    std::string n, m;
    bool in_name = false;
    // Each comma starts the name afresh, so the part after the last comma wins, and ')' is dropped
    // wherever it stands. "12,A,B)" gives the number "12" and the name "B".
    for (const char *p = text; *p; p++) {
        if (*p == ',') {
            in_name = true;
            m.clear();
        } else if (*p != ')') {
            (in_name ? m : n) += *p;
        }
    }
    snprintf(number, 64, "%s", n.empty() ? "UNKNOWN" : n.c_str());
    snprintf(name, 256, "%s", m.empty() ? "GUEST" : m.c_str());
}

void split_remote_party(struct phonectl_struct *ctx)
{
    get_callinfo(ctx->remote_party, ctx->remote_number, ctx->remote_name);
    // Replaces the "GUEST" that get_callinfo put in, but only for a text without a comma, a name
    // that is not empty and a number that matches the remembered one.
    if (!strchr(ctx->remote_party, ',') && ctx->party_name[0] && strcmp(ctx->remote_number, ctx->party_number) == 0)
        snprintf(ctx->remote_name, sizeof ctx->remote_name, "%s", ctx->party_name);
}

void show_in_call_screen(struct phonectl_struct *ctx)
{
    // Besides preparing the text, this refreshes remote_number, which phonectl_call_end_check
    // compares with cdr_number.
    split_remote_party(ctx);
    char screen[512];
    if (call_muted(ctx))
        snprintf(screen, sizeof screen,
                 "disp\n<M%s\n<M%s\n<M    Call In Progress    \n<M      MICROPHONE MUTE     \n\nnotify\n<MPress FCN 6 "
                 "to\n<Menable microphone\n<MPress END to end call\n",
                 ctx->remote_name, ctx->remote_number);
    else
        snprintf(screen, sizeof screen,
                 "disp\n<M%s\n<M%s\n<MCall In Progress\n\nnotify\n<MPress HLD to hold\n<Mor more options\n<MPress END "
                 "to end call\n",
                 ctx->remote_name, ctx->remote_number);
    ui_client_display(&ctx->head, screen);
    if (call_muted(ctx))
        mute_icon(ctx, 1);
}

void show_segment_call(struct phonectl_struct *ctx)
{
    const char *head = phonectl_tr("CONNECT WITH:\n");
    char text[1024];
    // Only DISPLAY_SEGMENT0 gets the mute text. Other displays that come here use the plain
    // layouts below even while muted.
    if (ctx->display_kind == DISPLAY_SEGMENT0 && call_muted(ctx)) {
        if (ctx->caller[0])
            snprintf(text, sizeof text, "%s%s\n%s\n\n%s %s ", head, ctx->remote_party, ctx->call_time,
                     phonectl_tr("MUTE ON"), ctx->caller);
        else
            snprintf(text, sizeof text, "%s%s\n%s\n\n%s  ", head, ctx->remote_party, ctx->call_time,
                     phonectl_tr("MUTE ON"));
    } else if (ctx->caller[0]) {
        snprintf(text, sizeof text, "%s%s\n%s\n%s\n", head, ctx->remote_party, ctx->call_time, ctx->caller);
    } else {
        snprintf(text, sizeof text, "%s%s\n%s\n\n", head, ctx->remote_party, ctx->call_time);
    }
    if (ctx->off_hook == 1 && ctx->display_kind == DISPLAY_SEGMENT0)
        snprintf(text + strlen(text), sizeof text - strlen(text), "%s", phonectl_tr("HANDFREE"));
    // Cuts a long text to 127 characters, so the HANDFREE mark at the end is the first thing lost.
    // A shorter text has already ended before this byte and is not changed.
    text[segment_text_max] = 0;
    ui_client_display(&ctx->head, text);
}

void set_call_time(struct phonectl_struct *ctx)
{
    int s = ctx->call_seconds;
    // 3725 seconds give 01:02:05. The hours wrap after 99, so 360000 seconds show 00:00:00 again.
    snprintf(ctx->call_time, sizeof ctx->call_time, "%.02d:%.02d:%.02d", s / 3600 % 100, s / 60 % 60, s % 60);
    // Counted after the text is made, so a call that starts at 0 first shows 00:00:00.
    ctx->call_seconds++;
}

int phonectl_update_call_time(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    change_channel(ctx, 1);
    ctx->volume_target = 1;
    if (ctx->volume_icon_shown) {
        hide_vol_icon(ctx);
        return 0;
    }
    set_call_time(ctx);
    if (ctx->display_kind == DISPLAY_COLOUR)
        show_in_call_screen(ctx);
    else
        show_segment_call(ctx);
    // Loading the table again keeps the display running, as this handler is its OnTimedOut row.
    // The time counts these passes rather than reading a clock; phonectl_update_call_info sets it
    // from the event text.
    load_calling(ctx, -1);
    ctx->volume_target = 1;
    return 0;
}

int phonectl_send_dtmf(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    const char *keys = event_text(data);
    if (!only_dtmf_keys(keys))
        return 0;
    ctx->volume_target = 4;
    const char *inband = getsyscfg("INBAND_DTMF");
    // A missing setting counts as out of band, as does any value other than "1".
    bool in_band = inband && strcmp(inband, "1") == 0;
    struct audio_path *a = ctx->audio;
    if (a) {
        a->inband_dtmf = in_band;
        // key_tone takes a single key, so of the text "12" only the '1' sounds here, while out of
        // band both characters are sent below.
        if (ctx->kt_level != 0)
            key_tone(a, (unsigned char)keys[0]);
    }
    // In band the DSP sends the digit into the call itself.
    if (!in_band)
        send_command(ctx, keys);
    return 0;
}

// With a call waiting, the number of the ended call decides. If it is the party on the screen, the
// waiting call takes over; if not, the talking state stays. With none waiting, the end state is
// loaded with a timeout of 2.
int phonectl_call_end_check(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    if (strstr(ctx->caller, "pending") || caller_pending(ctx)) {
        // The party talked to hung up: the waiting call is what is left.
        if (strcmp(ctx->cdr_number, ctx->remote_number) == 0)
            load_call_state(ctx, "CALL WAITING AFTER CALL END", waiting_after_call_end_state, -1);
        return 0;
    }
    load_call_state(ctx, "IN WAITING CALL END STATE", waiting_call_end_state, 2);
    return 0;
}

int mutekey_pressed_in_calling_state(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    toggle_mute(ctx);
    // The icon is not set here: the reload leads to phonectl_update_call_time, whose colour screen
    // sets it when muted.
    load_calling(ctx, 0);
    return 0;
}

int mutekey_pressed_in_idle_state(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    toggle_mute(ctx);
    // Read back through call_muted, so the icon gets 0 when there is no audio path.
    mute_icon(ctx, call_muted(ctx));
    load_idle(ctx, 0);
    return 0;
}

int mutekey_pressed_in_another_calling_state(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    toggle_mute(ctx);
    mute_icon(ctx, call_muted(ctx));
    load_call_state(ctx, "ANOTHER CALLING", another_call_in_progress_state, 0);
    return 0;
}

// Changes the mark and the icon but loads no table, so the current state goes on.
int mutekey_pressed(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    toggle_mute(ctx);
    mute_icon(ctx, call_muted(ctx));
    return 0;
}

void play_call_wait_tone(void *context)
{
    struct phonectl_struct *ctx = call_ctx(context);
    stop_timer(ctx->call_wait_timer);
    struct audio_path *a = ctx->audio;
    if (!a)
        return;
    // Tone 0 goes first because a back end may ignore a repeated word, as ep7211_play_tone does.
    // Without it, the second call-wait tone in a row would not sound.
    a->ops->play_tone(a, 0);
    a->ops->set_port(a, 32, ep_vol);
    a->ops->play_tone(a, call_wait_tone);
}

int skkey_press(struct phonectl_struct *ctx)
{
    struct audio_path *a = ctx->audio;
    bool can_call = ctx->cable_plugged == 1 && ctx->network_up == 1;
    // A press while ringing always silences the ring, but "hd" and off_hook need both the cable
    // and the network. off_hook is set here, not toggled, so the toggle below is skipped.
    if (a && a->ringing) {
        earpiece_output(a);
        a->ops->stop_music(a);
        a->ringing = 0;
        if (can_call) {
            ctx->off_hook = 1;
            phonectl_set_output(ctx, "speaker");
            send_command(ctx, "hd");
        }
        if (ctx->display_kind == DISPLAY_COLOUR)
            a->ops->mute(a, 0);
        return 0;
    }
    // Flips even when no call can be made, so the next press takes the other branch. With
    // hook_switch at 0 two presses write "hd" and then "hu"; with any other value only the output
    // changes.
    ctx->off_hook = !ctx->off_hook;
    if (ctx->off_hook) {
        if (can_call) {
            phonectl_set_output(ctx, "speaker");
            if (ctx->hook_switch == 0)
                send_command(ctx, "hd");
        }
    } else {
        phonectl_set_output(ctx, "handset");
        if (ctx->hook_switch == 0)
            send_command(ctx, "hu");
    }
    return 0;
}

int phonectl_handle_skkey(struct ui_client *head, const char *, void *)
{
    return skkey_press(call_ctx(head));
}
