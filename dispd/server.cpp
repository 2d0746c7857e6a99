/*
 * Serves a stack of clients on a local socket, the newest on top owning the display and the keys.
 * accept_client() pushes a connection; connection_event() then either reads frames, which
 * process_command() turns into page state and drawing, or sends what uiconn_send() queued. The
 * callbacks share one dispd_server. uiconn_close() unlinks and deletes the connection, so after a
 * call that may close it the pointer must not be used again.
 */
#include "server.h"

#include "cursor.h"
#include "entry.h"
#include "keymap.h"
#include "power.h"
#include "render.h"

#include "applog.h"
#include "device.h"
#include "loop.h"
#include "sock.h"
#include "timer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const socket_path = "/tmp/dispd.0";
// Payloads a client may send: its writer refuses 8190 bytes or more.
constexpr size_t max_client_payload = DISPFRAME_CLIENT_LIMIT - 1;
constexpr size_t input_max = 59;

struct dispd_server *the_server = nullptr;

void connection_event(void *context, int events, int fd);

// Watches one direction at a time. Unsent frames, or the dropped mark, ask for a write event so
// that write_queued() runs; otherwise new commands are read. It has to be called again whenever
// the queue turns empty or stops being empty.
void watch(struct uiconn *conn)
{
    int events = conn->queue.empty() && !conn->dropped ? SOCK_EVENT_READ : SOCK_EVENT_WRITE;
    register_sock(conn->sock, events, conn, connection_event);
}

bool is_top(const struct uiconn *conn)
{
    return conn->server->top == conn;
}

// A covered connection just keeps its new state; uiconn_close() draws it once it comes to the top.
void redraw_if_top(struct uiconn *conn)
{
    if (is_top(conn))
        oled_refresh(conn->server);
}

void new_prompt(struct uiconn *conn, int mode, std::string_view payload)
{
    conn->mode = mode;
    conn->has_echo = true;
    conn->echo.clear();
    conn->input.clear();
    conn->pending = 0;
    conn->entry_mode = ENTRY_DIGITS;
    conn->page_text = payload;
    cursor_reset(conn);
    redraw_if_top(conn);
}

void new_page(struct uiconn *conn, int mode, std::string_view payload)
{
    conn->mode = mode;
    conn->page_text = payload;
    conn->has_echo = false;
    conn->echo.clear();
    cursor_reset(conn);
    redraw_if_top(conn);
}

void new_menu(struct uiconn *conn, std::string_view payload)
{
    conn->mode = MODE_MENU;
    conn->page_text = payload;
    conn->has_echo = false;
    conn->echo.clear();
    cursor_reset(conn);
    conn->line_count = line_count(payload);
    conn->server->cursor_number = 1;
    // With a newline there are lines after the title, so the cursor steps on to the first item,
    // for a covered connection too, before the menu is drawn. A single line has no item to choose.
    if (payload.find('\n') != std::string_view::npos) {
        line_down(conn);
        if (is_top(conn)) {
            show_menu(conn->page_text, {}, menu_choice(conn->page_text, conn->cursor_offset));
            sync_fb();
        }
    } else {
        redraw_if_top(conn);
    }
}

// 'L': the last n characters of the prompt become the input.
void prefill(struct uiconn *conn, const std::string &payload)
{
    char *end;
    long n = strtol(payload.c_str(), &end, 10);
    // A payload without a leading number, or with one outside 1 to 59, changes nothing. A 3 on the
    // text "Name: Bob" makes the input "Bob"; a count longer than the text takes all of it.
    if (end == payload.c_str() || n < 1 || n > long(input_max))
        return;
    size_t count = std::min(size_t(n), conn->page_text.size());
    conn->input = conn->page_text.substr(conn->page_text.size() - count);
}

int prompt_mode(char code)
{
    switch (code) {
    case 'I':
        return MODE_INPUT_FULL;
    case 'i':
        return MODE_INPUT;
    case 'P':
        return MODE_PASSWORD_FULL;
    default:
        return MODE_PASSWORD;
    }
}

