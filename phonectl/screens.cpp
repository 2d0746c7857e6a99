// The resting screens: start-up, idle with its registration texts, the
// failed-registration screen and the incoming-call screen.
#include "phonectl.h"

#include "audio_path.h"
#include "menu.h"
#include "calls.h"
#include "applog.h"
#include "browser.h"
#include "syscfg.h"
#include "timer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Keeps the handset's resting screens and routes their events. A state table maps each event to a
// handler, which takes the main object from the head, changes its fields, draws text and loads the
// next table. While idle, the timeout and network events redraw the screen from the audio, network
// and registration flags; an incoming call fills the remote party fields first, because the
// ringing screen is drawn from them, and then loads the ringing table. Keys open browser pages or
// go to the menu, volume and dialling routines.
const char *const outgoing_page = "127.0.0.1:80/pages/record/outgoing-calls2.xml";
const char *const received_page = "127.0.0.1:80/pages/record/received-calls2.xml";
const char *const phonebook_page = "127.0.0.1:80/pages/phonebook/phonebook.xml";

struct phonectl_struct *main_of(struct ui_client *head)
{
    return reinterpret_cast<struct phonectl_struct *>(head);
}

// Without a browser the key has no effect and the current screen stays.
void show_page(struct phonectl_struct *ctx, const char *url)
{
    if (ctx->browser)
        browser_show(ctx->browser, url);
}

// Serves both the enter and the exit row of the idle state, so a volume icon is cleared whether it
// was left by the state before or shown during idle.
int idle_enter_exit(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->volume_icon_shown)
        hide_vol_icon(ctx);
    return 0;
}

// The handlers return the result of the store write, unlike the other handlers here, which mostly
// return 0. The start-up table sets the value to "1" while SND is down and back to "0" on release.
int set_network_visa(const char *value)
{
    return setsyscfg("NETWORK_VISA", value);
}

int enter_key_press(struct ui_client *, const char *, void *)
{
    return set_network_visa("1");
}

int enter_key_up(struct ui_client *, const char *, void *)
{
    return set_network_visa("0");
}

// Loads its own state again with a timeout of 1, so it keeps running about once a second, and each
// run tries to open the audio for as long as ctx->audio is unset.
int startup_update_time(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    fprintf(stderr, "%s():%d: CHECKPOINT\n", __func__, __LINE__);
    ui_client_load_state(head, "START UP", startup_state, 1);
    if (!ctx->audio)
        open_audio(ctx);
    return 0;
}

int phonectl_update_time(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    update_time(ctx);
    load_idle(ctx, -1);
    // Back at rest, volume changes apply to the earpiece again, whatever target was chosen before.
    ctx->volume_target = 1;
    return 0;
}

} // namespace

int handle_calllist_or_phonebook(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    // Missing data gives key 0, which matches no case below, so the event is ignored.
    char key = data ? static_cast<const char *>(data)[0] : 0;
    if (ctx->display_kind == DISPLAY_COLOUR) {
        if (key == 'P')
            show_page(ctx, phonebook_page);
        else if (key == 'u' || key == 'd')
            vellum_set_volume(head, event, data);
        return 0;
    }
    switch (key) {
    case 'd': show_page(ctx, received_page); break;
    case 'u': show_page(ctx, phonebook_page); break;
    case '#':
    case 'S': show_page(ctx, outgoing_page); break;
    }
    return 0;
}

namespace {

// On a colour display both directions open the outgoing calls, so the volume branch for 'u' and
// 'd' in handle_calllist_or_phonebook is not reached from this row, only from its other uses.
int up_down_key(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->display_kind == DISPLAY_COLOUR) {
        show_page(ctx, outgoing_page);
        return 0;
    }
    return handle_calllist_or_phonebook(head, event, data);
}

int redial_key(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->display_kind == DISPLAY_COLOUR)
        show_page(ctx, outgoing_page);
    return 0;
}

int pickup_press(struct ui_client *head, const char *, void *)
{
    return phonectl_pickup(main_of(head));
}

} // namespace

const struct ui_state_row startup_state[] = {
    {"OnEnterKeyPress", enter_key_press},
    {"OnEnterKeyUp", enter_key_up},
    {"OnTimedOut", startup_update_time},
    {"OnMenuKeyPress", main_menu_key},
    {nullptr, nullptr},
};

