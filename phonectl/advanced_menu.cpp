// The advanced setup menu behind its own password: the microphone gain, a
// fixed noise-cancelling screen and the comfort-noise switch.
#include "menu.h"

#include "phonectl.h"

#include "syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Control passes from screen to screen through state tables: ui_client_load_state puts a table in
// force, and its rows name the handler for each event. A matching password leads from
// waiting_advanced_password_state to advanced_menu_enter, and a chosen row leads on to the gain
// prompt or the toggle, whose tables lead back here. No state is kept in this file between events:
// the row comes from the menu's cursor, and the values live in the system configuration.
const char *const advanced_items[] = {"1: Microphone Gain/Atten", "2: Active Noise Canceling",
                                      "3: Comfort Noise Generator"};

// The limit is inclusive: 20 is stored, 21 brings the prompt back.
constexpr long gain_max = 20;

// Declared ahead because advanced_choice loads these tables, while their rows name handlers
// defined after it.
extern const struct ui_state_row waiting_gain_state[];
extern const struct ui_state_row cng_config_state[];

int back_to_admin(struct ui_client *head, const char *, void *)
{
    admin_menu_enter(menu_ctx(head));
    return 0;
}

int back_to_advanced(struct ui_client *head, const char *, void *)
{
    advanced_menu_enter(menu_ctx(head));
    return 0;
}

int password_check(struct ui_client *head, const char *, void *data)
{
    const char *typed = menu_data(data);
    // Just the length is printed, so the password itself stays out of the output.
    printf("data: %zu characters\n", strlen(typed));
    // On a mismatch no other table is loaded, so the next OnInput comes back to this handler.
    if (menu_secret_matches(typed, advanced_password()))
        advanced_menu_enter(menu_ctx(head));
    else
        ui_client_menu_input_password2(head,
                                       "<i2\ndisp\n<MMismatched Password\n<Mplease enter again:\n<M \n\nnotify\n<MPress "
                                       "END to cancel\n",
                                       "ALPHABET", 0, nullptr);
    return 0;
}

bool cng_on()
{
    // cng_toggle writes the same key, so the two must change together. An absent value, or one
    // that does not begin with '1', counts as off.
    const char *v = getsyscfg("H323_DISABLE_FASTSTART");
    return v && v[0] == '1';
}

void show_cng(struct phonectl_struct *ctx)
{
    ui_client_display(&ctx->head, cng_on() ? "disp\n<MCNG On\n\nnotify\n<MPress SND to toggle\n<MPress END to exit\n"
                                           : "disp\n<MCNG Off\n\nnotify\n<MPress SND to toggle\n<MPress END to exit\n");
}

int advanced_choice(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    printf("menu choice %s\n", menu_data(data));
    // The cursor decides, not the event's text, so Enter and OnMenuChoice can share this handler.
    // Rows count from 0: "3: Comfort Noise Generator" is case 2. Without a menu the -1 falls
    // through to default.
    switch (ctx->menu ? ctx->menu->cursor : -1) {
    case 0:
        ui_client_input2(head,
                         "<i1\ndisp\n<MChange to:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to cancel\n",
                         "DTMF", 0, nullptr);
        ui_client_load_state(head, "waiting_gain", waiting_gain_state, MENU_TIMEOUT);
        break;
    case 1:
        ui_client_display_menu(head, "disp\n<M \n<MNone-changeable\n<MAdvanced Option\n\nnotify\n<MPress END to exit\n");
        // No new table is loaded for this screen, so END still arrives at advanced_back, which has
        // to leave the leaf first.
        menu_enter_leaf(ctx);
        break;
    case 2:
        show_cng(ctx);
        ui_client_load_state(head, "cng_config_state", cng_config_state, MENU_TIMEOUT);
        break;
    default:
        break;
    }
    return 0;
}

int advanced_back(struct ui_client *head, const char *event, void *data)
{
    // A nonzero result means a leaf was open and has been left, so the menu stays; otherwise the
    // way back is to the admin menu.
    if (!menu_leave_leaf(menu_ctx(head)))
        back_to_admin(head, event, data);
    return 0;
}

int gain_entered(struct ui_client *head, const char *event, void *data)
{
    const char *typed = menu_data(data);
    if (strtol(typed, nullptr, 10) > gain_max) {
        ui_client_input2(head,
                         "<i2\ndisp\n<MInvalid Gain Value\n<Mplease enter again:\n<M \n\nnotify\n<MPress END to "
                         "cancel\n",
                         "DTMF", 0, nullptr);
        return 0;
    }
    // The text is stored as typed, not as the parsed number: "007" passes the test as 7 and is
    // saved as "007".
    setsyscfg("VPDSP_AFEGC_MIC", typed);
    syscfg_save();
    return back_to_advanced(head, event, data);
}

int cng_toggle(struct ui_client *head, const char *, void *)
{
    setsyscfg("H323_DISABLE_FASTSTART", cng_on() ? "0" : "1");
    // show_cng reads the setting again, so it must follow setsyscfg or it would show the old
    // state. The table stays loaded, and another SND toggles back.
    show_cng(menu_ctx(head));
    syscfg_save();
    return 0;
}

const struct ui_state_row waiting_gain_state[] = {
    {"OnESCKeyPress", back_to_advanced}, {"OnInput", gain_entered},          {"OnTimedOut", back_to_advanced},
    {"OnIncomingCall", menu_incoming_call}, {nullptr, nullptr},
};

const struct ui_state_row cng_config_state[] = {
    {"OnESCKeyPress", back_to_advanced}, {"OnEnterKeyPress", cng_toggle},    {"OnTimedOut", back_to_advanced},
    {"OnIncomingCall", menu_incoming_call}, {nullptr, nullptr},
};

} // namespace

// The order of advanced_items and the cases in advanced_choice go together: a row that moves needs
// its case moved too.
struct ui_menu advanced_menu = {1, 3, &admin_menu,
                                "Advanced Setup\nDo Not Change Unless\nAuthorized By Corvane!", advanced_items};

const struct ui_state_row waiting_advanced_password_state[] = {
    {"OnESCKeyPress", back_to_admin}, {"OnInput", password_check},          {"OnTimedOut", back_to_admin},
    {"OnIncomingCall", menu_incoming_call}, {nullptr, nullptr},
};

const struct ui_state_row advanced_menu_state[] = {
    {"OnKeyPress", menu_key_row},           {"OnLRKeyPress", menu_key_row},  {"OnEnterKeyPress", advanced_choice},
    {"OnMenuChoice", advanced_choice},      {"OnESCKeyPress", advanced_back}, {"OnTimedOut", advanced_back},
    {"OnIncomingCall", menu_incoming_call}, {nullptr, nullptr},
};

// Also the way back from the gain and comfort-noise screens, so the password is not asked for
// again there.
void advanced_menu_enter(struct phonectl_struct *ctx)
{
    menu_enter(ctx, &advanced_menu);
    ui_client_load_state(&ctx->head, "advanced_menu", advanced_menu_state, MENU_TIMEOUT);
}

const char *advanced_password()
{
    return getsyscfg("ADVANCED_PASSWORD");
}
