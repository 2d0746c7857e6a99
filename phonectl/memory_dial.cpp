// Memory dial (locations 1 to 99), speed dial (the two dot keys) and
// redial: a typed number stored with a name, the memory list with its
// detail, edit and clear screens, the recall key's two-digit selection and
// the last-number screen. Entries are store variables MDNOnn/MDNAMEnn and
// SPNOn/SPNAMEn.
#include "phonectl.h"

#include "audio_path.h"
#include "applog.h"
#include "syscfg.h"
#include "timer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores a typed number under a memory location or dot key, and later lists, edits, clears or
// dials it, driven by tables that tie key events to handlers. A handler draws a screen and loads
// the table that decides which keys work next. Storing gathers the number, the store keys and the
// name in the pending fields of ctx and writes them when STO is pressed. Recall works through
// ctx->memory_index, a zero-based index into memory_table, so build_index_phonebook must run
// before the list is drawn. Saving, editing and clearing end with syscfg_save and an index
// rebuild.
constexpr int locations = 99;
constexpr int list_lines = 6;

// Maps a list index to a location number. Just the first memory_count entries count, and the count
// is 0 until build_index_phonebook has run.
int memory_table[locations];
int memory_count;

const char *const location_prompt =
    "<i1\ndisp\n<MSpecify a location:\n<M \n\nnotify\n<M.|.. for speed\n<Mdigit for memory\n";
const char *const name_prompt = "<i1\ndisp\n<MEnter name:\n<M \n\nnotify\n<MPress STO to store name\n";
const char *const stored_question = "disp\n<MStored?\n\nnotify\n<MPress STO to save\n<MPress END to exit\n";
const char *const stored_screen = "disp\n<MSTORED\n<M \n\nnotify\n<MPress END to exit\n";
const char *const list_notice = "notify\n<MPress STO to edit\n<MPress CLR to clear\n<MPress END to exit\n";
const char *const edit_number_prompt = "<i1\ndisp\n<Mthe new number:\n<M \n\nnotify\n<MPress END to cancel\n";
const char *const edit_name_prompt = "<i1\ndisp\n<Mthe new name:\n<M \n\nnotify\n<MPress END to cancel\n";
const char *const edit_location_prompt = "<i1\ndisp\n<Mthe new location:\n<M \n\nnotify\n<MPress END to cancel\n";
const char *const change_question = "disp\n<MCHANGE?\n\nnotify\n<MPress STO to save\n<MPress END to cancel\n";
const char *const clear_question = "disp\n<MCLEAR?\n\nnotify\n<MPress STO to clear\n<MPress END to cancel\n";

// The handlers load these tables and the tables name the handlers, so the tables are declared here
// and defined after the handlers.
extern const struct ui_state_row memory_speed_location_state[];
extern const struct ui_state_row memory_speed_name_state[];
extern const struct ui_state_row redial_state[];
extern const struct ui_state_row redial_memory_state[];
extern const struct ui_state_row redial_memory_detail_state[];
extern const struct ui_state_row redial_edit_memory_state[];
extern const struct ui_state_row redial_memory_clear_state[];

// The cast holds only while the ui_client head is the first member of phonectl_struct and the
// client passed in is that member.
struct phonectl_struct *main_of(struct ui_client *head)
{
    return reinterpret_cast<struct phonectl_struct *>(head);
}

// Event data may be null. The 0 returned then matches no key test, so handlers need no null check
// of their own.
char key_of(void *data)
{
    return data ? static_cast<const char *>(data)[0] : 0;
}

// Turns a variable that is not set into an empty string, so callers treat unset and cleared
// entries alike.
std::string store_value(const char *name)
{
    const char *v = getsyscfg(name);
    return v ? v : "";
}

// Pads to two digits, so location 7 gives MDNO07 and 12 gives MDNO12. Reading and writing both go
// through here, which keeps the names in step.
std::string number_key(int n)
{
    char key[16];
    snprintf(key, sizeof key, "MDNO%02d", n);
    return key;
}

