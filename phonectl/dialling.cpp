// The dialling screen "AWAITING INPUT": off hook with the first digit, the
// typed number with backspace and automatic dialling after a pause, the
// redial shortcut, the call-queue key, and the calls placed for other
// screens.
#include "phonectl.h"

#include "audio_path.h"
#include "applog.h"
#include "calls.h"
#include "syscfg.h"
#include "timer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The colour display gets this text both as a screen and as the prompt of a digit entry, so one
// string keeps the two alike.
const char *const dial_screen = "<i1\ndisp\n<L \n<M \n<M \n\nnotify\n<MPress SND to place call\n<MPress CLR to "
                                "backspace\n<MPress END to cancel\n";
const char *const dial_keys = "1234567890*#";
// Time allowed on the screen while no digit is typed. Once there is a number, the auto-dial pause
// takes its place.
constexpr int no_input_s = 60;
// Replaces the auto-dial pause while the typed digits match a star command, so that a half-typed
// code is not dialled as a number.
constexpr int star_wait_s = 120;

// The cast holds as long as head stays the first member of phonectl_struct, because handlers are
// given the address of that member. Moving it would break each handler that calls this.
struct phonectl_struct *main_of(struct ui_client *head)
{
    return reinterpret_cast<struct phonectl_struct *>(head);
}

// Missing event data becomes an empty string, so handlers can read key[0] and take strlen without
// a null check of their own.
const char *key_of(void *data)
{
    return data ? static_cast<const char *>(data) : "";
}

// A setting that is absent counts as off, and so does any text other than exactly "1".
bool store_is_one(const char *name)
{
    const char *v = getsyscfg(name);
    return v && strcmp(v, "1") == 0;
}

void hang_up(struct phonectl_struct *ctx)
{
    voipdctrl_write(ctx, "hu", 2);
}

void copy_text(char *to, size_t size, const char *from)
{
    snprintf(to, size, "%s", from ? from : "");
}

// Serves both ".enter" and ".exit" of the dialling screen, so a volume icon left from before does
// not stay over the number, and one raised here does not follow to the next screen.
int enter_exit(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->volume_icon_shown)
        hide_vol_icon(ctx);
    return 0;
}

// A key starts a new number over the one a showing code put up.
void new_number(struct phonectl_struct *ctx, const char *key)
{
    copy_text(ctx->dial_buffer, sizeof ctx->dial_buffer, key);
    char prompt[128];
    if (ctx->display_kind == DISPLAY_COLOUR) {
        ui_client_display(&ctx->head, "ALPHABET:PHONE NO:");
        snprintf(prompt, sizeof prompt, "DTMF:%s", key);
    } else {
        snprintf(prompt, sizeof prompt, "%s%s", phonectl_tr("PHONE NO:\n"), key);
    }
    ui_client_input2(&ctx->head, prompt, "DTMF", int(strlen(key)), nullptr);
    // Ends the shown-number mode: the next key is appended to this number rather than replacing
    // it, and submitted input goes to input_text again.
    ctx->star_arg_mode = 0;
}

// Sounds the key, adds it to dial_buffer and reloads the screen, which starts the wait for
// automatic dialling anew after each key.
int key_pressing(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    const char *key = key_of(data);
    dial_key_audio(ctx, key[0]);
    if (ctx->audio)
        ctx->audio->inband_dtmf = 0;
    ctx->volume_target = 4;
    int t = get_auto_dial_timer();
    play_key_tone(ctx, key[0]);
    // A shown number gives way to a new one, unless the key goes on typing
    // a longer code ("*02" shows an address, "*02253310" resets).
    std::string longer = std::string(ctx->dial_buffer) + key;
    // With "*02" shown, a 2 gives "*022", which can still grow into "*02253310" and is appended
    // below; a 5 gives "*025", which leads to neither code here, and starts a new number.
    if (ctx->star_arg_mode == 4 && !starts_star_code(longer.c_str()) && !is_star_code(longer.c_str())) {
        new_number(ctx, key);
    } else if (key[0] && strspn(key, dial_keys) == strlen(key)) {
        // A key with a character outside dial_keys is dropped. One character is added per event,
        // and when the buffer has room for the terminator alone the digit is ignored, though the
        // wait still restarts.
        size_t n = strlen(ctx->dial_buffer);
        if (n < sizeof ctx->dial_buffer - 1) {
            ctx->dial_buffer[n] = key[0];
            ctx->dial_buffer[n + 1] = 0;
        }
    }
    // This test comes after the key has been added, so the star commands are matched against the
    // number including the newest digit.
    if (store_is_one("USER_CMD_ENABLE")) {
        start_timer(ctx->star_timer, 1);
        if (ctx->dial_buffer[0] && matching_star_cmd(ctx, ctx->dial_buffer))
            t = star_wait_s;
    }
    load_awaiting_input(ctx, t);
    return 0;
}

