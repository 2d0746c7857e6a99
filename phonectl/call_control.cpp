// Hold, transfer and conference from the keys, and the release of a call:
// the call logic is voipd's; these screens send its commands and follow
// the texts that come back.
#include "calls.h"

#include "audio_path.h"

#include "applog.h"
#include "syscfg.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs a held call to its end: a second number, blind or attended transfer, conference and
// release. Each screen is a table of events and handlers; a handler sends voipd commands, updates
// the shared context and loads the next table. Typing leads from hold_state to
// awaiting_input_in_hold_state, and an answer to another_call_in_progress_state, where conference
// or release follows. hold_digits keeps the number as typed and hold_input as submitted: blind
// transfer reads the first, a third-party call the second. phonectl_hold_in_calling_state clears
// both on the way in; phonectl_clear_call and idle_clear_call return the audio to rest.
constexpr int typing_s = 60;

bool pbx2(struct phonectl_struct *ctx)
{
    // The mode is kept as a character, so it is compared with '2' and not with 2. In this mode the
    // third party serves attended transfer, and conference_key does nothing.
    return ctx->pbx_mode == '2';
}

// `form` is a printf format with a single %s, which takes `value`. Text beyond 511 characters is
// cut.
void show(struct phonectl_struct *ctx, const char *form, const char *value)
{
    char screen[512];
    snprintf(screen, sizeof screen, form, value);
    ui_client_display(&ctx->head, screen);
}

void show_hold_screen(struct phonectl_struct *ctx)
{
    show(ctx,
         pbx2(ctx) ? "disp\n<M%s\n<MCall Holding\n\nnotify\n<MPress HLD to retrieve call\n<MDial ext. & END to "
                     "transfer\n<MDial 3rd party & SND\n<Mfor attended transfer\n<MPress END to end call\n"
                   : "disp\n<M%s\n<MCall Holding\n\nnotify\n<MPress HLD to retrieve call\n<MDial ext. & END to "
                     "transfer\n<MDial 3rd party & SND\n<Mfor conference\n<MPress END to end call\n",
         ctx->remote_number);
}

// The common resting steps of both clear operations.
void rest(struct phonectl_struct *ctx)
{
    // Without an audio path the sounds and the saving are skipped, but the output and the speaker
    // icon still go back to the handset.
    if (struct audio_path *a = ctx->audio) {
        earpiece_output(a);
        a->ops->stop_music(a);
        a->ops->play_tone(a, 0);
        a->ops->enable_dtmf(a, 0);
        // The levels are written before the changed mark is cleared below.
        save_volume_and_gray(a->speaker, a->handset, a->ring, a->gray);
    }
    ctx->volume_changed = 0;
    phonectl_set_output(ctx, "handset");
    speaker_icon(ctx, 0);
}

void setfm(struct phonectl_struct *ctx, int value)
{
    if (struct audio_path *a = ctx->audio)
        a->ops->setfm(a, value);
}

// A digit typed in the hold screens: the earpiece, no sound, the key tone.
void typed_key(struct phonectl_struct *ctx, int key)
{
    if (struct audio_path *a = ctx->audio) {
        earpiece_output(a);
        a->ops->stop_music(a);
        a->ops->play_tone(a, 0);
        ctx->volume_target = 4;
        // The tone comes last, so that the stops above cannot cut it off. At key-tone level 0 the
        // key stays silent.
        if (ctx->kt_level != 0)
            key_tone(a, key);
    } else {
        ctx->volume_target = 4;
    }
}

// A transfer target that is the phone itself or the held party.
bool refused_target(struct phonectl_struct *ctx, const char *number)
{
    const char *own = getsyscfg("SIP_LOCAL_PHONE_NUM");
    // A missing own number leaves just the held party to compare. The match is on exact text: with
    // own number 201, "201" is refused while "0201" goes on.
    if ((own && strcmp(number, own) == 0) || strcmp(number, ctx->remote_number) == 0) {
        show(ctx, "disp\n<MCannot transfer to\n<M%s\n\nnotify\n<MPress END to try again\n", number);
        // Both the timeout and END lead from this state back to the hold screen through
        // input_error_over. Returning true tells the caller to drop the number and send nothing.
        load_call_state(ctx, "INPUT ERROR IN HOLD STATE", input_error_in_hold_state, 2);
        return true;
    }
    return false;
}

// A caller text that ends while a call is held hangs up. A bare "SCRI"
// while none was shown (the end of voipd's connect or refresh texts, which
// may arrive after a quick hold key) changes nothing.
int hold_scri(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    if (!event_text(data)[0])
        return 0;
    send_command(ctx, "hu");
    load_idle(ctx, 0);
    return 0;
}

