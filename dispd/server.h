// dispd's server: the listening socket "/tmp/dispd.0", the stack of client
// connections (the newest owns the screen and the keys), their write
// queues and the handling of every client command.
#pragma once

#include "dispframe.h"

#include <cstddef>
#include <deque>
#include <string>

struct timer;

enum uiconn_mode {
    MODE_NONE = 0,
    MODE_MENU = 1,
    MODE_PAGE = 2,          // below the title bar
    MODE_INPUT = 4,         // below the title bar
    MODE_PASSWORD = 5,      // below the title bar
    MODE_INPUT_FULL = 6,
    MODE_PASSWORD_FULL = 7,
    MODE_PAGE_FULL = 8,
};

enum entry_mode {
    ENTRY_DIGITS = 1,  // "DTMF"
    ENTRY_LETTERS = 2, // "ALPHABET": multi-tap
};

struct dispd_server;

struct uiconn {
    struct dispd_server *server;
    int sock;
    std::deque<std::string> queue;  // frames waiting to be written
    size_t queued_bytes;
    size_t sent;                    // bytes of the first frame already written
    bool dropped;                   // its queue overflowed: closed at its next event
    dispframe_reader reader;
    int mode;
    std::string page_text;
    bool has_echo;
    std::string echo;
    size_t cursor_offset;
    int cursor_row;
    int line_count;
    std::string input;  // committed characters
    char pending;       // multi-tap character not committed yet, 0 for none
    int entry_mode;
    struct uiconn *previous;
};

struct dispd_server {
    int listen_fd;
    int kbd_fd;
    struct timer *tap_timer;     // 1000 ms: commits a pending multi-tap character
    struct timer *scroll_timer;  // 200 ms: repeats a held arrow key
    struct timer *fcn_timer;     // 1500 ms: ends the FCN shift
    struct uiconn *top;
    struct uiconn *first;
    int cursor_number;  // the menu cursor's line, 1 for the first item
    int scroll_down;    // direction of the repeat
};

// A client whose unsent output passes either bound is dropped.
constexpr size_t UICONN_QUEUE_FRAMES = 256;
constexpr size_t UICONN_QUEUE_BYTES = 64 * 1024;

// Start-up: the socket, the display (exit status 1 without "/dev/glcd"),
// the keypad, the timers. 0, or -1 when a step after the display failed.
int dispd_init();
struct dispd_server *dispd_get_server();
// Closes every connection and the sockets and forgets the server (tests).
void dispd_shutdown();

// Builds a frame for a client: its length, or -1 for a text of 4090 bytes
// or more.
int fill_packet(char code, std::string_view text, std::string &frame);
// Queues a frame (code and text) for the client; 0 or -1.
int uiconn_send(struct uiconn *conn, char code, std::string_view text);
void uiconn_close(struct uiconn *conn);
bool uiconn_prompt_mode(const struct uiconn *conn);
bool uiconn_password_mode(const struct uiconn *conn);

// Draws the top connection's screen and pushes the frame.
void oled_refresh(struct dispd_server *server);
