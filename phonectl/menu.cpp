// The menu object and its drawing, the key click of the menu keys, leaf
// screens, an incoming call in any menu, and the setup and user menus.
#include "menu.h"

#include "phonectl.h"

#include "audio_path.h"
#include "root.h"
#include "syscfg.h"
#include "timer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Draws numbered menus, moves their cursor and opens the chosen entry, which is a submenu, the
// password prompt or a plain screen. ctx->menu points at the menu in use, and its cursor tells the
// choice handlers what was picked. A plain screen replaces ctx->menu with the shared leaf_menu but
// leaves the state table loaded, so the END and timeout handlers first try to leave the leaf and
// only then go up a level. An incoming call leaves for idle from the tables here.
const char *const setup_items[] = {"1: User Configuration", "2: Admin Configuration\n<Z  (Password Required)",
                                   "3: Version Information"};
// The position in this array is the case number in user_choice, so the order here and the cases
// there must change together. The same holds for setup_items and setup_choice.
const char *const user_items[] = {"1: Earpiece Volume Level",  "2: Ringer Volume Level",
                                  "3: Key Tone Volume Level",  "4: Display Backlight Level",
                                  "5: Keypad Backlight On/Off", "6: Reset Default Configuration"};

constexpr int visible_rows = 5;
// Room for the marks, the text and the end byte; longer text is cut by snprintf. The longest setup
// item, the two-line one, takes 46 characters, or 50 with the cursor marks.
constexpr size_t line_size = 64;

const char *const menu_notify = "notify\n<MPress SND to select\n<MPress END to exit menu\n";
const char *const password_prompt =
    "<i1\ndisp\n<MEnter Password:\n<M \n\nnotify\n<MPress SND to confirm\n<MPress END to cancel\n";
const char *const mismatch_prompt =
    "<i2\ndisp\n<MMismatched Password\n<Mplease enter again:\n<M \n\nnotify\n<MPress END to cancel\n";

// The drawn lines: the title and up to five items.
char drawn[1 + visible_rows][line_size];
// The caller text of the last call that came in while a menu was up.
std::string menu_caller;

// Unlike the timer, which needs only to exist, the tone needs the audio path both present and
// open. The volume port is set before the tone plays.
void key_click(struct phonectl_struct *ctx)
{
    if (ctx->arrow_timer)
        start_timer(ctx->arrow_timer, 1);
    struct audio_path *a = ctx->audio;
    if (!ctx->audio_open || !a)
        return;
    printf("tone %d\n", 6);
    if (!acp_out)
        a->ops->set_port(a, 48, 5);
    a->ops->set_port(a, 32, kt_vol);
    a->ops->play_tone(a, 6);
}

// The text after `key` of each line that holds it, without its line end.
std::string values_after(const char *path, const char *fallback, const char *key, const char *before)
{
    std::ifstream in(phone_path(path));
    if (!in)
        in.open(phone_path(fallback));
    std::string out, line;
    while (std::getline(in, line)) {
        size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        std::string value = line.substr(at + strlen(key));
        // getline drops the newline but leaves the carriage return of a file with CRLF line ends,
        // which would otherwise end up on the screen.
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        out += before + value;
    }
    return out;
}

// An unset variable, or text that is not a number, reads as 0.
int level_of(const char *name)
{
    const char *v = getsyscfg(name);
    return v ? atoi(v) : 0;
}

// The form is used as a printf format and must hold exactly one %d. The leaf is entered after
// drawing, so that END brings back the menu this was called from.
void show_level(struct phonectl_struct *ctx, const char *form, const char *name)
{
    char screen[256];
    snprintf(screen, sizeof screen, form, level_of(name));
    ui_client_display_menu(&ctx->head, screen);
    menu_enter_leaf(ctx);
}

// Draws and loads together, as the keys would otherwise still go to the previous state's table.
// The cursor is not reset, so the menu comes back at the entry last picked.
void enter_setup_menu(struct phonectl_struct *ctx)
{
    menu_enter(ctx, &setup_menu);
    ui_client_load_state(&ctx->head, "setup_menu", setup_menu_state, MENU_TIMEOUT);
}