void process_command(struct uiconn *conn, const dispframe &frame)
{
    const std::string &payload = frame.payload;
    switch (frame.code) {
    case 'T':
        new_page(conn, MODE_PAGE, payload);
        break;
    case 'w':
        new_page(conn, MODE_PAGE_FULL, payload);
        break;
    case 'M':
        new_menu(conn, payload);
        break;
    // The count is hexadecimal: "1A" moves the cursor 26 lines. The bound of 4096 limits the work
    // one frame can cause, and text that is no number moves nothing.
    case 't': {
        long n = strtol(payload.c_str(), nullptr, 16);
        for (long i = 0; i < n && i < 4096; i++)
            line_down(conn);
        oled_refresh(conn->server);
        break;
    }
    case 'I':
    case 'i':
    case 'P':
    case 'p':
        new_prompt(conn, prompt_mode(frame.code), payload);
        break;
    case 'S':
        if (payload == "ALPHABET")
            conn->entry_mode = ENTRY_LETTERS;
        else if (payload == "DTMF")
            conn->entry_mode = ENTRY_DIGITS;
        break;
    // The value, cut to 59 characters, replaces what was typed; the pending multi-tap character
    // goes too, or it could still be added behind it.
    case 'm':
        if (uiconn_prompt_mode(conn)) {
            std::string value = payload.substr(0, input_max);
            conn->echo = value;
            conn->input = value;
            conn->pending = 0;
            oled_refresh(conn->server);
        }
        break;
    case 'L':
        if (uiconn_prompt_mode(conn))
            prefill(conn, payload);
        break;
    // submit_input() is given the server, not the connection, so a covered client's request is
    // stopped here.
    case 'G':
        if (is_top(conn) && uiconn_prompt_mode(conn))
            submit_input(conn->server, 'G');
        break;
    case 'B':
        if (!payload.empty())
            render_icon(static_cast<unsigned char>(payload[0]),
                        payload.size() > 1 ? static_cast<unsigned char>(payload[1]) : 0);
        break;
    case 'W':
        render_wallpaper();
        break;
    case 'o':
        oled_power_word(payload.c_str());
        break;
    default:
        break;
    }
}

// Handles the frames already received, until output waits for the client.
// False when the connection is gone.
bool process_frames(struct uiconn *conn)
{
    dispframe frame;
    // Once a command has queued an answer the loop ends and the remaining frames stay in the
    // reader; write_queued() comes back for them when the queue has drained. New commands thus
    // wait until the client has read its answers.
    while (conn->queue.empty() && !conn->dropped) {
        int got = conn->reader.next(frame);
        if (got < 0) {
            app_log(2, "FAILED: broken frame, closing the client");
            uiconn_close(conn);
            return false;
        }
        if (got == 0)
            break;
        // Saved first because the command may free conn, after which the check below may only
        // compare its address.
        struct dispd_server *server = conn->server;
        int sock = conn->sock;
        process_command(conn, frame);
        // A command can close its own connection (its queue overflowing
        // is only marked, so this is for safety against later changes).
        bool alive = false;
        for (struct uiconn *c = server->top; c; c = c->previous)
            alive |= c == conn && c->sock == sock;
        if (!alive)
            return false;
    }
    return true;
}

// After a read or send that returned `n`: false when it moved nothing,
// and the connection is closed when it failed.
bool transfer_done(struct uiconn *conn, long n)
{
    if (n >= 0)
        return true;
    if (errno != EAGAIN && errno != EINTR) {
        app_log(1, "SYS ERROR: %m");
        uiconn_close(conn);
    }
    return false;
}

void read_commands(struct uiconn *conn)
{
    long n = conn->reader.read_from(conn->sock);
    // Zero is the end of the stream and has to be tested first, since transfer_done() takes it for
    // success.
    if (n == 0)
        uiconn_close(conn);
    else if (transfer_done(conn, n))
        process_frames(conn);
}

