// The UI link of a line: one datagram socket to the line's front end.
#pragma once

#include <string>

struct line;
struct klist;

int line_connect_ui(void *l, void *sockets);
int line_ui_cmd(line *l, const char *text);
std::string build_ccp_message(const char *name, const char *body);
std::string build_register_state(const char *state);