int setup_choice(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    printf("menu choice %s\n", menu_data(data));
    // The choice is read from the cursor; the event data is only traced. Without a menu the value
    // is -1, which matches no case.
    switch (ctx->menu ? ctx->menu->cursor : -1) {
    case 0:
        menu_enter(ctx, &user_menu);
        ui_client_load_state(head, "user_menu", user_menu_state, MENU_TIMEOUT);
        break;
    case 1:
        ui_client_menu_input_password2(head, password_prompt, "ALPHABET", 0, nullptr);
        ui_client_load_state(head, "waiting_password", waiting_password_state, MENU_TIMEOUT);
        break;
    case 2: {
        char screen[512];
        snprintf(screen, sizeof screen,
                 "disp\n<MCorvane Handset\n<S     Q47290     \n<SH/W Ver: %s\n<SS/W ver: %s\n\nnotify\n<MPress END "
                 "to exit\n",
                 hardware_version().c_str(), software_version().c_str());
        ui_client_display_menu(head, screen);
        // The setup table stays loaded for this screen, and setup_back uses the leaf mark to tell
        // it from the menu itself.
        menu_enter_leaf(ctx);
        break;
    }
    default:
        break;
    }
    return 0;
}

// END or a timeout on the version screen returns to the menu; on the menu it goes to idle.
int setup_back(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    if (!menu_leave_leaf(ctx))
        load_idle(ctx, 0);
    return 0;
}

