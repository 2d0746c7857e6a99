// The menu cursor of a connection that shows a menu: put on line 1 by 'M',
// moved by 't' and by the arrow keys with auto-repeat; Enter answers its
// line number.
#pragma once

#include <cstddef>
#include <string_view>

struct uiconn;
struct dispd_server;

// Newlines, plus one for each run of 27 characters without one.
int line_count(std::string_view text);
void line_down(struct uiconn *conn);
void line_up(struct uiconn *conn);
// The number of newlines before `offset`.
int menu_choice(std::string_view text, size_t offset);
void cursor_reset(struct uiconn *conn);
// An arrow step on the top's menu with the wrap rules: down or up.
void cursor_step(struct dispd_server *server, bool down);
// The menu scroll timer's callback.
void menu_scrolling(void *server);