int hold_dial_out(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    show_hold_screen(ctx);
    // Both copies are emptied, so that a number left from an earlier attempt is neither dialled
    // nor keeps hold_retrieve from working.
    ctx->hold_digits[0] = ctx->hold_input[0] = 0;
    if (ctx->audio)
        ctx->audio->ops->enable_dtmf(ctx->audio, 1);
    setsyscfg("DIS_POUND_KEY_AS_DIGIT_THIS", "0");
    return 0;
}

int hold_first_key(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    char key = event_text(data)[0];
    // '#' cannot open a number, though hold_next_key accepts it as a later digit. An empty text is
    // no key at all.
    if (key == '#' || key == 0)
        return 0;
    // Overwrites whatever was kept, so the number starts with this key; hold_next_key appends the
    // rest.
    snprintf(ctx->hold_digits, sizeof ctx->hold_digits, "%c", key);
    mute_off(ctx);
    typed_key(ctx, (unsigned char)key);
    // The prompt is handed the first digit, which was typed before the prompt existed.
    ui_client_input2(&ctx->head,
                     "<i1\ndisp\n<M \n<M \n<MCall Holding\n\nnotify\n<MPress SND to call 3rd party\n<MPress END to "
                     "transfer call\n",
                     "DTMF", 0, ctx->hold_digits);
    load_call_state(ctx, "AWAITING INPUT IN HOLD STATE", awaiting_input_in_hold_state, typing_s);
    return 0;
}

int hold_retrieve(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // A submitted number stays in hold_input while the third party is being dialled, so HLD is
    // ignored from then on.
    if (ctx->hold_input[0])
        return 0;
    ctx->holding = 1;
    // The same command that put the call on hold takes it back.
    send_command(ctx, "hf");
    load_call_state(ctx, "IN CALLING STATE", in_calling_state, 0);
    return 0;
}

int hold_end_key(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    send_command(ctx, "hf");
    load_call_state(ctx, "IN CALLING STATE", in_calling_state, 0);
    return 0;
}

int another_call_info(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    char number[64];
    parse_cid_and_time(ctx, event_text(data), number);
    // Information about the held party itself means that its call is the current one again, so the
    // screen returns to the plain call. For another number the state stays as it is.
    if (strcmp(number, ctx->remote_number) == 0)
        load_call_state(ctx, "IN CALLING STATE", in_calling_state, 0);
    snprintf(ctx->remote_party, sizeof ctx->remote_party, "%s", number);
    return 0;
}

// Every key typed in the hold screens comes here in order, but dispd adds to
// its prompt only the keys it takes after the prompt is up: keys typed
// quickly after the first one come here alone. The digits kept here are the
// number; the prompt is given them after each key.
void show_typed_number(struct phonectl_struct *ctx)
{
    // The whole number is sent and not just the last key, so the prompt catches up on keys it
    // missed. Loading the same state again passes a full typing_s for the next key.
    ui_client_send_msg(ctx->head.fd, 'm', ctx->hold_digits, strlen(ctx->hold_digits));
    load_call_state(ctx, "AWAITING INPUT IN HOLD STATE", awaiting_input_in_hold_state, typing_s);
}

// `submitted` is `typed` with some of its keys missing.
bool lacks_typed_keys(const char *submitted, const char *typed)
{
    // Walks `typed` once, matching `submitted` in order. With "12345" typed, "135" matches all
    // three of its keys and is shorter, so true; "129" never finds its 9, and "12345" is not
    // shorter, so both are false. An empty `submitted` lacks keys as soon as anything was typed.
    size_t have = 0, n = strlen(submitted);
    for (const char *t = typed; *t && have < n; t++)
        if (*t == submitted[have])
            have++;
    return have == n && n < strlen(typed);
}

void submit_typed_number(struct phonectl_struct *ctx, const char *submitted)
{
    // The typed digits win when the prompt merely missed some of them. Otherwise the submitted
    // text stands, even where it differs from what was kept here.
    const char *number = lacks_typed_keys(submitted, ctx->hold_digits) ? ctx->hold_digits : submitted;
    snprintf(ctx->hold_input, sizeof ctx->hold_input, "%s", number);
}

int hold_input_submitted(struct ui_client *head, const char *, void *data)
{
    submit_typed_number(call_ctx(head), event_text(data));
    return 0;
}

// SND comes as a key when dispd's prompt had nothing to submit: it was not
// up yet when the digits were typed.
int hold_enter_key(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // The empty text makes lacks_typed_keys true, so the digits kept here become the submitted
    // number. With no digits, hold_input is left alone.
    if (ctx->hold_digits[0])
        submit_typed_number(ctx, "");
    return 0;
}