std::string name_key(int n)
{
    char key[16];
    snprintf(key, sizeof key, "MDNAME%02d", n);
    return key;
}

// Gives the location under the cursor, not the index: with the index built, memory_index 11 gives
// 12. An index outside the table, or a table not yet built, falls back to location 1, so callers
// can form a key without a check.
int selected_location(struct phonectl_struct *ctx)
{
    int i = ctx->memory_index;
    return i >= 0 && i < memory_count ? memory_table[i] : 1;
}

bool valid_location(int n)
{
    return n >= 1 && n <= locations;
}

void load(struct phonectl_struct *ctx, const char *name, const struct ui_state_row *table, int timeout)
{
    ui_client_load_state(&ctx->head, name, table, timeout);
}

// Draws six entries from the cursor down, with the cursor's entry on top and marked. The index
// wraps, so memory_index 97 shows locations 98, 99, 1, 2, 3 and 4. Locations with no number are
// drawn too, as a bare location number.
void show_phonebook(struct phonectl_struct *ctx)
{
    std::vector<std::string> lines;
    // The count test also guards the modulo below against division by zero when the index has not
    // been built.
    for (int k = 0; k < list_lines && memory_count > 0; k++) {
        int n = memory_table[(ctx->memory_index + k) % memory_count];
        std::string number = store_value(number_key(n).c_str()), name = store_value(name_key(n).c_str());
        char line[128];
        const char *mark = k == 0 ? "<R<Z" : "<Z";
        if (name.empty())
            snprintf(line, sizeof line, "%s %02d:%s", mark, n, number.c_str());
        else
            snprintf(line, sizeof line, "%s %02d:<%s>%s", mark, n, name.c_str(), number.c_str());
        lines.push_back(line);
    }
    lines.push_back("\n");
    // Pointers are taken only once lines has stopped growing, because a push_back can move the
    // strings and leave earlier pointers dangling. The null entry added last ends the list.
    std::vector<const char *> items;
    for (const std::string &l : lines)
        items.push_back(l.c_str());
    items.push_back(nullptr);
    ui_client_display(&ctx->head, list_notice);
    ui_client_menu(&ctx->head, items.data());
}

// Draws before loading the state, and serves both as the way into the list and as the redraw after
// a scroll, an edit or a clear.
void show_list(struct phonectl_struct *ctx)
{
    show_phonebook(ctx);
    load(ctx, "REDIAL MEMORY", redial_memory_state, -1);
}

int to_idle(struct ui_client *head, const char *, void *)
{
    load_idle(main_of(head), 0);
    return 0;
}

int back_to_list(struct ui_client *head, const char *, void *)
{
    show_list(main_of(head));
    return 0;
}

// Places a call for a recall screen: voipd's dial-out answer then opens no
// dialling screen.
int dial_entry(struct phonectl_struct *ctx, const std::string &number)
{
    if (number.empty()) {
        load_idle(ctx, 0);
        return 0;
    }
    // An empty number has already gone to idle above, so the line is taken and the app_dial mark
    // set only for a real call. The mark and its timer come before phonectl_dial so that they are
    // in place when the answer arrives.
    voipdctrl_write(ctx, "hd", 2);
    ctx->app_dial = 1;
    start_timer(ctx->app_dial_timer, 1);
    return phonectl_dial(ctx, nullptr, number.c_str());
}

// The arrow timer starts even when there is no audio path; only the tone is skipped. Ports are set
// before the tone so that it plays with the key tone volume in kt_vol.
void key_click(struct phonectl_struct *ctx)
{
    start_timer(ctx->arrow_timer, 1);
    struct audio_path *a = ctx->audio;
    if (!a)
        return;
    if (!acp_out)
        a->ops->set_port(a, 48, 5);
    a->ops->set_port(a, 32, kt_vol);
    a->ops->play_tone(a, 6);
}

// Storing a typed number.

