// The UI link of a line: one datagram socket to the line's front end (or
// the console: standard input and output), its commands turned into line
// events, and the texts voipd sends back.
#pragma once

#include <string>

struct line;
struct call;
struct klist;

int line_connect_ui(void *l, void *sockets);
// Queues `text` with its NUL for the line's front end.
int line_ui_cmd(line *l, const char *text);

// Handles one command of the front end (changed in place: newlines become
// blanks except in "MSG").
void line_ui_command(line *l, char *text);
// "DISPATCH": with option dispatch, actions 1 to 5 post lue_keep_hold to
// lue_hold_answer.
int process_dispatch(line *l, const char *text);
// Where "MSG" and "NTF" go: a destination and the rest of the text.
struct ui_message_sinks {
    int (*message)(line *l, const char *text);
    int (*notify)(line *l, const char *text);
};
extern ui_message_sinks ui_messages;
// Set by "mdebug".
extern int gi_mdebug_p;

// The line's pending calls for the front end.
void line_show_pending_call(line *l);
void show_pending_call(call *c, line *l);

// CCP messages, at most 511 characters.
std::string build_ccp_message(const char *name, const char *body);
std::string build_state_message(const char *state, const char *body);
std::string build_cdr(const char *direction, const char *number, const char *name, long start, long duration);
std::string build_register_state(const char *state);