// Input is just stored here; dialling waits for enter_key_up. In a star code's argument step the
// text goes to star_code_input instead.
int on_input(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->star_arg_mode == 0) {
        copy_text(ctx->input_text, sizeof ctx->input_text, key_of(data));
    } else {
        // Set before the text is handed on, so the release of the same key finds it and does not
        // dial the argument as a number.
        ctx->input_used = 1;
        star_code_input(ctx, key_of(data));
    }
    return 0;
}

// SND's release dials what its press submitted, unless that was a star
// code's argument or the call is already placed.
int enter_key_up(struct ui_client *head, const char *event, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->input_used)
        return 0;
    // phonectl_dial clears input_text on its way, so it is given a copy. An empty text is passed
    // too and is taken there as a request to redial.
    std::string number = ctx->input_text;
    phonectl_dial(ctx, event, number.c_str());
    return 0;
}

// The key's meaning is settled in order: dial the number a star code has put up, do nothing on a
// complete star code, type "#" if the store says so, and otherwise redial, because phonectl_dial
// reads a leading "#" that way.
int pound_key(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->star_arg_mode == 4) {
        dial_shown_number(ctx);
        return 0;
    }
    if (is_star_code(ctx->dial_buffer))
        return 0;
    if (store_is_one("POUND_KEY_AS_DIGIT"))
        return key_pressing(head, event, data);
    phonectl_dial(ctx, event, "#");
    return 0;
}

// The end of the wait has three outcomes. A volume icon is cleared and the wait restarted with the
// number kept; a typed number is passed on for dialling; with nothing typed the line is hung up.
int timed_out(struct ui_client *head, const char *event, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    change_channel(ctx, 1);
    if (ctx->volume_icon_shown) {
        hide_vol_icon(ctx);
        load_awaiting_input(ctx, get_auto_dial_timer());
    } else if (ctx->dial_buffer[0]) {
        std::string number = ctx->dial_buffer;
        phonectl_dial_filter_start_cmd(ctx, event, number.c_str());
    } else {
        hang_up(ctx);
    }
    return 0;
}

int eth0_unlink(struct ui_client *head, const char *, void *)
{
    hang_up(main_of(head));
    return 0;
}

// Removes the last digit and restarts the wait. From "12" the remaining "1" gets the auto-dial
// pause; removing that too leaves nothing to dial, so the longer no_input_s applies. An empty
// buffer is left as it is.
int backspace(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    size_t n = strlen(ctx->dial_buffer);
    if (n > 0)
        ctx->dial_buffer[n - 1] = 0;
    load_awaiting_input(ctx, ctx->dial_buffer[0] ? get_auto_dial_timer() : no_input_s);
    return 0;
}

// Dials the typed number at once instead of waiting for the pause. Star codes and an empty buffer
// are left alone.
int hook_flash_up(struct ui_client *head, const char *event, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (is_star_code(ctx->dial_buffer) || !ctx->dial_buffer[0])
        return 0;
    std::string number = ctx->dial_buffer;
    phonectl_dial_filter_start_cmd(ctx, event, number.c_str());
    return 0;
}