void ask_name(struct phonectl_struct *ctx)
{
    ui_client_input2(&ctx->head, name_prompt, "ALPHABET", 0, nullptr);
    load(ctx, "MEMORY SPEED NAME", memory_speed_name_state, 0);
}

// Turns a location into the two store keys that save_memory_speed will write. A location outside 1
// to 99 asks again and leaves the loaded state and the pending keys as they were. The old pending
// name is dropped so that it cannot be saved with the new location.
void select_memory(struct phonectl_struct *ctx, int n)
{
    if (!valid_location(n)) {
        ui_client_input2(&ctx->head, location_prompt, "DTMF", 0, nullptr);
        return;
    }
    snprintf(ctx->pending_no_key, sizeof ctx->pending_no_key, "%s", number_key(n).c_str());
    snprintf(ctx->pending_name_key, sizeof ctx->pending_name_key, "%s", name_key(n).c_str());
    ctx->pending_name[0] = 0;
    ask_name(ctx);
}

// Text that is empty or does not start with a number makes atoi return 0, which select_memory
// answers by prompting again.
int location_typed(struct ui_client *head, const char *, void *data)
{
    const char *text = data ? static_cast<const char *>(data) : "";
    select_memory(main_of(head), atoi(text));
    return 0;
}

// The star key picks the lowest location whose number is empty; a name alone does not make a
// location taken. With 1 to 3 filled it picks 4. If all 99 are taken free_one stays 0, and
// select_memory shows the location prompt again.
int first_free_location(struct ui_client *head, const char *, void *data)
{
    if (key_of(data) != '*')
        return 0;
    int free_one = 0;
    for (int n = 1; n <= locations && !free_one; n++)
        if (store_value(number_key(n).c_str()).empty())
            free_one = n;
    select_memory(main_of(head), free_one);
    return 0;
}

// The two dot keys arrive as w and W and give SPNO1 and SPNO2. These keys have no location number,
// so they are formed here and skip select_memory and its range check.
int speed_location(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    char k = key_of(data);
    if (k != 'w' && k != 'W')
        return 0;
    int n = k == 'w' ? 1 : 2;
    snprintf(ctx->pending_no_key, sizeof ctx->pending_no_key, "SPNO%d", n);
    snprintf(ctx->pending_name_key, sizeof ctx->pending_name_key, "SPNAME%d", n);
    ask_name(ctx);
    return 0;
}

// Keeps the name in ctx and asks for confirmation. The same state is loaded again, because its STO
// row is the one that saves.
int name_typed(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    snprintf(ctx->pending_name, sizeof ctx->pending_name, "%s", data ? static_cast<const char *>(data) : "");
    ui_client_display(head, stored_question);
    load(ctx, "MEMORY SPEED NAME", memory_speed_name_state, 0);
    return 0;
}

// Does nothing until a location or dot key has been chosen, which phonectl_store_typed_number
// ensures by emptying the keys at the start.
int save_memory_speed(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (!ctx->pending_no_key[0])
        return 0;
    // The name goes first and a failure there skips the number. On either failure the question is
    // shown again with the pending fields untouched, so STO can try once more.
    if (setsyscfg(ctx->pending_name_key, ctx->pending_name) < 0 ||
        setsyscfg(ctx->pending_no_key, ctx->pending_number) < 0) {
        app_log(2, "FAILED");
        ui_client_display(head, stored_question);
        return 0;
    }
    syscfg_save();
    ctx->pending_name[0] = 0;
    build_index_phonebook();
    ui_client_display(head, stored_screen);
    load_idle(ctx, 2);
    return 0;
}

// The list and its screens.

int scroll_phonebook(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    key_click(ctx);
    char k = key_of(data);
    if (memory_count > 0) {
        if (k == 'l')
            ctx->memory_index = ctx->memory_index <= 0 ? memory_count - 1 : ctx->memory_index - 1;
        else if (k == 'r')
            ctx->memory_index = ctx->memory_index >= memory_count - 1 ? 0 : ctx->memory_index + 1;
    }
    show_list(ctx);
    return 0;
}

