// The handset's own menus: static menu objects that phonectl draws on the
// display server itself, the key handler they share, the leaf screens that
// show a value under a menu, and the entries of the setup, administrator,
// advanced and function menus.
#pragma once

#include <cstddef>
#include <string>

struct phonectl_struct;
struct ui_client;
struct ui_state_row;

struct ui_menu {
    int cursor;  // selected item, 0-based; kept between visits
    int count;
    struct ui_menu *parent;  // where END on a leaf screen goes back to
    const char *title;
    const char *const *items;
};

extern struct ui_menu setup_menu, user_menu, admin_menu, advanced_menu;
extern struct ui_menu function_menu_sbm, function_menu_pam, function_menu_acp;
extern struct ui_menu leaf_menu;

constexpr int MENU_TIMEOUT = 45;
constexpr int FUNCTION_MENU_TIMEOUT = 30;

// A state handler's head is the main object; its data a text or none.
inline struct phonectl_struct *menu_ctx(struct ui_client *head)
{
    return reinterpret_cast<struct phonectl_struct *>(head);
}
inline const char *menu_data(void *data)
{
    return data ? static_cast<const char *>(data) : "";
}

// The menu becomes current and is drawn.
void menu_enter(struct phonectl_struct *ctx, struct ui_menu *menu);
// After a value screen under the current menu: the leaf becomes current,
// its parent the menu END goes back to.
void menu_enter_leaf(struct phonectl_struct *ctx);
void menu_draw(struct phonectl_struct *ctx, struct ui_menu *menu);
// The key click, the cursor move by a digit or a side key, the redraw.
void menu_key(struct phonectl_struct *ctx, const char *event, const char *key);
// Row "OnIncomingCall" of every menu state and prompt: back to the idle
// state, which opens the incoming-call screen.
int menu_incoming_call(struct ui_client *head, const char *event, void *data);
// Menu states reload themselves with their timeout after a key.
void menu_reload(struct phonectl_struct *ctx, int timeout);
// Rows "OnKeyPress" and "OnLRKeyPress" of the setup, user, administrator
// and advanced menus: menu_key, then the state again for 45 s.
int menu_key_row(struct ui_client *head, const char *event, void *data);
// END on a leaf screen: its menu again (the state is not reloaded); false
// when no leaf is shown.
bool menu_leave_leaf(struct phonectl_struct *ctx);
// END and the timeout of the user and administrator menus: from a leaf its
// menu, else the setup menu.
int menu_back_to_setup(struct ui_client *head, const char *event, void *data);
bool menu_is_leaf(const struct phonectl_struct *ctx);
// Two texts equal; an absent one never matches.
bool menu_secret_matches(const char *typed, const char *stored);

// Setup and user menus.
extern const struct ui_state_row setup_menu_state[];
extern const struct ui_state_row user_menu_state[];
extern const struct ui_state_row waiting_password_state[];
int phonectl_main_menu(struct phonectl_struct *ctx);
// "MODE-CPU-101CQC" and the VERSION/PATCH text of the version screen.
std::string hardware_version();
std::string software_version();

// Administrator menu (admin_menu.cpp).
extern const struct ui_state_row admin_menu_state[];
void admin_menu_enter(struct phonectl_struct *ctx);
// Interface queries of the network screens, into out.
void get_if_addr(const char *ifname, char *out, size_t size);
void get_if_netmask(const char *ifname, char *out, size_t size);
void get_if_gateway(const char *ifname, char *out, size_t size);

// Advanced setup menu (advanced_menu.cpp).
extern const struct ui_state_row advanced_menu_state[];
extern const struct ui_state_row waiting_advanced_password_state[];
void advanced_menu_enter(struct phonectl_struct *ctx);
// The setting that holds the advanced-setup password.
const char *advanced_password();

// Function menu (function_menu.cpp).
extern const struct ui_state_row function_menu_state[];
int phonectl_function_menu(struct phonectl_struct *ctx);
// State rows of the idle and start-up screens' lock, code, menu and FCN keys.
int lock_keypad_key(struct ui_client *head, const char *event, void *data);
int lock_code_key(struct ui_client *head, const char *event, void *data);
int main_menu_key(struct ui_client *head, const char *event, void *data);
int function_menu_key(struct ui_client *head, const char *event, void *data);

// Keypad lock (keypad_lock.cpp).
int phonectl_lock_keypad(struct phonectl_struct *ctx);
int phonectl_lock_code(struct phonectl_struct *ctx);

// PA mode (pa_mode.cpp).
extern const struct ui_state_row pam_idle_state[];
extern const struct ui_state_row pam_talk_state[];
int phonectl_processPAMode_in_idle_state(struct phonectl_struct *ctx);

// The ringer and key-tone volume screens of the idle state (key data "G",
// "g"), items 1 and 2 of the function menu.
int set_volume_in_idle_state(struct ui_client *head, const char *event, void *data);