// Goes to a short waiting state rather than straight to idle; its timeout or the END key then
// hangs up.
int call_ended(struct ui_client *head, const char *, void *)
{
    ui_client_load_state(head, "IN WAITING CALL END STATE", waiting_dial_end_state, 2);
    return 0;
}

// END, or the end of a call: the line hung up, the idle screen.
int hang_up_to_idle(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    hang_up(ctx);
    load_idle(ctx, 0);
    return 0;
}

int nothing(struct ui_client *, const char *, void *)
{
    return 0;
}

int on_idle(struct ui_client *head, const char *event, void *data)
{
    return idle_clear_call(head, event, data);
}

// The speaker key: with the handset on hook and a number typed, the
// speaker is taken and the number dialled.
int speaker_key(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    // The hook state and the number are both read before the speaker key is handled, so the
    // decision rests on how things stood when the key was pressed.
    bool dial_typed = !ctx->off_hook && ctx->dial_buffer[0];
    std::string number = ctx->dial_buffer;
    phonectl_handle_skkey(head, event, data);
    if (dial_typed)
        phonectl_dial_filter_start_cmd(ctx, event, number.c_str());
    return 0;
}

int connected(struct ui_client *head, const char *, void *)
{
    load_call_state(main_of(head), "IN CALLING STATE", in_calling_state, 0);
    return 0;
}

// The queue key's steps: "hf"; 1 s; ":transfer", "queue_9"; 1 s; "hu" and
// the idle screen.
struct timer *queue_timer;
// 0 when no sequence runs, 1 after "hf" has been sent, 2 after the transfer. A value other than 0
// makes phonectl_queue ignore further presses.
int queue_step;

// Timer callback that runs one step per expiry. Step 1 sends the transfer and rearms the timer;
// the next expiry hangs up and returns to idle.
void queue_next(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    if (queue_step == 1) {
        voipdctrl_write(ctx, ":transfer", 9);
        voipdctrl_write(ctx, "queue_9", 7);
        queue_step = 2;
        start_timer(queue_timer, 1);
        return;
    }
    // Cleared when the sequence ends, or the queue key would stay ignored from then on.
    queue_step = 0;
    hang_up(ctx);
    load_idle(ctx, 0);
}

} // namespace

// Event names paired with their handlers, ended by the null row. SND needs two rows working
// together: "OnInput" stores the submitted text and "OnEnterKeyUp" dials it.
const struct ui_state_row awaiting_input_state[] = {
    {".enter", enter_exit},
    {".exit", enter_exit},
    {"OnIdle", on_idle},
    {"OnKeyPress", key_pressing},
    {"OnInput", on_input},
    {"OnEnterKeyUp", enter_key_up},
    {"OnSTOKeyUP", phonectl_store_typed_number},
    {"OnPoundKeyPress", pound_key},
    {"OnAppDial", phonectl_app_dial},
    {"OnESCKeyPress", hang_up_to_idle},
    {"OnTimedOut", timed_out},
    {"ETH0UnLink", eth0_unlink},
    {"OnUpDownKeyPress", handle_calllist_or_phonebook},
    {"OnIncomingCall", phonectl_handle_incoming_call},
    {"OnCancelKeyPress", backspace},
    {"OnHookFlashUP", hook_flash_up},
    {"OnQueuePress", phonectl_queue},
    {"OnCDR", call_ended},
    {"OnSKeyPress", speaker_key},
    {"OnFlashKeyDown", phonectl_send_key},
    {"OnUpdateCallInfo", phonectl_update_call_info},
    {"OnDisplay", nothing},
    {"OnTransferKeyPress", phonectl_send_key},
    {"OnFlashKeyPress", phonectl_send_key},
    {"OnMessageKeyPress", phonectl_send_key},
    {"OnConnected", connected},
    {nullptr, nullptr},
};

const struct ui_state_row waiting_dial_end_state[] = {
    {".enter", nothing},
    {".exit", nothing},
    {"OnTimedOut", hang_up_to_idle},
    {"OnESCKeyPress", hang_up_to_idle},
    {nullptr, nullptr},
};