// Takes the number from the cursor and ignores the event data, so a menu choice and ENTER dial the
// same entry. An empty location goes to idle through dial_entry.
int redial_memory(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    return dial_entry(ctx, store_value(number_key(selected_location(ctx)).c_str()));
}

int redial_lastcall(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (!ctx->redial[0])
        return 0;
    // A copy, so the number handed down does not depend on ctx->redial while the call is being
    // placed.
    std::string number = ctx->redial;
    return dial_entry(ctx, number);
}

// An entry without a number has no detail screen, and the list stays up. With a name, the name
// takes the second line and the number moves to the third.
int show_detail(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    int n = selected_location(ctx);
    std::string number = store_value(number_key(n).c_str()), name = store_value(name_key(n).c_str());
    if (number.empty())
        return 0;
    char screen[256];
    if (name.empty())
        snprintf(screen, sizeof screen, "disp\n<M%d\n<M%s\n\n%s", n, number.c_str(), list_notice);
    else
        snprintf(screen, sizeof screen, "disp\n<M%d\n<M%s\n<L%s\n\n%s", n, name.c_str(), number.c_str(), list_notice);
    ui_client_display(head, screen);
    load(ctx, "REDIAL MEMORY DETAIL", redial_memory_detail_state, 30);
    return 0;
}

// Starts the edit that edit_step carries on and save_the_change ends. Step and fields are reset so
// that nothing from an edit left halfway is saved into this entry. The old number, cut to 32
// characters, is offered as the starting text.
int change_item(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    ctx->edit_step = 0;
    ctx->edit_location = 0;
    ctx->edit_number[0] = ctx->edit_name[0] = 0;
    std::string number = store_value(number_key(selected_location(ctx)).c_str()).substr(0, 32);
    ui_client_input2(head, edit_number_prompt, "DTMF", 0, number.c_str());
    load(ctx, "EDIT MEMORY NUMBER", redial_edit_memory_state, 0);
    return 0;
}

// One handler takes all three inputs and ctx->edit_step tells which one has arrived: 0 the number,
// 1 the name, 2 the location. Each accepted input opens the next prompt and moves the step on, so
// after the location it is 3, the value save_the_change waits for. The cursor cannot move
// meanwhile, as the edit table has no scroll row.
int edit_step(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    const char *text = data ? static_cast<const char *>(data) : "";
    int n = selected_location(ctx);
    switch (ctx->edit_step) {
    case 0: {
        snprintf(ctx->edit_number, sizeof ctx->edit_number, "%s", text);
        std::string name = store_value(name_key(n).c_str());
        ui_client_input2(head, edit_name_prompt, "ALPHABET", 0, name.c_str());
        break;
    }
    case 1: {
        snprintf(ctx->edit_name, sizeof ctx->edit_name, "%s", text);
        ui_client_input2(head, edit_location_prompt, "DTMF", 0, std::to_string(n).c_str());
        break;
    }
    case 2:
        // Returns without moving the step on, so the next input is again read as a location.
        // Typing 0 or 100 repeats the prompt with the current location filled in.
        if (!valid_location(atoi(text))) {
            ui_client_input2(head, edit_location_prompt, "DTMF", 0, std::to_string(n).c_str());
            return 0;
        }
        ctx->edit_location = atoi(text);
        ctx->edit_old_location = n;
        ui_client_display(head, change_question);
        break;
    // At step 3 the question is up and further input is ignored; STO or END decides.
    default:
        return 0;
    }
    ctx->edit_step++;
    return 0;
}

// STO pressed before the third input is accepted does nothing.
int save_the_change(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    if (ctx->edit_step < 3 || !valid_location(ctx->edit_location))
        return 0;
    // A field left empty is not written, so the target location keeps what it has stored there.
    // Clearing an entry goes through clear_entry instead.
    if (ctx->edit_number[0])
        setsyscfg(number_key(ctx->edit_location).c_str(), ctx->edit_number);
    if (ctx->edit_name[0])
        setsyscfg(name_key(ctx->edit_location).c_str(), ctx->edit_name);
    syscfg_save();
    build_index_phonebook();
    show_list(ctx);
    return 0;
}

