// The keypad lock: the lock question, the locked screen that only the
// three-digit unlock code (LOCK_CODE) opens, calls held back while locked,
// and the change of the unlock code behind the security code (SECU_CODE).
#include "menu.h"

#include "phonectl.h"

#include "syscfg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Where the user stands in locking or changing the code. The values are separate bits, but
// lock_state holds one at a time and is compared for equality.
enum {
    LOCK_ASKING = 1,
    LOCK_LOCKED = 2,
    LOCK_UNLOCKED = 8,
    LOCK_SECURITY_CODE = 0x10,
    LOCK_NEW_CODE = 0x20,
    LOCK_VIEW_CODE = 0x40,
    LOCK_CALL_HELD = 0x80,
    LOCK_SAVE_CODE = 0x100,
};

// Length of the unlock code, and so the most digits that unlock_digits and short_entry are given;
// each needs one more byte for the terminator.
constexpr size_t unlock_length = 3;

const char *const lock_question =
    "disp\n<M \n<LLOCK HANDSET?\n\nnotify\n<MPress STO to lock handset\n<MPress END to cancel\n";
const char *const locked_screen = "disp\n<M \n<LHandset Locked\n\nnotify\n<MEnter 3-digit code to\n<Munlock\n";
const char *const locked_again_screen = "disp\n<M \n<LHandset Locked\nnotify\n<MEnter 3-digit code to\n<Munlock\n";
const char *const locked_digits_screen =
    "disp\n<M \n<LHandset Locked\n<L%s\nnotify\n<MEnter 3-digit code to\n<Munlock\n";
const char *const call_held_screen =
    "<i2\ndisp\n<M \n<LHandset Locked\n\nnotify\n<MEnter 3-digit code to\n<Munlock\n";
const char *const security_code_screen = "<i2\ndisp\n<MEnter Security\n<MCode (6 Digits):\n<M \n\nnotify\n<MPress "
                                         "SND to confirm\n<MPress END to cancel\n";
const char *const wrong_security_screen =
    "<i2\ndisp\n<MSecuritay code\n<Merror\n<M \n\nnotify\n<MTry again please\n";
const char *const new_code_screen = "<i2\ndisp\n<MEnter new unlock code:\n<M \n\nnotify\n<MPress RCL for cur. "
                                    "code\n<MPress STO for new code\n<MPress END to cancel\n";
const char *const new_code_from_view_screen =
    "<i2\ndisp\n<MEnter new unlock code\n<M \n\nnotify\n<SPress RCL for cur. code\n<SPress STO to store new "
    "code\n<MPress END to cancel\n";
const char *const current_code_screen =
    "disp\n<MCURRENT UNLOCK CODE:\n<M%s\n\nnotify\n<MPress STO to change code\n<MPress END to Cancel\n";
const char *const save_question = "disp\n<MSave?\n<M%s\nnotify\n<MPress STO to save\n<MPress END to cancel\n";
const char *const saved_screen = "disp\n<M \n<MSaved!\n\nnotify\n<M \n";
const char *const no_code_screen = "disp\n<M \n<LNot Locked\n\nnotify\n<MNo unlock code set\n";

// The data of a call that came in while the keypad was locked.
std::optional<std::string> ci;

// Declared ahead because handlers load these tables while the tables in turn name the handlers.
extern const struct ui_state_row confirm_lock_state[];
extern const struct ui_state_row locked_state[];
extern const struct ui_state_row lock_code_state[];
extern const struct ui_state_row error_code_state[];

// The form must contain a single %s for the value. The finished screen is cut at 255 characters.
void show(struct phonectl_struct *ctx, const char *form, const char *value)
{
    char screen[256];
    snprintf(screen, sizeof screen, form, value);
    ui_client_display(&ctx->head, screen);
}

// Back to the idle screen with the held call, when there is one, raised
// there; the saved copy is then gone.
void unlock_to_idle(struct phonectl_struct *ctx, int timeout, bool deliver)
{
    ctx->lock_state = LOCK_UNLOCKED;
    // The idle state is loaded before the event is raised, so that the idle screen's handler
    // receives the call and not the lock's.
    load_idle(ctx, timeout);
    if (!ci)
        return;
    // The saved call is moved to a local copy and cleared first, so a handler that leads back here
    // does not find and raise it again.
    std::string call = *ci;
    ci.reset();
    if (deliver)
        ui_client_emit_event(&ctx->head, "OnIncomingCall", call.data());
}

// The screens that take typed digits go out as the prompt itself.
void show_security_code_entry(struct phonectl_struct *ctx)
{
    ui_client_input_password2(&ctx->head, security_code_screen, "DTMF", 0, nullptr);
}

void show_new_code_entry(struct phonectl_struct *ctx, const char *screen)
{
    ui_client_input2(&ctx->head, screen, "DTMF", 0, nullptr);
}

// Declining the question leaves the keypad unlocked.
int lock_cancel(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    ctx->lock_state = LOCK_UNLOCKED;
    load_idle(ctx, 0);
    return 0;
}

