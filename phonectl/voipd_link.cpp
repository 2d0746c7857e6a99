// phonectl's end of the UI link: the datagram inputs and the fifo, the
// splitting into lines, the interpreter of voipd's texts and the senders
// of commands.
#include "phonectl.h"

#include "audio_path.h"
#include "backlight.h"
#include "applog.h"
#include "loop.h"
#include "syscfg.h"
#include "timer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest line kept, without its newline. The buffer in phonectl_split_lines is two bytes larger,
// which leaves room for the terminator.
constexpr int max_line = 254;
constexpr int max_read = 1024;

// Asks the store at each call, so a changed endpoint type counts from the next message on. An
// unset type is not SIP.
bool is_sip()
{
    const char *t = getsyscfg("ENDPOINT_TYPE");
    return t && strcmp(t, "SIP") == 0;
}

// The text from offset `n` on, "" when the line is shorter.
char *tail(char *line, size_t n)
{
    // Handlers take a plain char *, hence no const; the byte is common to all callers and must
    // stay zero.
    static char empty[1] = "";
    return strlen(line) >= n ? line + n : empty;
}

// The data pointer is handed on as it is. Callers pass pieces of the line buffer or a local copy,
// so it is valid only while the event is being handled.
void raise(struct phonectl_struct *ctx, const char *event, void *data)
{
    ui_client_emit_event(&ctx->head, event, data);
}

// Opens the audio path on demand and gives nullptr when that fails; handlers then skip their sound
// steps, and several still raise their event.
struct audio_path *audio_of(struct phonectl_struct *ctx)
{
    return open_audio(ctx) == 0 ? ctx->audio : nullptr;
}

// The speaker LED follows the off-hook flag on the colour display.
void speaker_led_follows_hook(struct phonectl_struct *ctx)
{
    if (ctx->display_kind == DISPLAY_COLOUR)
        speaker_led(ctx, ctx->off_hook);
}

// Sends the text without its terminator; voipdctrl_write appends the newline.
void send_text(struct phonectl_struct *ctx, const char *text)
{
    voipdctrl_write(ctx, text, int(strlen(text)));
}

// The form is a printf format and must hold exactly one %s, for the remote number. Pass only
// literals, never text from the link.
void show_with_number(struct phonectl_struct *ctx, const char *form)
{
    char screen[256];
    snprintf(screen, sizeof screen, form, ctx->remote_number);
    ui_client_display(&ctx->head, screen);
}

void on_dison(struct phonectl_struct *ctx, char *)
{
    ui_client_lock_oled(&ctx->head, "DISON");
}

void on_ring(struct phonectl_struct *ctx, char *line)
{
    ui_client_lock_oled(&ctx->head, "DISON");
    // With do-not-disturb on a SIP endpoint the call is answered with "hu" before any sound, LED
    // or ringing flag is touched.
    if (is_sip() && ctx->dnd == 1) {
        send_text(ctx, "hu");
        return;
    }
    struct audio_path *a = audio_of(ctx);
    if (!a)
        return;
    a->ops->play_tone(a, 0);
    if (ctx->display_kind == DISPLAY_COLOUR)
        get_settings(ctx);
    // Set before the silent cases below return, because vellum_set_volume uses this flag to choose
    // between the ring and the speaker level.
    a->ringing = 1;
    if (ctx->display_kind == DISPLAY_COLOUR)
        spk_led_blink(ctx);
    // Ringer level 0 plays nothing, but the backlight is started and the side keys still step the
    // ringer, so the user can turn it up.
    if (ctx->rg_level == 0) {
        start_bl(bl, 600, 1);
        ctx->volume_target = 2;
        return;
    }
    const char *sound = "alarm";
    // "rg0" counts as ringing without music and leaves the volume target as it was. "rg1" and
    // "rg3" play alarm2, "rg2" alarm1, "rg4" alarm3; any other ending, or a bare "rg", keeps the
    // default alarm.
    if (strcmp(line, "rg0") == 0)
        return;
    if (strcmp(line, "rg1") == 0 || strcmp(line, "rg3") == 0)
        sound = "alarm2";
    else if (strcmp(line, "rg2") == 0)
        sound = "alarm1";
    else if (strcmp(line, "rg4") == 0)
        sound = "alarm3";
    ringer_output(a);
    a->ops->play_music(a, sound);
    ctx->volume_target = 2;
}