int ask_clear(struct ui_client *head, const char *, void *)
{
    ui_client_display(head, clear_question);
    load(main_of(head), "CLEAR MEMORY NUMBER", redial_memory_clear_state, 0);
    return 0;
}

// Writes empty strings rather than removing the variables. store_value reads both the same way, so
// first_free_location can offer the location again.
int clear_entry(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    int n = selected_location(ctx);
    setsyscfg(number_key(n).c_str(), "");
    setsyscfg(name_key(n).c_str(), "");
    syscfg_save();
    build_index_phonebook();
    if (ctx->memory_index > 0)
        ctx->memory_index--;
    show_list(ctx);
    return 0;
}

// The recall key's digits.

int rcl_first_digit(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    char k = key_of(data);
    if (k >= '1' && k <= '9') {
        ctx->memory_index = k - '1';
        load(ctx, "WAITING_FOR_PB_SECOND_INDEX", waiting_for_pb_second_index_state, 1);
    } else if (k == '0') {
        load(ctx, "WAITING_FOR_RCL_COMMAND", waiting_for_rcl_command, 1);
    }
    return 0;
}

// Joins the digits without storing the first one separately. For 25 the first digit left index 1,
// and 1 * 10 + 5 + 9 = 24 is the index of location 25. With digits 1 to 9 and 0 to 9 the result
// runs from 9 to 98, inside the table.
int rcl_second_digit(struct ui_client *head, const char *event, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    char k = key_of(data);
    if (k < '0' || k > '9')
        return 0;
    ctx->memory_index = ctx->memory_index * 10 + (k - '0') + 9;
    return phonectl_scroll_phonebook2(head, event, data);
}

// The recall key with nothing after it means redial, so the last-number screen opens when the wait
// ends.
int rcl_timed_out(struct ui_client *head, const char *, void *)
{
    phonectl_redial(main_of(head));
    return 0;
}

const struct ui_state_row memory_speed_location_state[] = {
    {"OnInput", location_typed},
    {"OnKeyPress", first_free_location},
    {"OnESCKeyPress", to_idle},
    {"OnDotPress", speed_location},
    {nullptr, nullptr},
};

const struct ui_state_row memory_speed_name_state[] = {
    {"OnInput", name_typed},
    {"OnSTOKeyPress", save_memory_speed},
    {"OnESCKeyPress", to_idle},
    {nullptr, nullptr},
};

const struct ui_state_row redial_state[] = {
    {"OnDotPress", phonectl_redial_speed},
    {"OnEnterKeyPress", redial_lastcall},
    {"OnLRKeyPress", phonectl_scroll_phonebook2},
    {"OnTimedOut", to_idle},
    {"OnESCKeyPress", to_idle},
    {nullptr, nullptr},
};

// No row here passes the choice on: the handlers read the entry from ctx->memory_index, so the
// index must match what is drawn.
const struct ui_state_row redial_memory_state[] = {
    {"OnLRKeyPress", scroll_phonebook},
    {"OnRCLKeyPress", scroll_phonebook},
    {"OnMenuChoice", redial_memory},
    {"OnEnterKeyPress", redial_memory},
    {"OnSTOKeyPress", change_item},
    {"OnPoundKeyPress", show_detail},
    {"OnESCKeyPress", to_idle},
    {"OnTimedOut", to_idle},
    {"OnCancelKeyPress", ask_clear},
    {nullptr, nullptr},
};

const struct ui_state_row redial_memory_detail_state[] = {
    {"OnEnterKeyPress", redial_memory},
    {"OnSTOKeyPress", change_item},
    {"OnPoundKeyPress", back_to_list},
    {"OnTimedOut", back_to_list},
    {"OnESCKeyPress", to_idle},
    {"OnCancelKeyPress", ask_clear},
    {nullptr, nullptr},
};

