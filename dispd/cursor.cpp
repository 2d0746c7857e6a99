/*
 * Moves a menu's cursor, which is kept in three places: an offset into the page text, a row in
 * pixels and a line number on the server. Arrow keys and the scroll timer go through cursor_step,
 * which changes the number and lets line_up or line_down move the offset and the row. The answer
 * to Enter is then counted from the offset by menu_choice.
 */
#include "cursor.h"

#include "server.h"

#include "timer.h"

namespace {

constexpr int row_height = 26;
constexpr size_t wrap_run = 27;

} // namespace

int line_count(std::string_view text)
{
    int count = 0;
    size_t run = 0;
    for (char c : text) {
        if (c == '\n') {
            count++;
            run = 0;
        } else if (++run == wrap_run) {
            count++;
            run = 0;
        }
    }
    return count;
}

void line_down(struct uiconn *conn)
{
    const std::string &text = conn->page_text;
    size_t run = 0;
    for (size_t i = conn->cursor_offset; i < text.size(); i++) {
        if (text[i] == '\n') {
            conn->cursor_offset = i + 1;
            break;
        }
        if (++run == wrap_run) {
            conn->cursor_offset = std::min(text.size(), conn->cursor_offset + wrap_run + 1);
            break;
        }
    }
    // The row stops at line_count times 26, so surplus calls leave it alone; the wrap in
    // cursor_step makes one such call.
    if (conn->cursor_row < conn->line_count * row_height)
        conn->cursor_row += row_height;
}

void line_up(struct uiconn *conn)
{
    if (conn->cursor_row < row_height + 1)
        return;
    const std::string &text = conn->page_text;
    size_t offset = std::min(conn->cursor_offset, text.size());
    while (offset > 0) {
        offset--;
        if (text[offset] == '\n')
            break;
    }
    // This rests on the newline, not after it: in "T\nA\nB", going up from B moves offset 4 to 3,
    // which has one newline before it, so menu_choice gives 1.
    conn->cursor_offset = offset;
    conn->cursor_row -= row_height;
}

int menu_choice(std::string_view text, size_t offset)
{
    int count = 0;
    for (size_t i = 0; i < offset && i < text.size(); i++)
        count += text[i] == '\n';
    return count;
}

void cursor_reset(struct uiconn *conn)
{
    conn->cursor_offset = 0;
    conn->cursor_row = 0;
}

void cursor_step(struct dispd_server *server, bool down)
{
    struct uiconn *top = server->top;
    if (down) {
        server->cursor_number++;
        if (server->cursor_number == top->line_count + 1) {
            // With three lines the row goes 78, 52, 26, and the third call changes nothing.
            for (int i = 0; i < top->line_count; i++)
                line_up(top);
            server->cursor_number = 1;
        } else {
            line_down(top);
        }
    } else {
        server->cursor_number--;
        if (server->cursor_number > 0) {
            line_up(top);
        } else {
            for (int i = 0; i < top->line_count; i++)
                line_down(top);
            server->cursor_number = top->line_count;
        }
    }
}

void menu_scrolling(void *context)
{
    auto *server = static_cast<struct dispd_server *>(context);
    if (!server->top)
        return;
    // Stopped before the mode check, so the repeat ends once something other than a menu is on
    // top.
    stop_timer(server->scroll_timer);
    if (server->top->mode != MODE_MENU)
        return;
    start_timer(server->scroll_timer, 1);
    cursor_step(server, server->scroll_down);
    oled_refresh(server);
}