void on_music(struct phonectl_struct *ctx, char *)
{
    if (struct audio_path *a = audio_of(ctx)) {
        ringer_output(a);
        a->ops->play_music(a, "music");
    }
}

void on_busy(struct phonectl_struct *ctx, char *)
{
    struct audio_path *a = audio_of(ctx);
    // Set by an earlier "display VACANT NUMBER" line, which turns the next busy into "Not
    // Available" with tone 7 instead of 3. Read into a local because the flag is cleared before
    // the screen is chosen, so it serves one busy only.
    bool vacant = ctx->vacant_number;
    if (a) {
        // Port 32 also carries the ringer and key tone gains, so the earpiece gain is written
        // again before the tone starts.
        a->ops->set_port(a, 32, ep_vol);
        a->ops->play_tone(a, vacant ? 7 : 3);
    }
    ctx->vacant_number = 0;
    show_with_number(ctx, vacant ? "disp\n<S \n<M%s\n<LNot Available\n\nnotify\n<MPress END to return\n"
                                 : "disp\n<S \n<M%s\n<LBusy\n\nnotify\n<MPress END to return\n");
}

// Only makes sure that the audio path is open; a failure is left to the handlers that need it,
// which try again.
void on_dl(struct phonectl_struct *ctx, char *)
{
    open_audio(ctx);
}

void on_wt(struct phonectl_struct *ctx, char *)
{
    if (struct audio_path *a = audio_of(ctx)) {
        a->ops->set_port(a, 32, ep_vol);
        a->ops->play_tone(a, 2);
    }
}

// Undoes on_ring: the volume target goes back to the earpiece, the output leaves the ringer, the
// music stops and the ringing flag falls. If the audio path cannot be opened, only the backlight
// and screen steps are done.
void on_stop_ring(struct phonectl_struct *ctx, char *)
{
    app_log(4, "rg stop blink");
    start_bl(bl, 30000, 0);
    ui_client_lock_oled(&ctx->head, "DISON");
    struct audio_path *a = audio_of(ctx);
    if (!a)
        return;
    a->ops->play_tone(a, 0);
    ctx->volume_target = 1;
    earpiece_output(a);
    a->ops->stop_music(a);
    a->ringing = 0;
    speaker_led_follows_hook(ctx);
    // vellum_set_volume sets this flag. A ring level changed during the ring is stored now,
    // without waiting for set_vol_timeout.
    if (ctx->volume_changed) {
        save_volume_and_gray(a->speaker, a->handset, a->ring, a->gray);
        ctx->volume_changed = 0;
    }
    phonectl_set_output(ctx, "handset");
}

// Applies the same do-not-disturb rule as on_ring, since either message may bring the call to this
// point. The event gets the text after "ci ": "ci 2002" passes "2002", a bare "ci" an empty text.
void on_incoming(struct phonectl_struct *ctx, char *line)
{
    if (is_sip() && ctx->dnd == 1) {
        send_text(ctx, "hu");
        return;
    }
    start_bl(bl, 30000, 0);
    raise(ctx, "OnIncomingCall", tail(line, 3));
}

void on_dtmf(struct phonectl_struct *ctx, char *line)
{
    struct audio_path *a = audio_of(ctx);
    if (!a)
        return;
    // "DTMF 5" gives '5'. A line without a digit gives 0 through the empty tail, not a read past
    // its end.
    char key = tail(line, 5)[0];
    a->inband_dtmf = 0;
    // Key tone level 0 means silent keys, so no tone is asked for.
    if (ctx->kt_level != 0)
        key_tone(a, (unsigned char)key);
}

// "D2002" hands "2002" to the event. The app_dial flag makes on_dial keep quiet when voipd reports
// the same dialling, so OnDialOut does not follow OnAppDial.
void on_app_dial(struct phonectl_struct *ctx, char *line)
{
    if (struct audio_path *a = audio_of(ctx))
        a->ops->play_tone(a, 0);
    ctx->app_dial = 1;
    start_timer(ctx->app_dial_timer, 1);
    raise(ctx, "OnAppDial", line + 1);
}