int lock_store(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    ctx->lock_state = LOCK_LOCKED;
    ui_client_display(head, locked_screen);
    ui_client_load_state(head, "LOCK", locked_state, -1);
    return 0;
}

// Throws away a partly typed code and shows the locked screen again. Reached by timeout, by CLR or
// END, and after a wrong code. It leaves lock_state alone, so a held call stays held.
int lock_clear(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    ctx->unlock_digits[0] = 0;
    ui_client_display(head, locked_again_screen);
    ui_client_load_state(head, "LOCK", locked_state, -1);
    return 0;
}

// Collects digits one by one, showing an X for each, and compares them with LOCK_CODE at the
// third. A match goes to idle and raises a held call; a mismatch starts over through lock_clear.
int lock_unlock(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    const char *key = menu_data(data);
    // Prints the word "digit" in place of the key, which keeps the unlock code out of the output.
    fprintf(stderr, "OnKeyPress: %s\n", isdigit((unsigned char)key[0]) ? "digit" : key);
    if (!isdigit((unsigned char)key[0]))
        return 0;
    size_t n = strlen(ctx->unlock_digits);
    // A buffer that is already full starts again at the first position, so the write below stays
    // within the three digits.
    if (n >= unlock_length)
        n = 0;
    ctx->unlock_digits[n++] = key[0];
    ctx->unlock_digits[n] = 0;
    show(ctx, locked_digits_screen, std::string(n, 'X').c_str());
    if (n < unlock_length) {
        // Between digits the state has a timeout of 5, after which lock_clear drops what was
        // typed.
        ui_client_load_state(head, "UNLOCKING", locked_state, 5);
        return 0;
    }
    if (menu_secret_matches(ctx->unlock_digits, getsyscfg("LOCK_CODE"))) {
        ctx->unlock_digits[0] = 0;
        unlock_to_idle(ctx, 0, true);
        return 0;
    }
    return lock_clear(head, event, data);
}

// A call during the lock question abandons locking and is raised on the idle screen. Once locked,
// it is kept in ci until the code is entered; a later call replaces an earlier one.
int lock_handle_incoming_call(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    ci = menu_data(data);
    if (ctx->lock_state == LOCK_ASKING) {
        unlock_to_idle(ctx, -1, true);
        return 0;
    }
    ctx->lock_state = LOCK_CALL_HELD;
    ui_client_input_password2(head, call_held_screen, "DTMF", 0, nullptr);
    return 0;
}

// The held call is over, so it is forgotten. Otherwise unlocking would raise a call that no longer
// exists.
int process_cdr_on_locked(struct ui_client *, const char *, void *)
{
    ci.reset();
    return 0;
}

// Receives the security code as one submitted text. The test of lock_state is needed because one
// state table serves every step of the code change.
int lock_code_check(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    const char *typed = menu_data(data);
    // Prints the number of characters and not the code itself.
    fprintf(stderr, "%s():%d: Input data: %zu characters\n", __func__, __LINE__, strlen(typed));
    if (ctx->lock_state != LOCK_SECURITY_CODE)
        return 0;
    if (menu_secret_matches(typed, getsyscfg("SECU_CODE"))) {
        ctx->lock_state = LOCK_NEW_CODE;
        // Emptied before the new code is typed, as lock_code_edit appends to whatever is there.
        ctx->short_entry[0] = 0;
        show_new_code_entry(ctx, new_code_screen);
        return 0;
    }
    ui_client_display(head, wrong_security_screen);
    // The error screen has a timeout of 2, after which lock_code_again asks for the security code
    // from the start.
    ui_client_load_state(head, "ERROR_CODE", error_code_state, 2);
    return 0;
}

// Builds the new code key by key. After "4" and "0", a "7" completes "407" and brings up the save
// question without SND. In the other steps digits are ignored here.
int lock_code_edit(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    const char *key = menu_data(data);
    if (ctx->lock_state != LOCK_NEW_CODE || !isdigit((unsigned char)key[0]))
        return 0;
    size_t n = strlen(ctx->short_entry);
    fprintf(stderr, "%s():%d: len = %zu\n", __func__, __LINE__, n);
    if (n >= unlock_length)
        return 0;
    ctx->short_entry[n++] = key[0];
    ctx->short_entry[n] = 0;
    if (n == unlock_length) {
        ctx->lock_state = LOCK_SAVE_CODE;
        show(ctx, save_question, ctx->short_entry);
    }
    return 0;
}

// Works from the new-code entry alone, which is reached after the security code. With no code
// stored, the value is left blank.
int lock_view_code(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    if (ctx->lock_state != LOCK_NEW_CODE)
        return 0;
    ctx->lock_state = LOCK_VIEW_CODE;
    const char *code = getsyscfg("LOCK_CODE");
    show(ctx, current_code_screen, code ? code : "");
    return 0;
}