int user_choice(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    printf("menu choice %s\n", menu_data(data));
    switch (ctx->menu ? ctx->menu->cursor : -1) {
    case 0:
        show_level(ctx, "disp\n<M    Earpiece     \n<M  volume level  \n<M \n<M%d\n\nnotify\n<MPress END to exit\n",
                   "EP_VOL");
        break;
    case 1:
        show_level(ctx, "disp\n<M     Ringer     \n<M  volume level  \n<M \n<M%d\n\nnotify\n<MPress END to exit\n",
                   "RG_VOL");
        break;
    case 2:
        show_level(ctx, "disp\n<M    Keytone    \n<M  volume level  \n<M \n<M%d\n\nnotify\n<MPress END to exit\n",
                   "KT_VOL");
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

// END in the user and administrator menus.
int menu_back_to_setup(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    if (!menu_leave_leaf(ctx))
        enter_setup_menu(ctx);
    return 0;
}

namespace {

// One prompt serves two menus: the administrator password is compared first, so it wins if both
// are the same. The trace gives just the length, keeping the typed text out of the log. On a
// mismatch the state stays loaded, and the next input comes back here.
int password_check(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    const char *typed = menu_data(data);
    printf("data: %zu characters\n", strlen(typed));
    if (menu_secret_matches(typed, getsyscfg("ADMIN_PASSWORD")))
        admin_menu_enter(ctx);
    else if (menu_secret_matches(typed, advanced_password()))
        advanced_menu_enter(ctx);
    else
        ui_client_menu_input_password2(head, mismatch_prompt, "ALPHABET", 0, nullptr);
    return 0;
}

// The prompt did not change ctx->menu, but it replaced both screen and table, so the setup menu is
// entered again in full.
int password_back(struct ui_client *head, const char *, void *)
{
    enter_setup_menu(menu_ctx(head));
    return 0;
}

} // namespace

// The second value must equal the length of the item array, because menu_draw and menu_key trust
// it as the bound.
struct ui_menu setup_menu = {1, 3, nullptr, "CorVane Handset\nQ47290", setup_items};
struct ui_menu user_menu = {1, 6, &setup_menu, "User Configuration", user_items};
// One leaf serves all plain screens, with its parent filled in on entry. Its count of 0 makes
// menu_key leave the screen alone.
struct ui_menu leaf_menu = {0, 0, nullptr, "leaf", nullptr};

const struct ui_state_row setup_menu_state[] = {
    {"OnKeyPress", menu_key_row},
    {"OnLRKeyPress", menu_key_row},
    {"OnEnterKeyPress", setup_choice},
    {"OnMenuChoice", setup_choice},
    {"OnESCKeyPress", setup_back},
    {"OnTimedOut", setup_back},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};

const struct ui_state_row user_menu_state[] = {
    {"OnKeyPress", menu_key_row},
    {"OnLRKeyPress", menu_key_row},
    {"OnEnterKeyPress", user_choice},
    {"OnMenuChoice", user_choice},
    {"OnESCKeyPress", menu_back_to_setup},
    {"OnTimedOut", menu_back_to_setup},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};

const struct ui_state_row waiting_password_state[] = {
    {"OnESCKeyPress", password_back},
    {"OnTimedOut", password_back},
    {"OnInput", password_check},
    {"OnIncomingCall", menu_incoming_call},
    {nullptr, nullptr},
};

void menu_enter(struct phonectl_struct *ctx, struct ui_menu *menu)
{
    ctx->menu = menu;
    menu_draw(ctx, menu);
}

// Opening one leaf from another keeps the first parent. Without the test the leaf would become its
// own parent, and END could not get back to a menu.
void menu_enter_leaf(struct phonectl_struct *ctx)
{
    if (ctx->menu != &leaf_menu)
        leaf_menu.parent = ctx->menu;
    ctx->menu = &leaf_menu;
}

bool menu_is_leaf(const struct phonectl_struct *ctx)
{
    return ctx->menu == &leaf_menu;
}

// The result tells the caller whether END has been used up: true means a leaf was closed and its
// parent redrawn, false that the caller must go up a level itself.
bool menu_leave_leaf(struct phonectl_struct *ctx)
{
    if (!menu_is_leaf(ctx))
        return false;
    menu_enter(ctx, leaf_menu.parent);
    return true;
}

// The state is loaded again after the key so that the menu timeout is given afresh and does not
// run out during use.
int menu_key_row(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    menu_key(ctx, event, menu_data(data));
    menu_reload(ctx, MENU_TIMEOUT);
    return 0;
}

void menu_draw(struct phonectl_struct *ctx, struct ui_menu *menu)
{
    if (!menu)
        return;
    // menu_key may set the cursor past the end, and this brings it back: key 9 in a menu of three
    // gives 8, which becomes 2. The max keeps it at 0 for a menu without items.
    if (menu->cursor >= menu->count)
        menu->cursor = std::max(menu->count - 1, 0);
    int rows = std::min(menu->count, visible_rows);
    // Scrolls just far enough to keep the cursor on the last row. In a menu of six, cursor 4
    // starts at item 0, while cursor 5 starts at item 1 and shows items 1 to 5.
    int first = menu->cursor > visible_rows - 1 ? menu->cursor - (visible_rows - 1) : 0;
    // Holds the title, five items and one spare entry. The array starts out null, so the list ends
    // with a null pointer even when all rows are used.
    const char *lines[2 + visible_rows] = {};
    snprintf(drawn[0], line_size, "%s", menu->title);
    lines[0] = drawn[0];
    for (int i = 0; i < rows; i++) {
        int item = first + i;
        snprintf(drawn[1 + i], line_size, item == menu->cursor ? "<R<Z%s" : "<Z%s", menu->items[item]);
        lines[1 + i] = drawn[1 + i];
    }
    ui_client_display_menu(&ctx->head, menu_notify);
    ui_client_menu(&ctx->head, lines);
}

// Clicks first, so a key on a value screen is heard even though nothing moves. Digits only move
// the cursor and do not open the entry; l and r wrap at the ends.
void menu_key(struct phonectl_struct *ctx, const char *, const char *key)
{
    key_click(ctx);
    struct ui_menu *menu = ctx->menu;
    // A value screen under a menu stays as it is: the leaf has no items
    // to move to or draw.
    if (!menu || menu->count == 0)
        return;
    char k = key ? key[0] : 0;
    if (k >= '1' && k <= '9')
        menu->cursor = k - '1';
    else if (k == 'l')
        menu->cursor = menu->cursor <= 0 ? menu->count - 1 : menu->cursor - 1;
    else if (k == 'r')
        menu->cursor = menu->cursor >= menu->count - 1 ? 0 : menu->cursor + 1;
    menu_draw(ctx, menu);
}

// Loads the current state under its own name and table, so only the timeout changes and any menu
// can use it.
void menu_reload(struct phonectl_struct *ctx, int timeout)
{
    ui_client_load_state(&ctx->head, ctx->head.state_name, ctx->head.state_table, timeout);
}

// Idle is loaded before the event is sent on, because under the menu's own table it would come
// straight back here. The text is copied first, so it does not depend on the caller's data
// surviving the change of state.
int menu_incoming_call(struct ui_client *head, const char *, void *data)
{
    menu_caller = menu_data(data);
    load_idle(menu_ctx(head), 0);
    ui_client_emit_event(head, "OnIncomingCall", menu_caller.data());
    return 0;
}

// A null on either side is a mismatch, so a password that is not set cannot be matched. The
// comparison is exact, including case.
bool menu_secret_matches(const char *typed, const char *stored)
{
    return typed && stored && strcmp(typed, stored) == 0;
}

int phonectl_main_menu(struct phonectl_struct *ctx)
{
    enter_setup_menu(ctx);
    return 0;
}

// Missing settings leave their place empty but keep the dashes: MODE A and CPU B give A-B-101CQC,
// and with neither set the text is --101CQC.
std::string hardware_version()
{
    const char *mode = getsyscfg("MODE");
    std::string text = mode ? mode : "";
    const char *cpu = getsyscfg("CPU");
    return text + "-" + (cpu ? cpu : "") + "-101CQC";
}

// Patch values follow the version with dots: VERSION=2.1 with PATCH=3 gives 2.1.3. Each file has
// its own fallback, and a missing patch file just leaves the version.
std::string software_version()
{
    return values_after("/usr/etc/VERSION", "/etc/VERSION", "VERSION=", "") +
           values_after("/usr/etc/PATCH", "/etc/PATCH", "PATCH=", ".");
}
