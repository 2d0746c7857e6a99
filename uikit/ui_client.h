// The display client: connections to dispd, screen senders, and the state
// machine that every screen of a front end is built on.
//
// A program embeds `ui_client` as the first member of its own object, so a
// state handler gets the head and treats it as that object. A state is a
// named table of {event, handler} rows ended by a row without an event;
// ui_client_load_state makes a table current, and the frames that dispd
// sends (keys, menu choices, typed input) and the state timer become
// events of that table.
//
// Two variants share this code; a program picks its own once at start-up
// with ui_client_set_variant:
//  - UI_CLIENT_FRONTEND (default): the full key map, a key hook, ".exit"
//    and ".enter" events and the 'o' display-power frame on each state
//    load, menu items translated through the message catalogue, a trace
//    line per emitted event.
//  - UI_CLIENT_VIEWER (the page viewer): a small key map, no key hook,
//    state loads only swap the table and re-arm the timer, no
//    translation, no traces.
#pragma once

#include <cstddef>

struct timer;
struct ui_client;

typedef int (*ui_state_handler)(struct ui_client *head, const char *event, void *data);

struct ui_state_row {
    const char *event;  // NULL ends a table
    ui_state_handler handler;
};

struct ui_client {
    int fd;                           // main connection; every sender but display2 writes here
    int fd2;                          // second connection (ui_client_open3)
    struct timer *state_timer;        // one-shot timer of the current state
    const char *state_name;
    const struct ui_state_row *state_table;
};

enum ui_client_variant {
    UI_CLIENT_FRONTEND = 0,
    UI_CLIENT_VIEWER = 1,
};

// The process-wide variant (UI_CLIENT_FRONTEND until set).
void ui_client_set_variant(enum ui_client_variant variant);
enum ui_client_variant ui_client_get_variant();

// Connections. Each connects to "/tmp/dispd.0" and registers the socket
// with the loop, the head as context. 0, or -1 (logged "FAILED" at level
// 2) when dispd does not answer.
int ui_client_init(struct ui_client *head);   // zeroes the head (fds -1); 0
int ui_client_open(struct ui_client *head);   // into fd, with the state timer
int ui_client_open2(struct ui_client *head);  // into fd, no timer
int ui_client_open3(struct ui_client *head);  // into fd2
// Close: destroys the timer and forgets the state, then closes fd.
int ui_client_close(struct ui_client *head);
int ui_client_close2(struct ui_client *head);  // closes fd
int ui_client_close3(struct ui_client *head);  // closes fd2

// Called on every key frame (front-end variant); NULL clears it.
void ui_client_set_key_hook(void (*hook)());
// Called once when dispd ends a connection of `head`; the socket is then
// no longer watched but stays open until its owner closes it. NULL clears.
void ui_client_set_lost_hook(void (*hook)(struct ui_client *head, int fd));

// Makes `table` the current state: ".exit" ("exit") in the old table, the
// timer stopped, the table installed, the timer started for timeout_s
// seconds when timeout_s >= 0, 'o' "unlock" for "IDLE" and "lock" for any
// other name, ".enter" ("enter") in the new table. The ".enter" handler's
// result, -1 without one. The viewer variant only swaps the table and
// re-arms the timer, and returns 0.
int ui_client_load_state(struct ui_client *head, const char *name, const struct ui_state_row *table, int timeout_s);
// Runs the first row of the current table named `event`; its result, or
// -1 when no table is current or no row matches.
int ui_client_emit_event(struct ui_client *head, const char *event, void *data);

// Senders: the bytes written for the last frame, -1 when a write fails, 0
// when a frame cannot be built (a payload of 8190 bytes or more).
int ui_client_display(struct ui_client *head, const char *text);       // 'T'
int ui_client_display_menu(struct ui_client *head, const char *text);  // 'w'
int ui_client_display2(struct ui_client *head, const char *text);      // 'T' on fd2
// items: the title, then the items, then NULL.
int ui_client_menu(struct ui_client *head, const char *const *items);         // 'M'
int ui_client_record_menu(struct ui_client *head, const char *const *items);  // 'R'
// Prompts: the prompt frame, then 'S' for "DTMF"/"ALPHABET", 'm' for a
// non-empty value, 'L' for prefill > 0. A failed prompt frame ends the call.
int ui_client_input(struct ui_client *head, const char *prompt, const char *charset, int prefill);  // 'I'
int ui_client_input2(struct ui_client *head, const char *prompt, const char *charset, int prefill,
                     const char *value);  // 'i'
int ui_client_input_password(struct ui_client *head, const char *prompt, const char *charset,
                             int prefill);  // 'P'
int ui_client_input_password2(struct ui_client *head, const char *prompt, const char *charset, int prefill,
                              const char *value);  // 'p'
int ui_client_menu_input_password2(struct ui_client *head, const char *prompt, const char *charset, int prefill,
                                   const char *value);  // 'P' with a value
// 'B' {icon, state}; a state of 0 travels as the single icon byte.
int ui_client_icon(struct ui_client *head, const unsigned char bytes[2]);
int ui_client_show_icon_on(struct ui_client *head, const char *name);   // 'N'
int ui_client_show_icon_off(struct ui_client *head, const char *name);  // 'F'
int ui_load_wallpaper(struct ui_client *head, const char *text);        // 'W'
int ui_client_lock_oled(struct ui_client *head, const char *word);      // 'o'

// One frame of `length` payload bytes to `fd`: as the senders.
int ui_client_send_msg(int fd, char code, const char *payload, size_t length);
