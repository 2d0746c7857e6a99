/*
 * Turns keys into cursor steps, edits of a prompt's input and frames to the client. A raw code
 * passes the key map, then dispd_dispatch_key picks the menu, a submit or process_input_key, which
 * edits by digits or by letters. A letter being tapped waits in pending, already shown at the end
 * of echo, until char_input moves it to input; the tap timer, a different typing key or a submit
 * triggers that. Echo therefore runs one character ahead of input while a letter is pending.
 */
#include "entry.h"

#include "cursor.h"
#include "keymap.h"
#include "server.h"

#include "timer.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t digits_max = 32;
constexpr size_t letters_max = 48;
constexpr size_t commit_max = 60;

// Each row starts with its own key, and repeated taps cycle through it: 2, a, b, c, A, B, C, then
// 2 again.
const char *const tap_rows[] = {
    "1", "0+-", "2abcABC", "3defDEF", "4ghiGHI", "5jklJKL", "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ",
    "#@%&", "*.,!?: ",
};

const char *row_of(int key)
{
    for (const char *row : tap_rows)
        if (row[0] == key)
            return row;
    return nullptr;
}

bool is_digit_key(int key)
{
    return (key >= '0' && key <= '9') || key == '*';
}

// Backspace: the pending character, else the last committed one.
void erase_last(struct uiconn *conn)
{
    // A pending character is not in input yet, so only echo loses one.
    if (conn->pending) {
        conn->pending = 0;
        if (!conn->echo.empty())
            conn->echo.pop_back();
        return;
    }
    if (conn->input.empty())
        return;
    conn->input.pop_back();
    if (!conn->echo.empty())
        conn->echo.pop_back();
}

int digit_step(struct uiconn *conn, int key)
{
    struct dispd_server *server = conn->server;
    stop_timer(server->tap_timer);
    if (key == '#' || key == 't') {
        // submit_input redraws the screen itself, hence the 0.
        submit_input(server, key);
        return 0;
    }
    if (!is_digit_key(key) || conn->input.size() >= digits_max)
        return 0;
    conn->input += char(key);
    conn->echo += uiconn_password_mode(conn) ? 'X' : char(key);
    return 1;
}

int letter_step(struct uiconn *conn, int key)
{
    struct dispd_server *server = conn->server;
    if (conn->input.size() >= letters_max)
        return 0;
    // Another tap on the same row replaces the shown letter and restarts the wait. Row 1 has a
    // single character, so typing 11 needs the first 1 committed before the second tap.
    if (conn->pending && same_key(key, conn->pending)) {
        conn->pending = char(get_next_char(key, conn->pending));
        if (!conn->echo.empty())
            conn->echo.back() = conn->pending;
        start_timer(server->tap_timer, 1);
        return 1;
    }
    bool adds = is_digit_key(key) || key == '#';
    // B and t add nothing here but commit the pending letter; other keys leave it and its timer
    // alone.
    if (!adds && key != 'B' && key != 't')
        return 0;
    if (conn->pending)
        char_input(server);
    if (!adds)
        return 1;
    conn->pending = char(key);
    // Even in password mode the letter is shown as typed until char_input turns it into X.
    conn->echo += char(key);
    start_timer(server->tap_timer, 1);
    return 1;
}

} // namespace

int get_next_char(int key, int pending)
{
    const char *row = row_of(key);
    if (!row)
        return pending;
    const char *at = std::strchr(row, pending);
    // With pending 0, strchr finds the row's terminator, and at[1] would then read past the row.
    if (!at || pending == 0)
        return row[0];
    return at[1] ? at[1] : row[0];
}

bool same_key(int key, int pending)
{
    const char *row = row_of(key);
    return row && pending && (pending == key || std::strchr(row, pending));
}

void char_input(void *context)
{
    auto *server = static_cast<struct dispd_server *>(context);
    struct uiconn *top = server->top;
    if (!top || !top->pending)
        return;
    if (top->input.size() < commit_max) {
        top->input += top->pending;
        if (uiconn_password_mode(top) && !top->echo.empty())
            top->echo.back() = 'X';
    }
    top->pending = 0;
    oled_refresh(server);
}

