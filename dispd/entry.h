// Key dispatch and text entry: each key character goes to the menu cursor,
// to the input of a prompt (digits, or multi-tap letters with a one-second
// commit) and to the client on top as a 'K' frame.
#pragma once

struct dispd_server;
struct uiconn;

void dispd_process_input(struct dispd_server *server, int raw);
// The dispatch of one key character (also those, like the arrows 'u' and
// 'd', that the keypad's map does not produce).
void dispd_dispatch_key(struct dispd_server *server, int key);
// One text-entry step; 1 when the screen must be redrawn.
int process_input_key(struct uiconn *conn, int key);
// Commits the top connection's pending character (the tap timer's callback).
void char_input(void *server);
// Submits the top's input: 'I' with a non-empty input, else 'K' with
// `key` when it is 'S' or 'Y'.
void submit_input(struct dispd_server *server, int key);
// The next character of a multi-tap row, and whether `key` is the row of
// `pending`.
int get_next_char(int key, int pending);
bool same_key(int key, int pending);