// Puts the phone into the unregistered state, in the store as well as in ctx. The timers started
// for it, the icon flash on the segment display and the rsip timer, run until on_svrd stops them.
void on_rsip(struct phonectl_struct *ctx, char *)
{
    open_audio(ctx);
    setsyscfg("GK_REG", "UNREGISTERED");
    ctx->registered = 0;
    if (ctx->display_kind == DISPLAY_COLOUR)
        network_led(ctx, 1);
    set_title(ctx);
    ctx->caller[0] = 0;
    if (ctx->display_kind == DISPLAY_SEGMENT)
        start_timer(ctx->icon_flash_timer, 1);
    raise(ctx, "OnCallRelease", nullptr);
    // Drawn after the release event, so the registration screen comes on top of whatever that
    // event shows.
    show_rsip_info(ctx);
    start_timer(ctx->rsip_timer, 1);
}

void on_svrd(struct phonectl_struct *ctx, char *)
{
    // A repeated SVRD while registered is ignored, which keeps it from reloading the idle screen.
    // Both flags are needed: the first SVRD is carried out even if registered is already set, and
    // after on_rsip or on_unlink has cleared registered the next one is carried out in full.
    if (ctx->first_registration && ctx->registered)
        return;
    open_audio(ctx);
    setsyscfg("GK_REG", "REGISTERED");
    ctx->registered = 1;
    // on_rsip lit the network LED steadily; with a message waiting or calls missed it goes back to
    // blinking.
    if (ctx->display_kind == DISPLAY_COLOUR && (ctx->mwi || ctx->missed_calls)) {
        network_led_blink(ctx, 0);
        network_led_blink(ctx, 1);
    }
    if (ctx->display_kind == DISPLAY_SEGMENT) {
        stop_timer(ctx->icon_flash_timer);
        for (int bar = 1; bar <= 4; bar++)
            ser_icon(ctx, bar, 1);
    }
    stop_timer(ctx->rsip_timer);
    load_idle(ctx, 0);
    show_svrd_info(ctx);
    ctx->first_registration = 1;
}

// A link alone is not a registration: registered stays as it is until SVRD arrives.
void on_link(struct phonectl_struct *ctx, char *)
{
    ctx->link_state = 1;
}

void on_unlink(struct phonectl_struct *ctx, char *)
{
    // Cleared along with the link, so that the SVRD after a reconnect passes the guard in on_svrd.
    ctx->registered = 0;
    ctx->link_state = 0;
}

void on_read(struct phonectl_struct *ctx, char *)
{
    ctx->missed_calls = 0;
    // The LED stands for missed calls and waiting messages together, so it goes on blinking while
    // a message waits. on_mwi makes the matching check on the missed calls.
    if (ctx->display_kind == DISPLAY_COLOUR && !ctx->mwi)
        network_led_blink(ctx, 0);
}

void on_idle(struct phonectl_struct *ctx, char *)
{
    if (struct audio_path *a = audio_of(ctx)) {
        a->ops->play_tone(a, 0);
        start_bl(bl, 3000, 0);
        a->ringing = 0;
        speaker_led_follows_hook(ctx);
    }
    raise(ctx, "OnIdle", nullptr);
}

void on_dial(struct phonectl_struct *ctx, char *)
{
    open_audio(ctx);
    // An app-dialled call has already raised OnAppDial.
    if (!ctx->app_dial)
        raise(ctx, "OnDialOut", nullptr);
}

void on_connected(struct phonectl_struct *ctx, char *)
{
    start_bl(bl, 3000, 0);
    raise(ctx, "OnConnected", nullptr);
}

// Ends a ring much as on_stop_ring does, but stores no changed volume. The call text starts at
// offset 10, after "callstate" and a blank, and is passed on even when there is no audio path.
void on_callstate(struct phonectl_struct *ctx, char *line)
{
    if (struct audio_path *a = audio_of(ctx)) {
        ctx->volume_target = 1;
        earpiece_output(a);
        a->ops->stop_music(a);
        a->ops->play_tone(a, 0);
        a->ringing = 0;
        speaker_led_follows_hook(ctx);
        phonectl_set_output(ctx, "handset");
    }
    raise(ctx, "OnUpdateCallInfo", tail(line, 10));
}