void submit_input(struct dispd_server *server, int key)
{
    struct uiconn *top = server->top;
    if (!top)
        return;
    // The last letter may still be pending; without this commit it would be missing from the
    // result.
    if (top->entry_mode == ENTRY_LETTERS) {
        stop_timer(server->tap_timer);
        char_input(server);
    }
    std::string result = top->input;
    top->input.clear();
    top->pending = 0;
    // The screen shows what the input holds: nothing after a submit.
    top->echo.clear();
    if (!result.empty())
        uiconn_send(top, 'I', result);
    else if (key == 'S' || key == 'Y')
        uiconn_send(top, 'K', std::string(1, char(key)));
    oled_refresh(server);
}

int process_input_key(struct uiconn *conn, int key)
{
    struct dispd_server *server = conn->server;
    if (key == 'C') {
        stop_timer(server->tap_timer);
        erase_last(conn);
        return 1;
    }
    if (key == 0xC1 || key == 0xD2) {
        stop_timer(server->tap_timer);
        return 0;
    }
    return conn->entry_mode == ENTRY_LETTERS ? letter_step(conn, key) : digit_step(conn, key);
}

void dispd_process_input(struct dispd_server *server, int raw)
{
    // With no connection on top the code is dropped before the key map sees it, so the shift and
    // hold state do not change.
    if (!server->top)
        return;
    int key = keycode_corvane(server, raw);
    if (key)
        dispd_dispatch_key(server, key);
}

void dispd_dispatch_key(struct dispd_server *server, int key)
{
    struct uiconn *top = server->top;
    if (!top)
        return;
    std::string k(1, char(key));
    switch (key) {
    case 'R':
        stop_timer(server->tap_timer);
        // R goes to the first connection, whichever one is on top.
        if (server->first)
            uiconn_send(server->first, 'K', k);
        return;
    case 'u':
    case 'd':
        if (top->mode == MODE_MENU) {
            cursor_step(server, key == 'd');
            oled_refresh(server);
            server->scroll_down = key == 'd';
            start_timer(server->scroll_timer, 1);
        }
        uiconn_send(top, 'K', k);
        return;
    case 'U':
    case 'D':
        // The arrow's release ends the repeat and is not sent to the client.
        stop_timer(server->scroll_timer);
        return;
    case 'l':
    case 'r':
        // The side keys are this keypad's arrows: in a menu they step the
        // cursor as well (they have no release, so they do not repeat).
        if (top->mode == MODE_MENU) {
            cursor_step(server, key == 'r');
            oled_refresh(server);
            uiconn_send(top, 'K', k);
            return;
        }
        break;
    case 'S':
        if (top->mode == MODE_MENU)
            uiconn_send(top, 'C', std::to_string(menu_choice(top->page_text, top->cursor_offset)));
        else if (uiconn_prompt_mode(top))
            submit_input(server, 'S');
        else
            uiconn_send(top, 'K', k);
        return;
    case 'Y':
        if (uiconn_prompt_mode(top))
            submit_input(server, 'Y');
        else
            uiconn_send(top, 'K', k);
        return;
    case 'z':
        uiconn_send(top, 'K', k);
        return;
    default:
        break;
    }
    if (!uiconn_prompt_mode(top)) {
        uiconn_send(top, 'K', k);
        return;
    }
    // Read before process_input_key, because a submit clears both.
    bool had_input = !top->input.empty() || top->pending;
    bool digits = top->entry_mode == ENTRY_DIGITS;
    if (process_input_key(top, key))
        oled_refresh(server);
    if (key == 'M' || key == 'B')
        stop_timer(server->tap_timer);
    // A '#' that submitted typed digits is not also sent as a key.
    if (key == '#' && digits && had_input)
        return;
    uiconn_send(top, 'K', k);
}