// Shared by each path that enters or refreshes the dialling screen. The caller chooses the
// timeout, since that depends on whether a number is typed, could be a star code or is already
// placed.
void load_awaiting_input(struct phonectl_struct *ctx, int timeout)
{
    ui_client_load_state(&ctx->head, "AWAITING INPUT", awaiting_input_state, timeout);
}

namespace {

// One test for both functions below, so dial_key_audio leaves the output alone in exactly the
// cases where play_key_tone sets it. Key 0, from an empty key string, makes no tone.
bool key_tone_follows(struct phonectl_struct *ctx, int key)
{
    return ctx->audio && ctx->kt_level != 0 && key != 0;
}

} // namespace

// Prepares the audio for a key press and has to run before play_key_tone: the music stop and the
// play_tone call here would otherwise come after the key's own tone had started.
void dial_key_audio(struct phonectl_struct *ctx, int key)
{
    struct audio_path *a = ctx->audio;
    if (!a)
        return;
    // A key tone selects its own output straight after: the earpiece would
    // be replaced before anything sounds through it.
    if (!key_tone_follows(ctx, key)) {
        if (!acp_out)
            a->ops->set_port(a, 48, 0);
        a->ops->set_port(a, 32, ep_vol);
    }
    a->ops->stop_music(a);
    a->ops->play_tone(a, 0);
}

void play_key_tone(struct phonectl_struct *ctx, int key)
{
    struct audio_path *a = ctx->audio;
    if (!key_tone_follows(ctx, key))
        return;
    if (!acp_out)
        a->ops->set_port(a, 48, 5);
    a->ops->set_port(a, 32, kt_vol);
    // The cast keeps a character above 127 from reaching the driver call as a negative number.
    a->ops->play_dtmf(a, static_cast<unsigned char>(key));
}

// Starts a call from a digit typed before the dialling screen is up. The digit is parked in
// pre_dial, from where phonectl_start_dial moves it into dial_buffer, so the first key is not
// lost. "#" does nothing here.
int phonectl_handfree_dial(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    const char *key = key_of(data);
    if (key[0] == '#')
        return 0;
    mute_off(ctx);
    dial_key_audio(ctx, key[0]);
    ctx->volume_target = 4;
    play_key_tone(ctx, key[0]);
    // Stored before "hd" is sent, so the digit is in place by the time the dialling screen is
    // started.
    copy_text(ctx->pre_dial, sizeof ctx->pre_dial, key);
    voipdctrl_write(ctx, "hd", 2);
    return 0;
}

// Opens the dialling screen with a clean slate: empty buffer, SND's release armed again and no
// star code argument pending. It begins either empty or with the number left in pre_dial, which
// can be one digit or a whole redial number.
int phonectl_start_dial(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    size_t n = strlen(ctx->pre_dial);
    star_code_screen_left();
    ctx->dial_buffer[0] = 0;
    ctx->input_used = 0;
    if (ctx->audio)
        ctx->audio->ops->enable_dtmf(ctx->audio, 1);
    copy_text(ctx->call_time, sizeof ctx->call_time, "00:00:00");
    ctx->star_arg_mode = 0;
    setsyscfg("DIS_POUND_KEY_AS_DIGIT_THIS", "0");
    // The handset output is selected here just for a start without a parked number; with one, the
    // output stays as it is.
    if (ctx->off_hook == 0 && n == 0) {
        phonectl_set_output(ctx, "handset");
        ctx->off_hook = 1;
    }
    int t = get_auto_dial_timer();
    bool colour = ctx->display_kind == DISPLAY_COLOUR;
    if (n > 0) {
        copy_text(ctx->dial_buffer, sizeof ctx->dial_buffer, ctx->pre_dial);
        if (colour)
            ui_client_input2(head, dial_screen, "DTMF", 0, ctx->pre_dial);
        else
            ui_client_input2(head, "", "DTMF", int(n), nullptr);
        // Cleared after its last use: both the buffer copy and the colour prompt above read it.
        // Left set, it would turn up again at the next start.
        ctx->pre_dial[0] = 0;
    } else if (colour) {
        ui_client_display(head, dial_screen);
        ui_client_input2(head, dial_screen, "DTMF", 0, nullptr);
    } else {
        ui_client_input2(head, phonectl_tr("PHONE NO:\n"), "DTMF", 0, nullptr);
    }
    load_awaiting_input(ctx, n > 0 ? t : no_input_s);
    return 0;
}