// Compares the whole text after "display ", so a longer or differently cased wording is ignored.
void on_display(struct phonectl_struct *ctx, char *line)
{
    const char *word = tail(line, 8);
    if (strcmp(word, "TRANSFER FAILED") == 0) {
        if (struct audio_path *a = audio_of(ctx)) {
            earpiece_output(a);
            a->ops->stop_music(a);
        }
    } else if (strcmp(word, "VACANT NUMBER") == 0) {
        app_log(4, "vacant number");
        // Nothing is shown yet: on_busy picks the flag up and chooses its tone and text by it.
        ctx->vacant_number = 1;
    } else if (strcmp(word, "CALL END") == 0) {
        show_with_number(ctx, "disp\n<S \n<M%s\n<LCall ended\n\nnotify\n<MPress END to return\n");
        raise(ctx, "OnCallEnd", nullptr);
    }
}

void on_holding(struct phonectl_struct *ctx, char *)
{
    ctx->holding = 1;
    ui_client_input2(&ctx->head,
                     "<i0\ndisp\n<M \n<MCall Holding\n\nnotify\n<MPress HLD to retrive call\n<MPress END to end call\n",
                     "DTMF", 0, nullptr);
}

// The hang-up is confirmed to voipd with "hu", the same command that refuses a call under
// do-not-disturb.
void on_call_end(struct phonectl_struct *ctx, char *)
{
    app_log(4, "call end");
    send_text(ctx, "hu");
}

void on_scri(struct phonectl_struct *ctx, char *line)
{
    char old[sizeof ctx->caller];
    // The event receives the previous caller text, so it is copied out before ctx->caller changes.
    // The copy lives only until this handler returns.
    memcpy(old, ctx->caller, sizeof old);
    raise(ctx, "OnScri", old);
    // A bare "SCRI" clears the caller. Past this point the line is longer than four characters, so
    // line + 4 stays inside it.
    if (strlen(line) == 4) {
        ctx->caller[0] = 0;
        return;
    }
    const char *text = line + 4;
    while (isspace((unsigned char)*text))
        text++;
    std::string value = std::string(text).substr(0, 251);
    if (ctx->display_kind == DISPLAY_COLOUR) {
        for (char &c : value)
            c = char(toupper((unsigned char)c));
        snprintf(ctx->caller, sizeof ctx->caller, "%s", value.c_str());
    } else {
        // Centres on 20 columns, rounding half a column up: 13 characters get (7 + 1) / 2 = 4
        // blanks, 12 get 9 / 2 = 4. From 20 characters on there is no padding.
        int pad = value.size() < 20 ? int(20 - value.size() + 1) / 2 : 0;
        snprintf(ctx->caller, sizeof ctx->caller, "%*s%s", pad, "", value.c_str());
    }
    // Both spellings are tried because the colour display's copy has just been put in capitals.
    if (strstr(ctx->caller, "pending") || strstr(ctx->caller, "PENDING")) {
        // Searched in the received text, which still has its own case. "1 pending Bob" gives
        // "Bob"; without the lower-case word between blanks the waiting name is empty.
        const char *name = strstr(text, " pending ");
        snprintf(ctx->waiting_name, sizeof ctx->waiting_name, "%s", name ? name + strlen(" pending ") : "");
        ui_client_lock_oled(&ctx->head, "DISON");
        raise(ctx, "OnPendingCall", ctx->caller);
    }
}

// "CDR I 2002 \"Alice\" 1798360037 5": the call's number is kept for the
// call screens, which tell the call talked on from a waiting one by it.
void on_cdr(struct phonectl_struct *ctx, char *line)
{
    // In the example, line + 4 starts at "I 2002", the first blank leads to "2002", and strcspn
    // ends the number at the next blank. A line too short for this leaves the number empty.
    const char *number = strlen(line) > 4 ? strchr(line + 4, ' ') : nullptr;
    number = number ? number + 1 : "";
    snprintf(ctx->cdr_number, sizeof ctx->cdr_number, "%.*s", int(strcspn(number, " ")), number);
    raise(ctx, "OnCDR", ctx->caller);
}

void on_netdown(struct phonectl_struct *ctx, char *line)
{
    // The whole line is kept, its first word included; on_netup empties it again.
    snprintf(ctx->netdown, sizeof ctx->netdown, "%s", line);
    ctx->network_up = 0;
    raise(ctx, "OnIdle", nullptr);
    // The rest of the line is a message of its own: "NETDOWN UNPLUG" runs on_unplug on what
    // follows the seventh character. Each round takes off a word, so the nesting ends. NETUP, PLUG
    // and UNPLUG chain in the same way.
    if (strlen(line) > 8)
        process_voipd_info(ctx, line + 7);
}