int hold_next_key(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    char key = event_text(data)[0];
    app_log(4, "%c,%d", key, key);
    typed_key(ctx, (unsigned char)key);
    size_t n = strlen(ctx->hold_digits);
    // One byte is kept for the end mark. A key that no longer fits is dropped, though its tone has
    // sounded and the prompt is still refreshed.
    if (key && n < sizeof ctx->hold_digits - 1) {
        ctx->hold_digits[n] = key;
        ctx->hold_digits[n + 1] = 0;
    }
    show_typed_number(ctx);
    return 0;
}

// CLR is the prompt's backspace: the digits kept here follow it.
int hold_backspace(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    size_t n = strlen(ctx->hold_digits);
    // With nothing left to remove, the prompt is just sent the empty number again.
    if (n > 0)
        ctx->hold_digits[n - 1] = 0;
    show_typed_number(ctx);
    return 0;
}

// The releases of END ('b': blind transfer) and SND ('A': the third party).
int phonectl_send_key_in_hold_state(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = call_ctx(head);
    char key = event_text(data)[0];
    // The key text decides, not the event: END's press and release are both bound to this handler,
    // and a text other than 'b' or 'A' does nothing.
    if (key == 'b') {
        char number[64];
        snprintf(number, sizeof number, "%s", ctx->hold_digits);
        if (refused_target(ctx, number)) {
            // Emptied, so that the next attempt does not start with the refused number.
            ctx->hold_digits[0] = 0;
        } else if (!number[0]) {
            // END without a number gives up the held call: it is retrieved first and then hung up.
            // No state is loaded here; idle_clear_call does the clearing when the idle event
            // comes.
            send_command(ctx, "hf");
            send_command(ctx, "hu");
        } else {
            // The order matters: ":transfer" has to come before the number, since a number sent
            // alone, as in the SND branch, is a call to the third party. The hang-up then releases
            // this phone's side.
            send_command(ctx, ":transfer");
            send_command(ctx, number);
            send_command(ctx, "hu");
            load_idle(ctx, 0);
        }
    } else if (key == 'A') {
        char number[64];
        // Filled by the prompt's submission or by hold_enter_key on SND's press, both ahead of the
        // release handled here.
        snprintf(number, sizeof number, "%s", ctx->hold_input);
        if (!number[0])
            return 0;  // nothing was submitted: nobody to call
        if (refused_target(ctx, number)) {
            ctx->hold_input[0] = 0;
            return 0;
        }
        show(ctx,
             pbx2(ctx) ? "disp\n<MDialling Third Party\n<M%s\n<MCall Holding\n\nnotify\n<MPress END to end call\n<Mto "
                         "3rd party\n"
                       : "disp\n<MDialling Third Party\n<M%s\n<MCall Holding\n\nnotify\n<MPress FCN 3 for "
                         "conf.\n<MPress END to end call\n<Mto 3rd party\n",
             number);
        send_command(ctx, number);
        // With the digits gone, a later END takes the empty-number branch above instead of a blind
        // transfer to the party being dialled. hold_input stays set, which keeps HLD out.
        ctx->hold_digits[0] = 0;
    }
    return 0;
}

int third_party_answered(struct ui_client *head, const char *, void *)
{
    load_call_state(call_ctx(head), "ANOTHER CALLING", another_call_in_progress_state, 0);
    return 0;
}

int input_error_over(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // The refusal text has replaced the hold screen, so it is drawn again before the state goes
    // back.
    show_hold_screen(ctx);
    load_call_state(ctx, "HOLD STATE", hold_state, -1);
    return 0;
}