const struct ui_state_row redial_edit_memory_state[] = {
    {"OnInput", edit_step},
    {"OnSTOKeyPress", save_the_change},
    {"OnESCKeyPress", back_to_list},
    {nullptr, nullptr},
};

const struct ui_state_row redial_memory_clear_state[] = {
    {"OnSTOKeyPress", clear_entry},
    {"OnESCKeyPress", back_to_list},
    {nullptr, nullptr},
};

} // namespace

// Defined outside the unnamed namespace, as its name is shared through the header. Both recall
// tables have a timeout row that completes the selection, so it can end without a further key.
const struct ui_state_row waiting_for_rcl_command[] = {
    {"OnKeyPress", rcl_first_digit},
    {"OnTimedOut", rcl_timed_out},
    {"OnRCLKeyPress", phonectl_scroll_phonebook2},
    {"OnDotPress", phonectl_redial_speed},
    {nullptr, nullptr},
};

const struct ui_state_row waiting_for_pb_second_index_state[] = {
    {"OnKeyPress", rcl_second_digit},
    {"OnTimedOut", phonectl_scroll_phonebook2},
    {nullptr, nullptr},
};

// Lists every location in order, filled or not, so that index n - 1 is location n. The two-digit
// recall arithmetic depends on this.
void build_index_phonebook()
{
    for (int n = 1; n <= locations; n++)
        memory_table[n - 1] = n;
    memory_count = locations;
}

// The number is copied out of input_text before the location prompt opens a new input. Emptying
// both keys makes save_memory_speed refuse until a new destination is picked.
int phonectl_store_typed_number(struct ui_client *head, const char *, void *)
{
    struct phonectl_struct *ctx = main_of(head);
    snprintf(ctx->pending_number, sizeof ctx->pending_number, "%s", ctx->input_text);
    ctx->pending_no_key[0] = ctx->pending_name_key[0] = 0;
    voipdctrl_write(ctx, "hu", 2);
    ui_client_input2(head, location_prompt, "DTMF", 0, nullptr);
    load(ctx, "MEMORY SPEED NAME", memory_speed_location_state, 0);
    return 0;
}

int phonectl_rcl_key(struct ui_client *head, const char *, void *)
{
    load(main_of(head), "WAITING_FOR_RCL_COMMAND", waiting_for_rcl_command, 1);
    return 0;
}

// With no last number the screen is left as it is, but the state still loads, so the dot and arrow
// keys work while ENTER does nothing. Pending fields are emptied so that an unfinished store does
// not carry over.
void phonectl_redial(struct phonectl_struct *ctx)
{
    if (ctx->redial[0]) {
        char screen[256];
        snprintf(screen, sizeof screen, "disp\n<M%s\n\nnotify\n<MPress SND to place call\n<MPress END to cancel\n",
                 ctx->redial);
        ui_client_display(&ctx->head, screen);
    }
    ctx->pending_name[0] = ctx->pending_number[0] = 0;
    ctx->pending_no_key[0] = ctx->pending_name_key[0] = 0;
    load(ctx, "REDIAL", redial_state, 5);
}

// Dials directly without a list. A dot key with nothing stored goes to idle through dial_entry.
int phonectl_redial_speed(struct ui_client *head, const char *, void *data)
{
    struct phonectl_struct *ctx = main_of(head);
    char k = key_of(data);
    if (k != 'w' && k != 'W')
        return 0;
    return dial_entry(ctx, store_value(k == 'w' ? "SPNO1" : "SPNO2"));
}

// The way into the list from outside it. The index is built first, since scroll_phonebook does not
// move the cursor while memory_count is 0. An arrow key used to enter also moves the cursor by
// one.
int phonectl_scroll_phonebook2(struct ui_client *head, const char *event, void *data)
{
    build_index_phonebook();
    return scroll_phonebook(head, event, data);
}