void on_netup(struct phonectl_struct *ctx, char *line)
{
    ctx->network_up = 1;
    // A network that is up implies a plugged cable, so no separate PLUG is needed.
    ctx->cable_plugged = 1;
    ctx->netdown[0] = 0;
    raise(ctx, "OnNetUp", nullptr);
    if (strlen(line) > 6)
        process_voipd_info(ctx, line + 5);
}

void on_led(struct phonectl_struct *ctx, char *line)
{
    if (ctx->display_kind != DISPLAY_COLOUR)
        return;
    char text[64];
    snprintf(text, sizeof text, "%s", line + 4);
    if (strcmp(text, "ON") == 0) {
        hold_led(ctx, 1);
        ctx->hold_led_blinking = 1;
    } else if (strcmp(text, "OFF") == 0) {
        // While the microphone is muted the hold LED belongs to the mute: it keeps blinking, and
        // the mute is applied again instead of the LED going dark.
        if (ctx->audio && ctx->audio->mute) {
            ctx->audio->ops->mute(ctx->audio, ctx->audio->mute);
            hold_led_blink(ctx);
        } else {
            hold_led(ctx, 0);
        }
        // Records what voipd last asked for, not what the LED does, so it is cleared in the muted
        // case too.
        ctx->hold_led_blinking = 0;
    } else if (strncmp(text, "BLINK", 5) == 0) {
        ctx->hold_led_blinking = 1;
        int on = 500, off = 500;
        // "LED:BLINK 200 800" means 200 lit and 800 dark. With one number the other stays 500, and
        // a plain "LED:BLINK" uses 500 for both. A value of zero or less leaves the timers'
        // intervals as they were.
        if (text[5])
            sscanf(text + 5, "%d %d", &on, &off);
        // The lit time runs on the off timer (started as the LED lights).
        if (ctx->hold_led_on_timer && on > 0 && off > 0) {
            set_timer_interval(ctx->hold_led_off_timer, uint32_t(on));
            set_timer_interval(ctx->hold_led_on_timer, uint32_t(off));
        }
        hold_led_blink(ctx);
    }
}

void on_plug(struct phonectl_struct *ctx, char *line)
{
    ctx->cable_plugged = 1;
    if (strlen(line) > 5)
        process_voipd_info(ctx, line + 4);
}

void on_unplug(struct phonectl_struct *ctx, char *line)
{
    ctx->cable_plugged = 0;
    // The idle event comes before the chained message, so that message acts on the idle phone.
    raise(ctx, "OnIdle", nullptr);
    if (strlen(line) > 7)
        process_voipd_info(ctx, line + 6);
}

void on_mwi(struct phonectl_struct *ctx, char *line)
{
    if (ctx->display_kind != DISPLAY_COLOUR)
        return;
    // Trailing blanks are already gone, so a bare "MWI" is exactly three characters and means no
    // message. Any text after it, whatever it says, means one is waiting.
    if (strlen(line) > 3) {
        ui_client_show_icon_on(&ctx->head, "6");
        ctx->mwi = 1;
        network_led_blink(ctx, 1);
    } else {
        ui_client_show_icon_off(&ctx->head, "6");
        ctx->mwi = 0;
        if (ctx->missed_calls == 0)
            network_led_blink(ctx, 0);
    }
}

void on_held(struct phonectl_struct *ctx, char *)
{
    raise(ctx, "OnHeld", nullptr);
}

void on_retrieved(struct phonectl_struct *ctx, char *)
{
    raise(ctx, "OnRetrieved", nullptr);
}

// Replaces the number that the busy and call-ended screens show: "REPLACE 2002" stores "2002", a
// bare "REPLACE" empties it.
void on_replace(struct phonectl_struct *ctx, char *line)
{
    snprintf(ctx->remote_number, sizeof ctx->remote_number, "%s", tail(line, 8));
}

enum match { exact, prefix };

// One message of the link. The action gets the whole trimmed line, first word included, and skips
// that word by its own fixed offset, so a changed text needs a changed offset in its handler.
struct link_row {
    const char *text;
    match how;
    bool any_case;
    void (*action)(struct phonectl_struct *, char *);
};