// Redraws the screen with two calls: the segment display has its own routine, the colour display
// one of four forms chosen by PBX mode and mute. A new form needs exactly one %s, for the held
// party's number.
int phonectl_update_another_call_time(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    ctx->volume_target = 1;
    hide_vol_icon(ctx);
    set_call_time(ctx);
    if (ctx->display_kind != DISPLAY_COLOUR) {
        show_segment_call(ctx);
    } else {
        split_remote_party(ctx);
        const char *form;
        if (pbx2(ctx))
            form = call_muted(ctx) ? "disp\n<M%s\n<M       Call Holding       \n\nnotify\n<MPress FCN 6 to enable "
                                "mic.\n<MPress FCN 8 to Transfer\n<MPress END to end call\n<Mto 3rd party\n"
                              : "disp\n<M%s\n<M   Call Holding   \n\nnotify\n<MPress FCN 8 to Transfer\n<MPress END "
                                "to end call\n<Mto 3rd party\n";
        else
            form = call_muted(ctx) ? "disp\n<MConference: Waiting\n<M%s\n<M       Call Holding       \n\nnotify\n<MPress "
                                "FCN 6 to enable mic.\n<MPress FCN 3 for Conf.\n<MPress FCN 8 to Transfer\n<MPress "
                                "END to end call\n<Mto 3rd party\n"
                              : "disp\n<MConference: Waiting\n<M%s\n<M   Call Holding   \n\nnotify\n<MPress FCN 3 "
                                "for Conf.\n<MPress FCN 8 to Transfer\n<MPress END to end call\n<Mto 3rd party\n";
        show(ctx, form, ctx->remote_number);
    }
    load_call_state(ctx, "ANOTHER CALLING", another_call_in_progress_state, -1);
    ctx->volume_target = 1;
    if (call_muted(ctx))
        mute_icon(ctx, 1);
    return 0;
}

int conference_key(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // No conference in this mode, and its screens do not offer one either.
    if (pbx2(ctx))
        return 0;
    send_command(ctx, ":conf");
    load_call_state(ctx, "IN CONFERENCE STATE", conf_state, 0);
    return 0;
}

int end_third_party(struct ui_client *head, const char *, void *)
{
    // Just asks for the hang-up. The state changes when voipd answers with the idle event, which
    // runs back_to_held_call.
    send_command(call_ctx(head), "hu");
    return 0;
}

// The third party's call ended: back to the held call.
int back_to_held_call(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // idle_clear_call sends the same two commands in the same order to get a waiting call
    // connected.
    send_command(ctx, "hd");
    send_command(ctx, "hf");
    load_call_state(ctx, "IN CALLING STATE", in_calling_state, 0);
    return 0;
}

int attended_transfer(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // No number follows, unlike in the blind transfer: the third party is already on a call of its
    // own. The hang-up then leaves the two parties to each other.
    send_command(ctx, ":transfer");
    send_command(ctx, "hu");
    load_idle(ctx, 0);
    return 0;
}

int third_party_call_ended(struct ui_client *head, const char *, void *)
{
    // Here END, HLD and the timeout all send "hu", so the ended call is released even if nobody
    // touches a key. The idle event then leads back to the held call.
    load_call_state(call_ctx(head), "AWAIT RELEASE ANOTHER CALL", await_release_another_call_state, 10);
    return 0;
}

// Draws the conference screen: conference_key loads the state without drawing anything, and this
// handler shows the text and then loads the state again with -1.
int conf_timed_out(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    hide_vol_icon(ctx);
    ctx->volume_target = 1;
    ui_client_display(&ctx->head, "disp\n<M \n<MCall in Progress\n\nnotify\n<MPress END to end call\n");
    load_call_state(ctx, "IN CONFERENCE STATE", conf_state, -1);
    return 0;
}

int conf_end_key(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    send_command(ctx, "hu");
    // Goes to the idle screen at once, without waiting for voipd's idle event.
    load_idle(ctx, 0);
    return 0;
}

int conf_idle(struct ui_client *head, const char *, void *)
{
    // The idle event reports a call that is already over, so no "hu" is sent.
    load_idle(call_ctx(head), 0);
    return 0;
}

} // namespace

// Each row pairs an event name with its handler, and the null pair ends the table, so new rows go
// before it.
const struct ui_state_row hold_state[] = {
    {"OnScri", hold_scri},
    {"OnDialOut", hold_dial_out},
    {"OnKeyPress", hold_first_key},
    {"OnHoldKeyPress", hold_retrieve},
    {"OnUpdateCallInfo", another_call_info},
    {"OnESCKeyPress", hold_end_key},
    {"OnMuteKeyPress", mutekey_pressed},
    {nullptr, nullptr},
};

// SND needs both of its rows: the press stores the number and the release dials it.
const struct ui_state_row awaiting_input_in_hold_state[] = {
    {"OnInput", hold_input_submitted},
    {"OnKeyPress", hold_next_key},
    {"OnPoundKeyPress", hold_next_key},  // '#' is a digit of the number here
    {"OnCancelKeyPress", hold_backspace},
    {"OnEnterKeyPress", hold_enter_key},
    {"OnEnterKeyUp", phonectl_send_key_in_hold_state},
    {"OnESCKeyPress", phonectl_send_key_in_hold_state},
    {"OnESCKeyUp", phonectl_send_key_in_hold_state},
    {"OnUpdateCallInfo", another_call_info},
    {"OnHoldKeyPress", hold_retrieve},
    {"OnMuteKeyPress", mutekey_pressed},
    {"OnIdle", idle_clear_call},
    {"OnConnected", third_party_answered},
    {nullptr, nullptr},
};