void write_queued(struct uiconn *conn)
{
    if (conn->dropped) {
        app_log(2, "FAILED: client does not read its frames, dropped");
        uiconn_close(conn);
        return;
    }
    // Reached at the write event after the last frame went out. Frames already held in the reader
    // raise no read event of their own, so they are handled now, and the second watch() sets the
    // direction that fits the queue afterwards.
    if (conn->queue.empty()) {
        watch(conn);
        if (process_frames(conn))
            watch(conn);
        return;
    }
    const std::string &frame = conn->queue.front();
    // MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE, which would
    // by default end the process.
    ssize_t n = send(conn->sock, frame.data() + conn->sent, frame.size() - conn->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (!transfer_done(conn, n))
        return;
    // After 60 of 100 bytes, sent is 60 and the next write event sends the last 40.
    conn->sent += size_t(n);
    if (conn->sent < frame.size())
        return;
    // The size is taken off before pop_front(), which destroys the string that frame refers to.
    conn->queued_bytes -= frame.size();
    conn->queue.pop_front();
    conn->sent = 0;
}

void connection_event(void *context, int events, int)
{
    auto *conn = static_cast<struct uiconn *>(context);
    // One kind of event is handled per call: the handler may have deleted conn, so the other bits
    // must not be acted on afterwards.
    if (events & SOCK_EVENT_READ) {
        read_commands(conn);
        return;
    }
    if (events & SOCK_EVENT_WRITE) {
        write_queued(conn);
        return;
    }
    if (events & SOCK_EVENT_ERROR)
        uiconn_close(conn);
}

void accept_client(void *context, int, int fd)
{
    auto *server = static_cast<struct dispd_server *>(context);
    int sock = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
        app_log(1, "SYS ERROR: %m");
        return;
    }
    auto *conn = new (std::nothrow) uiconn{};
    if (!conn) {
        app_log(2, "FAILED");
        close(sock);
        return;
    }
    conn->server = server;
    conn->sock = sock;
    conn->reader = dispframe_reader(max_client_payload);
    conn->entry_mode = ENTRY_DIGITS;
    if (!server->first)
        server->first = conn;
    conn->previous = server->top;
    // A running tap timer belongs to the connection now being covered and must not commit its
    // character against the new top. Nothing is drawn yet, as the new client has no page.
    stop_timer(server->tap_timer);
    server->top = conn;
    watch(conn);
}

void keypad_event(void *context, int, int fd)
{
    auto *server = static_cast<struct dispd_server *>(context);
    unsigned char code;
    ssize_t n = device_read(fd, &code, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // The keypad went away: stop watching it rather than spin on it.
        if (n < 0)
            app_log(1, "SYS ERROR: %m");
        unregister_sock(fd, server, keypad_event);
        device_close(fd);
        server->kbd_fd = -1;
        return;
    }
    turn_on_oled();
    // Keys typed into a password prompt are not logged, nor which digit key
    // was pressed anywhere (numbers and codes are typed with them).
    if (!server->top || !uiconn_password_mode(server->top)) {
        if (keymap_is_dial_key(code))
            printf("key event (digit)\n");
        else
            printf("key event 0x%02x\n", code);
        fflush(stdout);
    }
    dispd_process_input(server, code);
}

} // namespace

int fill_packet(char code, std::string_view text, std::string &frame)
{
    if (dispframe_pack(code, text, DISPFRAME_SERVER_LIMIT, frame) < 0)
        return -1;
    return int(frame.size());
}

int uiconn_send(struct uiconn *conn, char code, std::string_view text)
{
    if (!conn || conn->dropped)
        return -1;
    std::string frame;
    if (fill_packet(code, text, frame) < 0)
        return -1;
    // Both bounds include the new frame: the 257th waiting frame is refused, and so are 600 bytes
    // on top of 65000, as 65600 passes 65536.
    if (conn->queue.size() >= UICONN_QUEUE_FRAMES || conn->queued_bytes + frame.size() > UICONN_QUEUE_BYTES) {
        // The client stopped reading: it is closed at its next event (the
        // shut socket reports one at once), so no caller loses the
        // connection under its feet.
        conn->dropped = true;
        shutdown(conn->sock, SHUT_RDWR);
        watch(conn);
        return -1;
    }
    bool was_empty = conn->queue.empty();
    conn->queued_bytes += frame.size();
    conn->queue.push_back(std::move(frame));
    if (was_empty)
        watch(conn);
    return 0;
}

bool uiconn_prompt_mode(const struct uiconn *conn)
{
    // Relies on the four prompt modes having the values 4 to 7 without a gap; a page mode placed
    // among them would be taken for a prompt.
    return conn->mode >= MODE_INPUT && conn->mode <= MODE_PASSWORD_FULL;
}