// In order: the first row that matches decides.
const link_row rows[] = {
    {"DISON", exact, true, on_dison},
    {"rg", prefix, false, on_ring},
    {"music", prefix, true, on_music},
    {"bz", exact, false, on_busy},
    {"dl", exact, false, on_dl},
    {"wt", exact, false, on_wt},
    {"ss", prefix, true, on_stop_ring},
    {"ci", prefix, false, on_incoming},
    {"DTMF", prefix, true, on_dtmf},
    {"D", prefix, false, on_app_dial},
    {"RSIP", exact, false, on_rsip},
    {"SVRD", prefix, false, on_svrd},
    {"LINK", exact, false, on_link},
    {"UNLINK", exact, false, on_unlink},
    {"READ", exact, false, on_read},
    {"idle", exact, true, on_idle},
    {"dial", prefix, true, on_dial},
    {"CONNECTED", prefix, true, on_connected},
    {"callstate", prefix, true, on_callstate},
    {"display", prefix, true, on_display},
    {"[HOLDING]", prefix, true, on_holding},
    {"[CALL_END]", prefix, true, on_call_end},
    {"SCRI", prefix, true, on_scri},
    {"CDR", prefix, true, on_cdr},
    {"NETDOWN", prefix, true, on_netdown},
    {"NETUP", prefix, true, on_netup},
    {"LED:", prefix, true, on_led},
    {"PLUG", prefix, true, on_plug},
    {"UNPLUG", prefix, true, on_unplug},
    {"MWI", prefix, true, on_mwi},
    {"held", prefix, true, on_held},
    {"retrieved", prefix, true, on_retrieved},
    {"REPLACE", prefix, false, on_replace},
};

// A prefix row does not ask for the end of a word: "rg" takes "rg3" as well as "rg".
bool matches(const link_row &row, const char *line)
{
    size_t n = strlen(row.text);
    if (row.how == exact)
        return row.any_case ? strcasecmp(line, row.text) == 0 : strcmp(line, row.text) == 0;
    return row.any_case ? strncasecmp(line, row.text, n) == 0 : strncmp(line, row.text, n) == 0;
}

// A one-key command is a DTMF digit of the call: logged masked.
void log_command(const char *text, int length)
{
    if (length == 1)
        printf("send to voipd: *\n");
    else
        printf("send to voipd: %.*s\n", length, text);
    // Keeps the log current when stdout is a pipe or a file, where the C library would hold the
    // text back in its buffer.
    fflush(stdout);
}

} // namespace

// Trims the line in place and runs one handler at most, so the caller must pass a writable,
// terminated buffer. A line that fits no row is logged and otherwise ignored.
void process_voipd_info(struct phonectl_struct *ctx, char *line)
{
    while (isspace((unsigned char)*line))
        line++;
    size_t n = strlen(line);
    while (n > 0 && isspace((unsigned char)line[n - 1]))
        line[--n] = 0;
    app_log(4, "%s", line);
    // A short prefix must stand below the longer words it covers: if "D" came before "DTMF", the
    // line "DTMF 5" would be dialled as a number instead of sounding a key.
    for (const link_row &row : rows)
        if (matches(row, line)) {
            row.action(ctx, line);
            return;
        }
}

// Works on one read at a time and carries nothing over to the next. "ss\nidle" therefore runs "ss"
// and then "idle", although the last line has no newline.
void phonectl_split_lines(struct phonectl_struct *ctx, const char *bytes, long length)
{
    char line[max_line + 2];
    int used = 0;
    bool dropping = false;
    for (long i = 0; i < length; i++) {
        char c = bytes[i];
        if (c == '\n') {
            if (!dropping) {
                line[used] = 0;
                process_voipd_info(ctx, line);
            }
            used = 0;
            dropping = false;
            continue;
        }
        if (dropping)
            continue;
        // A line of exactly 254 characters still passes; the next character other than a newline
        // starts the dropping.
        if (used >= max_line) {
            // The whole over-long line goes, up to its newline.
            app_log(2, "FAILED");
            used = 0;
            dropping = true;
            continue;
        }
        line[used++] = c;
    }
    // An unfinished line at the end of the bytes counts as complete, unless it was already being
    // dropped for its length.
    if (used > 0 && !dropping) {
        line[used] = 0;
        process_voipd_info(ctx, line);
    }
}