const struct ui_state_row input_error_in_hold_state[] = {
    {"OnTimedOut", input_error_over},
    {"OnESCKeyPress", input_error_over},
    {nullptr, nullptr},
};

// OnIdle means here that the third party's call is over, not the held one, so it leads to
// back_to_held_call and not to the idle screen.
const struct ui_state_row another_call_in_progress_state[] = {
    {".enter", hide_shown_volume_icon},
    {".exit", hide_shown_volume_icon},
    {"OnKeyPress", phonectl_send_dtmf},
    {"OnPoundKeyPress", phonectl_send_dtmf},
    {"OnTimedOut", phonectl_update_another_call_time},
    {"OnMessageKeyPress", conference_key},
    {"OnESCKeyPress", end_third_party},
    {"OnUpdateCallInfo", another_call_info},
    {"OnIdle", back_to_held_call},
    {"OnMuteKeyPress", mutekey_pressed_in_another_calling_state},
    {"OnLRKeyPress", set_volume_in_another_calling_state},
    {"OnRgvolKeyPress", set_volume_in_another_calling_state},
    {"OnKtvolKeyPress", set_volume_in_another_calling_state},
    {"OnPAKeyPress", attended_transfer},
    {"OnCallEnd", third_party_call_ended},
    {nullptr, nullptr},
};

const struct ui_state_row await_release_another_call_state[] = {
    {"OnESCKeyPress", end_third_party},
    {"OnHoldKeyPress", end_third_party},
    {"OnTimedOut", end_third_party},
    {"OnIdle", back_to_held_call},
    {nullptr, nullptr},
};

const struct ui_state_row conf_state[] = {
    {".enter", hide_shown_volume_icon},
    {".exit", hide_shown_volume_icon},
    {"OnTimedOut", conf_timed_out},
    {"OnESCKeyPress", conf_end_key},
    {"OnIdle", conf_idle},
    {"OnLRKeyPress", set_volume_in_conf_state},
    {"OnRgvolKeyPress", set_volume_in_conf_state},
    {"OnKtvolKeyPress", set_volume_in_conf_state},
    {nullptr, nullptr},
};

int phonectl_hold_in_calling_state(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    // Must be empty on entry, because hold_retrieve ignores HLD while hold_input has text.
    ctx->hold_digits[0] = ctx->hold_input[0] = 0;
    ctx->holding = 1;
    send_command(ctx, "hf");
    // With another caller waiting there is a second party already, so the number entry is skipped
    // for the screen with two calls.
    if (caller_pending(ctx))
        load_call_state(ctx, "ANOTHER CALLING", another_call_in_progress_state, 1);
    else
        load_call_state(ctx, "HOLD STATE", hold_state, 0);
    return 0;
}

void mute_off(struct phonectl_struct *ctx)
{
    struct audio_path *a = ctx->audio;
    // The audio operation runs just when the path is muted, and the flag is cleared with it so the
    // two agree.
    if (a && a->mute) {
        a->mute = 0;
        a->ops->mute(a, 0);
    }
    // The icon follows call_muted and not a fixed 0, and it is refreshed even when there was
    // nothing to unmute.
    mute_icon(ctx, call_muted(ctx));
}

// Release from this side: the sounds are put to rest, voipd is told to hang up, and the idle
// screen follows without waiting for an answer. idle_clear_call is the counterpart for a call that
// voipd reports as over.
int phonectl_clear_call(struct phonectl_struct *ctx)
{
    rest(ctx);
    app_log(3, "CHECK POINT");
    send_command(ctx, "hu");
    ctx->off_hook = 0;
    mute_off(ctx);
    ctx->caller[0] = 0;
    change_channel(ctx, 1);
    setfm(ctx, 1);
    load_idle(ctx, 0);
    return 0;
}

int idle_clear_call(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = call_ctx(head);
    rest(ctx);
    ctx->off_hook = 0;
    mute_off(ctx);
    setfm(ctx, 1);
    app_log(3, "CHECK POINT");
    // No state is loaded for a waiting caller: the present table stays in force until voipd's next
    // events. Without one the handset goes idle.
    if (caller_pending(ctx)) {
        // voipd connects the waiting call.
        send_command(ctx, "hd");
        send_command(ctx, "hf");
    } else {
        load_idle(ctx, 0);
    }
    ctx->caller[0] = 0;
    return 0;
}