bool uiconn_password_mode(const struct uiconn *conn)
{
    return conn->mode == MODE_PASSWORD || conn->mode == MODE_PASSWORD_FULL;
}

// Works anywhere in the stack: with C over B over A, closing B links C to A. The socket is
// unregistered before it is closed, because its number may be given out again and its events must
// not reach a deleted object.
void uiconn_close(struct uiconn *conn)
{
    struct dispd_server *server = conn->server;
    stop_timer(server->tap_timer);
    unregister_sock(conn->sock, conn, connection_event);
    close(conn->sock);
    conn->sock = -1;
    if (server->top == conn) {
        server->top = conn->previous;
    } else {
        for (struct uiconn *above = server->top; above; above = above->previous)
            if (above->previous == conn) {
                above->previous = conn->previous;
                break;
            }
    }
    if (server->first == conn || !server->top)
        server->first = nullptr;
    delete conn;
    if (server->top)
        oled_refresh(server);
}

void oled_refresh(struct dispd_server *server)
{
    struct uiconn *top = server->top;
    if (!top)
        return;
    const std::string *echo = top->has_echo ? &top->echo : nullptr;
    switch (top->mode) {
    case MODE_MENU:
        show_menu(top->page_text, {}, menu_choice(top->page_text, top->cursor_offset));
        break;
    case MODE_INPUT_FULL:
    case MODE_PASSWORD_FULL:
    case MODE_PAGE_FULL:
        show_string(top->page_text, echo, true);
        break;
    default:
        show_string(top->page_text, echo, false);
        break;
    }
    // Drawn after the page, which could otherwise paint over it; with a negative level no icon is
    // drawn.
    if (render_volume_level() >= 0)
        show_vol_icon(render_volume_level());
    sync_fb();
}

int dispd_init()
{
    auto *server = new (std::nothrow) dispd_server{};
    if (!server) {
        app_log(2, "FAILED");
        return -1;
    }
    // The braces set both to 0, a valid descriptor that dispd_shutdown() would close, so they are
    // marked as not open.
    server->listen_fd = -1;
    server->kbd_fd = -1;
    // Set before the steps that can fail, so that dispd_shutdown() still finds the server after
    // one of them returned -1.
    the_server = server;
    server->listen_fd = unix_listen(-1, socket_path);
    if (server->listen_fd < 0) {
        app_log(2, "FAILED");
        return -1;
    }
    fcntl(server->listen_fd, F_SETFD, FD_CLOEXEC);
    register_sock(server->listen_fd, SOCK_EVENT_READ, server, accept_client);
    if (ac_windows_init() < 0)
        exit(1);
    // accept_client() and uiconn_close() stop the tap timer, so it has to exist before their
    // events are handled.
    server->tap_timer = create_timer(1000, server, char_input);
    server->scroll_timer = create_timer(200, server, menu_scrolling);
    server->fcn_timer = create_timer(1500, server, fcn_pressed_timeout);
    oled_timer_init();
    server->kbd_fd = device_open("/dev/kbd", O_RDONLY | O_NONBLOCK);
    if (server->kbd_fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    register_sock(server->kbd_fd, SOCK_EVENT_READ, server, keypad_event);
    return 0;
}

struct dispd_server *dispd_get_server()
{
    return the_server;
}

void dispd_shutdown()
{
    struct dispd_server *server = the_server;
    if (!server)
        return;
    // Unlinked here rather than by uiconn_close(), which would redraw the display for each
    // connection it uncovers.
    while (server->top) {
        struct uiconn *conn = server->top;
        server->top = conn->previous;
        unregister_sock(conn->sock, conn, connection_event);
        close(conn->sock);
        delete conn;
    }
    if (server->listen_fd >= 0) {
        unregister_sock(server->listen_fd, server, accept_client);
        close(server->listen_fd);
    }
    if (server->kbd_fd >= 0) {
        unregister_sock(server->kbd_fd, server, keypad_event);
        device_close(server->kbd_fd);
    }
    destroy_timer(server->tap_timer);
    destroy_timer(server->scroll_timer);
    destroy_timer(server->fcn_timer);
    render_shutdown();
    delete server;
    the_server = nullptr;
}