// Places a call to the number, or prepares a redial when the number is null, empty or begins with
// "#" or "S". Returns 0, or -1 when voipd could not be sent the digits.
int phonectl_dial(struct phonectl_struct *ctx, const char *, const char *number)
{
    phonectl_set_output(ctx, "handset");
    ctx->off_hook = 1;
    struct audio_path *a = ctx->audio;
    acp_output_from_line(a);
    if (a)
        a->ops->play_tone(a, 0);
    if (!number || !number[0] || number[0] == '#' || number[0] == 'S') {
        // With no earlier number there is nothing to redial; the call succeeds, with the output
        // already on the handset.
        if (!ctx->redial[0])
            return 0;
        voipdctrl_write(ctx, "hd", 2);
        // A redial is not sent at once. The number goes through pre_dial to the dialling screen as
        // if it had been typed, and can be edited there until the auto-dial pause ends.
        copy_text(ctx->pre_dial, sizeof ctx->pre_dial, ctx->redial);
        return phonectl_start_dial(&ctx->head, nullptr, nullptr);
    }
    // The caller's pointer may lead into a ctx field that is rewritten below, so everything from
    // here on uses this copy. The redial number is saved before sending, which keeps it available
    // after a failure.
    std::string text = number;
    copy_text(ctx->redial, 128, text.c_str());
    if (a)
        a->ops->play_tone(a, 0);
    if (voipdctrl_write_dial_digit(ctx, text.c_str(), int(text.size())) < 0) {
        app_log(2, "FAILED");
        phonectl_clear_call(ctx);
        return -1;
    }
    // Tells enter_key_up that the call is placed, so the release of SND does not dial a second
    // time. This matters on the colour display, where input_text is filled again just below.
    ctx->input_used = 1;
    ctx->input_text[0] = 0;
    copy_text(ctx->remote_party, sizeof ctx->remote_party, text.c_str());
    copy_text(ctx->remote_number, sizeof ctx->remote_number, text.c_str());
    remember_party(ctx, text.c_str(), "");
    if (ctx->display_kind == DISPLAY_COLOUR) {
        fprintf(stderr, "%s:%d: %s dialing\n", __func__, __LINE__, text.c_str());
        copy_text(ctx->input_text, sizeof ctx->input_text, text.c_str());
        char screen[256];
        snprintf(screen, sizeof screen, "disp\n<S \n<M%s\n<LDialing\n\nnotify\n<MPress END to end call\n",
                 ctx->remote_number);
        ui_client_display(&ctx->head, screen);
    }
    // The timeout is -1 instead of the auto-dial pause because dial_buffer is not cleared here,
    // and timed_out would pass the same number on again.
    load_awaiting_input(ctx, -1);
    return 0;
}

// Sends "hd" before the number, since this request can come from outside the dialling screen where
// no key has taken the line yet.
int phonectl_app_dial(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    voipdctrl_write(ctx, "hd", 2);
    std::string number = key_of(data);
    return phonectl_dial(ctx, event, number.c_str());
}

// Starts the queue sequence that queue_next completes. A press while one is running is ignored,
// which keeps two sequences from mixing their commands.
int phonectl_queue(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (queue_step != 0)
        return 0;
    // Created on first use and then kept for later presses, so its callback goes on receiving the
    // ctx of that first press.
    if (!queue_timer)
        queue_timer = create_timer(1000, ctx, queue_next);
    voipdctrl_write(ctx, "hf", 2);
    queue_step = 1;
    start_timer(queue_timer, 1);
    return 0;
}