void voipdinfo_callback(void *context, int events, int fd)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    if (!(events & SOCK_EVENT_READ))
        return;
    char buf[max_read];
    struct sockaddr_storage from;
    socklen_t len = 0;
    ssize_t n = -1;
    // The read does not block, and EAGAIN is tried again at once, six times at most, before the
    // loop gets control back.
    for (int tries = 0; tries < 6; tries++) {
        len = sizeof from;
        n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0 || errno != EAGAIN)
            break;
    }
    if (n < 0)
        return;
    // Commands have no address of their own: voipdctrl_write sends to whoever wrote last. This
    // must be stored before the lines are split, since handlers such as on_ring reply while they
    // run.
    ctx->reply_addr = from;
    ctx->reply_len = len;
    ctx->reply_fd = fd;
    phonectl_split_lines(ctx, buf, n);
}

// The fifo's lines go the same way as the datagrams', but the reply address is left alone, so
// answers still go to the last datagram's sender.
void phonectl_info_callback(void *context, int, int fd)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    char buf[max_read];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        app_log(1, "SYS ERROR: %m");
        return;
    }
    app_log(4, "buf=%.*s len=%d", int(n), buf, int(n));
    phonectl_split_lines(ctx, buf, n);
}

// Sends length bytes and a newline to the last sender and returns the count sent, newline
// included, or -1.
int voipdctrl_write(struct phonectl_struct *ctx, const char *text, int length)
{
    log_command(text, length);
    // No datagram has come in yet, so there is nobody to send to.
    if (ctx->reply_fd <= 0 || length < 0)
        return -1;
    // `length` may reach the text's terminator (the dial forms send it).
    size_t have = strlen(text) + 1;
    // Copies no further than the terminator; resize fills the rest with zero bytes. "hu" with
    // length 2 goes out as "hu" and a newline, with length 3 a zero byte stands between them.
    std::string buf(text, std::min(size_t(length), have));
    buf.resize(size_t(length), '\0');
    buf += '\n';
    // Sending must not hold up the event loop: a full socket is tried six times without waiting,
    // then the command is given up with -1.
    for (int tries = 0; tries < 6; tries++) {
        ssize_t n = sendto(ctx->reply_fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&ctx->reply_addr), ctx->reply_len);
        if (n >= 0)
            return int(n);
        if (errno != EAGAIN)
            break;
    }
    return -1;
}

// Builds the text to dial from the dial mode and puts "_" in front when the caller's identity is
// to be hidden.
int voipdctrl_write_dial_digit(struct phonectl_struct *ctx, const char *number, int length)
{
    bool hidden = false;
    // Only a choice for this call or a withheld identity can hide it: the
    // endpoint type is asked only then.
    if ((ctx->next_cid == 2 || ctx->next_cid == 3 || ctx->cid_withheld == 1) && is_sip()) {
        // The one-call choice beats the lasting setting and is used up: 3 hides this call, 2 shows
        // it. With cid_withheld at 1 and next_cid at 2 this call shows the identity and the
        // following one hides it again.
        if (ctx->next_cid == 3) {
            hidden = true;
            ctx->next_cid = 0;
        } else if (ctx->next_cid == 2) {
            ctx->next_cid = 0;
        } else {
            hidden = ctx->cid_withheld == 1;
        }
    }
    std::string text;
    // Mode 0 puts the access key before the converted number and cuts the whole to 255 characters.
    if (ctx->dial_mode == 0) {
        char converted[128] = "";
        prefix_conver(number, converted);
        const char *key = getsyscfg("ACCESS_KEY");
        text = (key ? std::string(key) : std::string()) + converted;
        text = text.substr(0, 255);
    } else if (ctx->dial_mode == 1) {
        // In mode 1 an IP address is converted and goes without the prefix; any other number gets
        // the prefix.
        if (is_ipaddr(number)) {
            char ip[32] = "";
            conver_ipaddr(number, ip);
            text = ip;
        } else {
            text = std::string(ctx->prefix) + number;
        }
    } else {
        text = number;
    }
    if (hidden)
        text = "_" + text;
    // Modes 0 and 1 change the text, so its own size counts. Otherwise one byte is added to the
    // caller's length: "2002" with length 4 sends five bytes, the digits and the terminator, or
    // "_2002" when hidden.
    int send_length = ctx->dial_mode == 0 || ctx->dial_mode == 1 ? int(text.size()) : length + 1;
    return voipdctrl_write(ctx, text.c_str(), send_length);
}
