// The function menu of the FCN key: ten numbered shortcuts (lock code,
// ringer and key-tone volume, setup menu, keypad lock, PA mode, pickup),
// its item list chosen by the PBX mode and PA_MODE_ENABLE.
#include "menu.h"

#include "phonectl.h"

#include "syscfg.h"

#include <cstdio>

namespace {

// An item's place in the list is also its action number: the digit keys and the cursor both index
// function_action. Reordering a list therefore changes what an entry does, not just how it looks.
const char *const sbm_items[] = {"0-Change Lock Code", "1-Ringer Volume", "2-Key Tone Volume", "3-<Undefined>",
                                 "4-Setup Menu",       "5-Lock Keypad",   "6-Mute",            "7-<Undefined>",
                                 "8-<Undefined>",      "9-<Undefined>"};
const char *const pam_items[] = {"0-Change Lock Code", "1-Ringer Volume", "2-Key Tone Volume", "3-Initiate 3-Way Call",
                                 "4-Setup Menu",       "5-Lock Keypad",   "6-Mute",            "7-Call Queue",
                                 "8-PA Mode",          "9-Call Pickup"};
const char *const acp_items[] = {"0-Change Lock Code", "1-Ringer Volume", "2-Key Tone Volume", "3-Initiate 3-Way Call",
                                 "4-Setup Menu",       "5-Lock Keypad",   "6-Mute",            "7-Call Queue",
                                 "8-PA Mode-Disable",  "9-Call Pickup"};

const char *const title = "CorVane Handset\nFCN";

// Opens the volume setting as if its key had been pressed on the idle screen; "G" stands for the
// ringer and "g" for the key tone. The cast is there because event data travels as a non-const
// pointer.
void volume_screen(struct phonectl_struct *ctx, const char *key)
{
    set_volume_in_idle_state(&ctx->head, "OnKeyPress", const_cast<char *>(key));
}

// Common end of both ways to choose an item, by digit or by cursor. Numbers without a case do
// nothing and leave the menu open.
void function_action(struct phonectl_struct *ctx, int n)
{
    switch (n) {
    case 0: phonectl_lock_code(ctx); break;
    case 1: volume_screen(ctx, "G"); break;
    case 2: volume_screen(ctx, "g"); break;
    case 4: phonectl_main_menu(ctx); break;
    case 5: phonectl_lock_keypad(ctx); break;
    case 8:
        // In PBX mode '2' the menu shown lists item 8 as undefined, so the digit must have no
        // effect there either.
        if (ctx->pbx_mode != '2')
            phonectl_processPAMode_in_idle_state(ctx);
        break;
    case 9:
        fprintf(stderr, "do pick up ...\n");
        phonectl_pickup(ctx);
        break;
    default:
        break;
    }
}

int digit_pressed(struct ui_client *head, const char *event, void *data)
{
    const char *key = menu_data(data);
    fprintf(stderr, "event = %s data = %s\n", event, key);
    // Turns the character into the item number, so '8' becomes 8. Other keys are ignored.
    if (key[0] >= '0' && key[0] <= '9')
        function_action(menu_ctx(head), key[0] - '0');
    return 0;
}

// Takes the item from the menu's cursor; the event's data is just printed.
int cursor_chosen(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    printf("menu choice %s\n", menu_data(data));
    if (ctx->menu)
        function_action(ctx, ctx->menu->cursor);
    return 0;
}

int side_key(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    menu_key(ctx, event, menu_data(data));
    // Loads the menu state again after the cursor key, so the menu's timeout counts from the
    // latest key.
    menu_reload(ctx, FUNCTION_MENU_TIMEOUT);
    return 0;
}

int close_menu(struct ui_client *head, const char *, void *)
{
    load_idle(menu_ctx(head), 0);
    return 0;
}

// Adapts the event handler signature to the shared action. The handlers below do the same, and
// those outside the namespace can also be named in other state tables.
int pa_key(struct ui_client *head, const char *, void *)
{
    return phonectl_processPAMode_in_idle_state(menu_ctx(head));
}

int pickup_key(struct ui_client *head, const char *, void *)
{
    return phonectl_pickup(menu_ctx(head));
}

} // namespace

int lock_keypad_key(struct ui_client *head, const char *, void *)
{
    return phonectl_lock_keypad(menu_ctx(head));
}

int lock_code_key(struct ui_client *head, const char *, void *)
{
    return phonectl_lock_code(menu_ctx(head));
}

int main_menu_key(struct ui_client *head, const char *, void *)
{
    return phonectl_main_menu(menu_ctx(head));
}

int function_menu_key(struct ui_client *head, const char *, void *)
{
    return phonectl_function_menu(menu_ctx(head));
}

// These have static storage because the menu code is handed a pointer that must outlive
// phonectl_function_menu. They are not const, as the cursor is part of the structure. The 10 has
// to match the length of the item lists.
struct ui_menu function_menu_sbm = {1, 10, nullptr, title, sbm_items};
struct ui_menu function_menu_pam = {1, 10, nullptr, title, pam_items};
struct ui_menu function_menu_acp = {1, 10, nullptr, title, acp_items};

// Besides moving and choosing in the menu, the dedicated keys for volume, lock, code, setup, PA
// and pickup act directly from here, without closing the menu first.
const struct ui_state_row function_menu_state[] = {
    {"OnKeyPress", digit_pressed},
    {"OnEnterKeyPress", cursor_chosen},
    {"OnMenuChoice", cursor_chosen},
    {"OnLRKeyPress", side_key},
    {"OnESCKeyPress", close_menu},
    {"OnTimedOut", close_menu},
    {"OnIncomingCall", menu_incoming_call},
    {"OnRgvolKeyPress", set_volume_in_idle_state},
    {"OnKtvolKeyPress", set_volume_in_idle_state},
    {"OnLockKeyPress", lock_keypad_key},
    {"OnCodeKeyPress", lock_code_key},
    {"OnMenuKeyPress", main_menu_key},
    {"OnPAKeyPress", pa_key},
    {"OnPickupPress", pickup_key},
    {nullptr, nullptr},
};

// PBX mode '2' decides first, whatever PA_MODE_ENABLE says. Otherwise a setting that begins with
// '1' selects the PA list, and a missing or different one the list marked "Disable".
int phonectl_function_menu(struct phonectl_struct *ctx)
{
    struct ui_menu *menu = &function_menu_acp;
    if (ctx->pbx_mode == '2')
        menu = &function_menu_sbm;
    else if (const char *pa = getsyscfg("PA_MODE_ENABLE"); pa && pa[0] == '1')
        menu = &function_menu_pam;
    // The menu is entered before its state is loaded, so the first key event already finds a
    // current menu.
    menu_enter(ctx, menu);
    ui_client_load_state(&ctx->head, "function_menu", function_menu_state, FUNCTION_MENU_TIMEOUT);
    return 0;
}