const struct ui_state_row idle_state[] = {
    {".enter", idle_enter_exit},
    {".exit", idle_enter_exit},
    {"OnDialOut", phonectl_start_dial},
    {"OnIncomingCall", phonectl_handle_incoming_call},
    {"OnKeyPress", phonectl_handfree_dial},
    {"OnUpDownKeyPress", up_down_key},
    {"OnPhonebookKeyPress", handle_calllist_or_phonebook},
    {"OnTimedOut", phonectl_update_time},
    {"OnLRKeyPress", set_volume_in_idle_state},
    {"OnRgvolKeyPress", set_volume_in_idle_state},
    {"OnKtvolKeyPress", set_volume_in_idle_state},
    {"OnAppDial", phonectl_app_dial},
    {"OnRedialKeyPress", redial_key},
    {"OnSTOKeyPress", save_volume},
    {"OnPickupPress", pickup_press},
    {"OnRCLKeyPress", phonectl_rcl_key},
    {"OnIdle", phonectl_update_time},
    {"OnNetUp", phonectl_update_time},
    {"OnMenuKeyPress", main_menu_key},
    {"OnLockKeyPress", lock_keypad_key},
    {"OnCodeKeyPress", lock_code_key},
    {"OnFCNKeyPress", function_menu_key},
    {"OnMuteKeyPress", mutekey_pressed_in_idle_state},
    {nullptr, nullptr},
};

// Changes the state only and draws nothing itself; phonectl_update_time therefore draws the idle
// text before it calls this.
void load_idle(struct phonectl_struct *ctx, int timeout)
{
    ui_client_load_state(&ctx->head, "IDLE", idle_state, timeout);
}

void show_rsip_info(struct phonectl_struct *ctx)
{
    const char *text = "disp\n<MWaiting for\n<MSystem Availability...\n\nnotify\n<MSetup Menu: Press FCN 4\n";
    ui_load_wallpaper(&ctx->head, "");
    ui_client_display(&ctx->head, text);
    fputs(text, stdout);
    // Flushed at once, as stdout may be buffered when it is not a terminal.
    fflush(stdout);
}

void show_svrd_info(struct phonectl_struct *ctx)
{
    const char *pa = getsyscfg("PA_MODE_ENABLE");
    const char *word = pa && pa[0] == '1' ? "PA" : "ACP";
    // An unset mode is a zero byte, which would go into the output as such; '0' is printed in its
    // place.
    printf("current pbx mode = %c\n\n", ctx->pbx_mode ? ctx->pbx_mode : '0');
    // Mode '2' shows the 00 prefix, any other mode the 9 prefix. Both forms must keep exactly one
    // %s, since the single snprintf below passes only the word.
    const char *form =
        ctx->pbx_mode == '2'
            ? "disp\n<S  To Place a Call,  \n<SDial 00+Country Code+Number\n<S  To Call USA/Canada,  \n<SDial "
              "00+1+XXX+XXX+XXX\n<S                                    \n<SOr Dial Extension Number\n<S         %s  "
              "       \n\nnotify\n<LSetup Menu: Press FCN 4\n"
            : "disp\n<S  To Call USA/Canada,  \n<SDial 9+1+XXX+XXX+XXXX\n<STo Call Outside USA/Canada,\n<SDial "
              "9+Country Code+Number\n<S                                    \n<SOr Dial Extension Number\n<S         "
              "%s         \n\nnotify\n<LSetup Menu: Press FCN 4\n";
    char screen[512];
    snprintf(screen, sizeof screen, form, word);
    ui_client_display(&ctx->head, screen);
}

// The context must be the main object. The start-up table is loaded after the failure text so that
// the menu key named on the screen has a row to handle it.
void rsip_timeout(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    ui_client_display(&ctx->head, "disp\n<LUnable\n<MTo Register\n\nnotify\n<MSetup Menu: Press FCN 4\n");
    ui_client_load_state(&ctx->head, "START UP", startup_state, 0);
}

// One missing flag of the three is enough for the waiting text; the dialling help appears only
// when audio, network and registration are all there.
void update_time(struct phonectl_struct *ctx)
{
    app_log(3, "CHECK POINT");
    hide_vol_icon(ctx);
    if (!ctx->audio_open || !ctx->network_up || !ctx->registered)
        show_rsip_info(ctx);
    else
        show_svrd_info(ctx);
}