// STO has two meanings: on the current-code view it returns to entering a new one, and on the save
// question it stores the typed code. In the other steps it does nothing.
int code_store(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    if (ctx->lock_state == LOCK_VIEW_CODE) {
        ctx->lock_state = LOCK_NEW_CODE;
        show_new_code_entry(ctx, new_code_from_view_screen);
    } else if (ctx->lock_state == LOCK_SAVE_CODE) {
        ui_client_display(head, saved_screen);
        // The code is stored before short_entry is emptied below, and saved at once.
        setsyscfg("LOCK_CODE", ctx->short_entry);
        syscfg_save();
        ctx->lock_state = LOCK_UNLOCKED;
        ctx->short_entry[0] = 0;
        load_idle(ctx, 2);
    }
    return 0;
}

// END goes back one step at a time: from the save question to the new-code entry, from there to
// the security code, and from there to idle. The view of the current code leaves straight for
// idle.
int lock_code_cancel(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = menu_ctx(head);
    fprintf(stderr, "%s():%d: current lock state = %d\n", __func__, __LINE__, ctx->lock_state);
    switch (ctx->lock_state) {
    case LOCK_SECURITY_CODE:
    case LOCK_VIEW_CODE:
        ctx->lock_state = LOCK_UNLOCKED;
        load_idle(ctx, 0);
        break;
    case LOCK_NEW_CODE:
        ctx->lock_state = LOCK_SECURITY_CODE;
        show_security_code_entry(ctx);
        break;
    case LOCK_SAVE_CODE:
        ctx->lock_state = LOCK_NEW_CODE;
        // The rejected digits must go, or the full buffer would make lock_code_edit refuse each
        // new one.
        ctx->short_entry[0] = 0;
        show_new_code_entry(ctx, new_code_screen);
        break;
    default:
        break;
    }
    return 0;
}

// A call ends the code change at whatever step it has reached. The old code stays in force,
// because nothing is stored before the save question is answered with STO.
int lock_code_handle_incoming_call(struct ui_client *head, const char *, void *data)
{
    ci = menu_data(data);
    unlock_to_idle(menu_ctx(head), -1, true);
    return 0;
}

int lock_code_again(struct ui_client *head, const char *, void *)
{
    return phonectl_lock_code(menu_ctx(head));
}

const struct ui_state_row confirm_lock_state[] = {
    {"OnESCKeyPress", lock_cancel},
    {"OnSTOKeyPress", lock_store},
    {"OnIncomingCall", lock_handle_incoming_call},
    {nullptr, nullptr},
};

// No key but a digit leads out of this state: the cancel keys and the timeout all come back to it,
// and idle is reached through lock_unlock with the right code.
const struct ui_state_row locked_state[] = {
    {"OnKeyPress", lock_unlock},
    {"OnTimedOut", lock_clear},
    {"OnCancelKeyPress", lock_clear},
    {"OnESCKeyPress", lock_clear},
    {"OnIncomingCall", lock_handle_incoming_call},
    {"OnCDR", process_cdr_on_locked},
    {nullptr, nullptr},
};

// One table for all steps of the code change. "OnInput" belongs to the security code and
// "OnKeyPress" to the new code, and each handler checks lock_state to tell whether it is its turn.
const struct ui_state_row lock_code_state[] = {
    {"OnRCLKeyPress", lock_view_code},
    {"OnESCKeyPress", lock_code_cancel},
    {"OnInput", lock_code_check},
    {"OnKeyPress", lock_code_edit},
    {"OnSTOKeyPress", code_store},
    {"OnIncomingCall", lock_code_handle_incoming_call},
    {nullptr, nullptr},
};

const struct ui_state_row error_code_state[] = {
    {"OnTimedOut", lock_code_again},
    {nullptr, nullptr},
};

// Only three digits can be typed to unlock: without such a code a locked
// keypad could never be opened again from the handset.
bool unlock_code_usable()
{
    // "407" passes; "4071", "40" and "40a" do not, nor does a missing setting.
    const char *code = getsyscfg("LOCK_CODE");
    if (!code || strlen(code) != unlock_length)
        return false;
    for (const char *c = code; *c; c++)
        if (!isdigit((unsigned char)*c))
            return false;
    return true;
}

} // namespace

// Asks whether to lock, provided a usable code is stored. Without one it shows a notice and
// returns to idle, still unlocked.
int phonectl_lock_keypad(struct phonectl_struct *ctx)
{
    if (!unlock_code_usable()) {
        ui_client_display(&ctx->head, no_code_screen);
        ctx->lock_state = LOCK_UNLOCKED;
        load_idle(ctx, 2);
        return 0;
    }
    ui_client_display(&ctx->head, lock_question);
    ctx->lock_state = LOCK_ASKING;
    ui_client_load_state(&ctx->head, "LOCK", confirm_lock_state, -1);
    return 0;
}

// Starts the code change at the security code, both from the menus and again after a wrong entry.
// Setting lock_state here is what lets lock_code_check accept the input.
int phonectl_lock_code(struct phonectl_struct *ctx)
{
    ctx->lock_state = LOCK_SECURITY_CODE;
    show_security_code_entry(ctx);
    ui_client_load_state(&ctx->head, "LOCK", lock_code_state, 0);
    return 0;
}