int phonectl_handle_incoming_call(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    const char *text = data ? static_cast<const char *>(data) : "";
    if (ctx->audio)
        ctx->audio->ops->enable_dtmf(ctx->audio, 1);
    snprintf(ctx->call_time, sizeof ctx->call_time, "00:00:00");
    // "number,name)": the number before the first comma, the name after
    // the last one, ')' skipped.
    std::string number, name;
    // "201,Ann)" gives number "201" and name "Ann". With two commas the middle part is dropped:
    // "201,Smith,Ann)" also gives "Ann". Without a comma the whole text is the number and the name
    // stays empty.
    const char *comma = strchr(text, ',');
    for (const char *p = text; *p && p != comma; p++)
        if (*p != ')')
            number += *p;
    for (const char *p = comma ? strrchr(text, ',') + 1 : ""; *p; p++)
        if (*p != ')')
            name += *p;
    snprintf(ctx->remote_number, sizeof ctx->remote_number, "%s", number.empty() ? "UNKNOWN" : number.c_str());
    snprintf(ctx->remote_name, sizeof ctx->remote_name, "%s", name.empty() ? "GUEST" : name.c_str());
    // Gets the name as parsed, possibly empty, and not the "GUEST" placeholder, which would
    // otherwise be remembered as a real name.
    remember_party(ctx, ctx->remote_number, name.c_str());
    std::string party = std::string(ctx->remote_name) + " " + ctx->remote_number;
    // Name and number together can reach 319 characters, but the field holds 127 and a zero. The
    // cut takes the end, so a long name pushes the number out.
    party.resize(std::min(party.size(), sizeof ctx->remote_party - 1));
    memcpy(ctx->remote_party, party.c_str(), party.size() + 1);
    show_ringing_screen(ctx, ctx->remote_party);
    ui_client_load_state(head, "IN RINGING STATE", in_ringing_state, -1);
    return 0;
}

void show_ringing_screen(struct phonectl_struct *ctx, const char *data)
{
    // On a colour display `data` is ignored, so the remote name and number must be set beforehand.
    // At their full 255 and 63 characters the longest form takes 375, within the buffer.
    char screen[512];
    if (ctx->display_kind != DISPLAY_COLOUR)
        snprintf(screen, 128, "%s%s", phonectl_tr("INCOMING CALL:\n"), data ? data : "");
    else if (strlen(ctx->remote_number) == 2)
        snprintf(screen, sizeof screen, "disp\n<SExtension %s\n<LIncoming Call\n\nnotify\n<MPress SND to answer\n",
                 ctx->remote_number);
    else
        snprintf(screen, sizeof screen, "disp\n<S%s\n<S%s\n<LIncoming Call\n\nnotify\n<MPress SND to answer\n",
                 ctx->remote_name, ctx->remote_number);
    ui_client_display(&ctx->head, screen);
}

int phonectl_pickup(struct phonectl_struct *ctx)
{
    if (ctx->pbx_mode == '2')
        return 0;
    voipdctrl_write(ctx, "hd", 2);
    // The length 7 includes the closing zero of "pickup", while "hd" above goes without one; a
    // changed text needs its length changed too.
    voipdctrl_write(ctx, "pickup", 7);
    load_idle(ctx, 0);
    return 0;
}

void arrow_timeout(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    struct audio_path *a = ctx->audio;
    if (a) {
        a->ops->play_tone(a, ctx->tone_flags);
        // Port 48 is cleared only when neither output flag is set. With enable_speaker 0 and
        // acp_out 10 it is left alone, and port 32 still gets the earpiece gain.
        if (!enable_speaker && !acp_out) {
            fprintf(stderr, "%s():%d: speaker switch to 0\n", __func__, __LINE__);
            a->ops->set_port(a, 48, 0);
        }
        fprintf(stderr, "%s():%d: set GAIN to %x\n", __func__, __LINE__, rg_vol);
        a->ops->set_port(a, 32, enable_speaker == 1 ? rg_vol : ep_vol);
    }
    // Outside the audio check, so the timer is stopped even when there is no audio path.
    stop_timer(ctx->arrow_timer);
}
