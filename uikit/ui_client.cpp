/*
 * Client side of the dispd socket: packs display requests into frames, and turns the frames that
 * come back into named events for the current state's table. The loop calls receive_data for each
 * readable connection; it collects bytes per descriptor, and process_ui_cmd maps each whole frame
 * to an event that ui_client_emit_event looks up. A head has to be initialised and opened before a
 * state with a time-out is loaded, since opening creates the timer. The variant and both hooks are
 * global to the process, so they apply to every head at once. Handlers may load another state or
 * close the client while an event is being delivered.
 */
#include "ui_client.h"

#include "dispframe.h"

#include "applog.h"
#include "loop.h"
#include "sock.h"
#include "timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libintl.h>
#include <locale.h>
#include <map>
#include <string>
#include <unistd.h>

namespace {

const char *const socket_path = "/tmp/dispd.0";

enum ui_client_variant variant = UI_CLIENT_FRONTEND;
void (*key_hook)() = nullptr;
void (*lost_hook)(struct ui_client *, int) = nullptr;

// Bytes received on each open connection that do not make a whole frame yet.
std::map<int, dispframe_reader> &readers()
{
    // Keyed by descriptor number, which the system hands out again after a close, so an entry must
    // go when its connection ends.
    static std::map<int, dispframe_reader> map;
    return map;
}

struct key_event {
    // Unsigned, so that 0xC1 and 0xD2 compare as 193 and 210; a signed char would hold negative
    // values and never match.
    unsigned char key;
    const char *event;  // NULL: the key raises nothing
};

const key_event frontend_keys[] = {
    {'#', "OnPoundKeyPress"},   {'B', "OnESCKeyPress"},     {'b', "OnESCKeyUp"},
    {'Y', "OnSTOKeyPress"},     {'Z', "OnSTOKeyUP"},        {'h', "OnHoldKeyPress"},
    {'S', "OnEnterKeyPress"},   {'A', "OnEnterKeyUp"},      {'C', "OnCancelKeyPress"},
    {0xC1, nullptr},            {'V', "OnRCLKeyPress"},     {'W', "OnDotPress"},
    {'w', "OnDotPress"},        {'r', "OnLRKeyPress"},      {'l', "OnLRKeyPress"},
    {'z', "OnFCNKeyPress"},     {'R', "OnSKeyPress"},       {'y', "OnCodeKeyPress"},
    {'p', "OnPickupPress"},     {'a', "OnPAKeyPress"},      {'q', "OnQueuePress"},
    {'E', "OnMuteKeyPress"},    {'L', "OnLockKeyPress"},    {'M', "OnMenuKeyPress"},
    {'s', "OnMessageKeyPress"}, {'g', "OnKtvolKeyPress"},   {'G', "OnRgvolKeyPress"},
    {'F', "OnForwardKeyPress"}, {'P', "OnPhonebookKeyPress"}, {'c', "OnConfKeyPress"},
    {'d', "OnUpDownKeyPress"},  {'u', "OnUpDownKeyPress"},  {'f', "OnFlashKeyPress"},
    {'i', "OnRedialKeyPress"},  {'t', "OnTransferKeyPress"}, {'v', "OnVoiceMailKeyPress"},
    {0xD2, nullptr},
};

// Keys absent from this table, such as 'b' or 'P', become OnKeyPress in the viewer. The two silent
// keys have to be listed, or they would do the same.
const key_event viewer_keys[] = {
    {'M', "OnMenuKeyPress"},    {'B', "OnESCKeyPress"},       {'C', "OnCancelKeyPress"},
    {'h', "OnHoldKeyPress"},    {'c', "OnConfKeyPress"},      {'F', "OnForwardKeyPress"},
    {'t', "OnTransferKeyPress"}, {'v', "OnVoiceMailKeyPress"}, {'R', "OnSKeyPress"},
    {'d', "OnUpDownKeyPress"},  {'u', "OnUpDownKeyPress"},    {'l', "OnLRKeyPress"},
    {'r', "OnLRKeyPress"},      {'E', "OnMuteKeyPress"},      {'#', "OnPoundKeyPress"},
    {'S', "OnEnterKeyPress"},   {'f', "OnFlashKeyPress"},     {'s', "OnMessageKeyPress"},
    {0xC1, nullptr},            {0xD2, nullptr},
};

// The event of a key character: NULL for keys that raise nothing.
template <size_t N>
const char *key_event_of(const key_event (&table)[N], unsigned char key)
{
    // A listed key with a null event returns NULL at once; only a key without a row, such as '5',
    // gets past the loop to the general event.
    for (const key_event &row : table)
        if (row.key == key)
            return row.event;
    return "OnKeyPress";
}

void process_ui_cmd(struct ui_client *head, const dispframe &frame)
{
    // Comes before the key hook, so a key frame without a key is not counted as a key press.
    if (frame.payload.empty())
        return;
    // Points into the caller's frame, which the next frame overwrites: a handler that needs the
    // text later must copy it.
    void *data = const_cast<char *>(frame.payload.c_str());
    switch (frame.code) {
    case '$':
        ui_client_emit_event(head, frame.payload[0] == 'U' ? "OnHookFlashUp" : "OnHookFlashDown", nullptr);
        break;
    case 'C':
        ui_client_emit_event(head, "OnMenuChoice", data);
        break;
    case 'I':
        ui_client_emit_event(head, "OnInput", data);
        break;
    case 'K': {
        bool viewer = variant == UI_CLIENT_VIEWER;
        if (!viewer && key_hook)
            key_hook();
        unsigned char key = static_cast<unsigned char>(frame.payload[0]);
        const char *event = viewer ? key_event_of(viewer_keys, key) : key_event_of(frontend_keys, key);
        if (event)
            ui_client_emit_event(head, event, data);
        break;
    }
    default:
        break;
    }
}

void forget_connection(int fd)
{
    readers().erase(fd);
}

// Reads once per call and then delivers every whole frame collected so far. An end of stream, a
// read error or a broken frame ends the watching and is reported through the lost hook; the
// descriptor itself stays open for its owner.
void receive_data(void *context, int, int fd)
{
    auto *head = static_cast<struct ui_client *>(context);
    auto found = readers().find(fd);
    if (found == readers().end())
        found = readers().emplace(fd, dispframe_reader(DISPFRAME_CLIENT_ACCEPT)).first;
    long n = found->second.read_from(fd);
    if (n < 0) {
        // Nothing to read yet or an interrupted call is no loss, so the socket stays watched.
        // Other errors go on to the branch for a closed peer.
        if (errno == EAGAIN || errno == EINTR)
            return;
        app_log(1, "SYS ERROR: %m");
    }
    if (n <= 0) {
        // dispd has gone: stop watching the socket, so the loop does not
        // spin on its end of stream; the owner still closes it.
        unregister_sock(fd, head, receive_data);
        forget_connection(fd);
        if (lost_hook)
            lost_hook(head, fd);
        return;
    }
    dispframe frame;
    for (;;) {
        // A handler may close this connection or open another one.
        found = readers().find(fd);
        // Also ends the loop if a handler closed this connection and a new one got the same
        // number: the new one has no reader until its first data arrives.
        if (found == readers().end())
            return;
        // Positive for a whole frame, 0 when more bytes are needed, negative when the stream
        // cannot be followed any further.
        int got = found->second.next(frame);
        if (got < 0) {
            app_log(2, "FAILED: broken frame from dispd");
            unregister_sock(fd, head, receive_data);
            forget_connection(fd);
            if (lost_hook)
                lost_hook(head, fd);
            return;
        }
        if (got == 0)
            return;
        process_ui_cmd(head, frame);
    }
}

void state_timed_out(void *context)
{
    ui_client_emit_event(static_cast<struct ui_client *>(context), "OnTimedOut", nullptr);
}

// A new connection into `slot` (the head's fd or fd2); 0 or -1.
int connect_dispd(struct ui_client *head, int &slot)
{
    int fd = unix_connect(-1, socket_path);
    if (fd < 0) {
        app_log(2, "FAILED");
        return -1;
    }
    // Bytes left over from an earlier connection with this number would otherwise be put in front
    // of the new stream.
    forget_connection(fd);
    register_sock(fd, SOCK_EVENT_READ, head, receive_data);
    slot = fd;
    return 0;
}

// Takes the descriptor by reference to set it to -1, so a second close returns -1 instead of
// closing a number that may belong to someone else by then. The loop lets go of it before it is
// closed.
int close_connection(struct ui_client *head, int &fd)
{
    if (fd < 0)
        return -1;
    unregister_sock(fd, head, receive_data);
    forget_connection(fd);
    int result = close(fd);
    fd = -1;
    return result;
}

// Returns the size of the whole frame, 5 bytes of header included, so "mute" gives 9. The frame is
// built before the descriptor is checked: a payload that is too long gives 0 even without a
// connection, which itself gives -1.
int send_frame(int fd, char code, std::string_view payload)
{
    std::string frame;
    if (dispframe_pack(code, payload, DISPFRAME_CLIENT_LIMIT, frame) < 0)
        return 0;
    if (fd < 0)
        return -1;
    return dispframe_send(fd, frame) < 0 ? -1 : int(frame.size());
}

int send_text(int fd, char code, const char *text)
{
    return send_frame(fd, code, text ? std::string_view(text) : std::string_view());
}

int send_menu(struct ui_client *head, char code, const char *const *items)
{
    std::string text;
    for (const char *const *item = items; item && *item; item++) {
        // Compares positions, not whether `text` is empty, so an empty first item still gets its
        // line.
        if (item != items)
            text += '\n';
        // The front end translates each item through the current message catalogue; the viewer
        // sends its items as given.
        text += variant == UI_CLIENT_VIEWER ? *item : dcgettext(nullptr, *item, LC_MESSAGES);
        if (text.size() >= DISPFRAME_CLIENT_LIMIT)
            return 0;
    }
    return send_frame(head->fd, code, text);
}

// The prompt's followers: 'S', 'm' and 'L', each sent whatever became of
// the one before.
int send_prompt(struct ui_client *head, char code, const char *prompt, const char *charset, int prefill,
                const char *value, bool with_value)
{
    int result = send_text(head->fd, code, prompt);
    if (result <= 0)
        return result;
    // Only these two charset names are sent. With "NUMBER" or NULL the prompt goes out without an
    // 'S' frame.
    if (charset && (std::strcmp(charset, "DTMF") == 0 || std::strcmp(charset, "ALPHABET") == 0))
        result = send_text(head->fd, 'S', charset);
    if (with_value && value && *value)
        result = send_text(head->fd, 'm', value);
    if (prefill > 0)
        result = send_text(head->fd, 'L', std::to_string(prefill).c_str());
    // The result of the last frame sent, not a sum: "p" with "DTMF" and prefill 12 sends 6, 9 and
    // 7 bytes and returns 7.
    return result;
}

} // namespace

void ui_client_set_variant(enum ui_client_variant v)
{
    variant = v;
}

enum ui_client_variant ui_client_get_variant()
{
    return variant;
}

int ui_client_init(struct ui_client *head)
{
    *head = {};
    // Zero is a valid descriptor, so a cleared head would seem to be connected; -1 marks both
    // slots as closed.
    head->fd = -1;
    head->fd2 = -1;
    return 0;
}

int ui_client_open(struct ui_client *head)
{
    if (connect_dispd(head, head->fd) < 0)
        return -1;
    // Kept if it already exists, so opening again after ui_client_close2 goes on with the same
    // timer.
    if (!head->state_timer)
        head->state_timer = create_timer(0, head, state_timed_out);
    return 0;
}

int ui_client_open2(struct ui_client *head)
{
    return connect_dispd(head, head->fd);
}

int ui_client_open3(struct ui_client *head)
{
    return connect_dispd(head, head->fd2);
}

// Ends the state as well as the first connection: with no table, later events return -1. The
// second connection is left to ui_client_close3.
int ui_client_close(struct ui_client *head)
{
    if (head->state_timer) {
        destroy_timer(head->state_timer);
        head->state_timer = nullptr;
    }
    head->state_name = nullptr;
    head->state_table = nullptr;
    return close_connection(head, head->fd);
}

// Drops the connection but keeps the state, its table and its timer, so ui_client_open2 can
// connect again in the middle of a state.
int ui_client_close2(struct ui_client *head)
{
    return close_connection(head, head->fd);
}

int ui_client_close3(struct ui_client *head)
{
    return close_connection(head, head->fd2);
}

void ui_client_set_key_hook(void (*hook)())
{
    key_hook = hook;
}

void ui_client_set_lost_hook(void (*hook)(struct ui_client *, int))
{
    lost_hook = hook;
}

// The order matters: ".exit" goes to the old table, then the old timer stops so that its time-out
// cannot reach the new state, and ".enter" goes to the new table. Returns the result of ".enter",
// or -1 if the table has no such row; the viewer returns 0.
int ui_client_load_state(struct ui_client *head, const char *name, const struct ui_state_row *table, int timeout_s)
{
    bool viewer = variant == UI_CLIENT_VIEWER;
    if (!viewer)
        ui_client_emit_event(head, ".exit", const_cast<char *>("exit"));
    if (head->state_timer)
        stop_timer(head->state_timer);
    // Both pointers are kept, not copied, so the name and the table must outlive the state.
    head->state_name = name;
    head->state_table = table;
    // Zero still starts the timer; only a negative value leaves the state without a time-out. 2
    // becomes 2000 ms.
    if (timeout_s >= 0 && head->state_timer) {
        set_timer_interval(head->state_timer, uint32_t(timeout_s) * 1000u);
        start_timer(head->state_timer, 1);
    }
    if (viewer)
        return 0;
    ui_client_lock_oled(head, name && std::strcmp(name, "IDLE") == 0 ? "unlock" : "lock");
    std::fprintf(stderr, "%s():%d: ui client load state: %s\n", __func__, __LINE__, name ? name : "");
    // Comes last, because this handler may itself load a state or close the client, and nothing
    // here touches the head afterwards.
    return ui_client_emit_event(head, ".enter", const_cast<char *>("enter"));
}

int ui_client_emit_event(struct ui_client *head, const char *event, void *data)
{
    if (!head->state_table || !event)
        return -1;
    for (const struct ui_state_row *row = head->state_table; row->event; row++) {
        if (std::strcmp(row->event, event) != 0)
            continue;
        if (variant != UI_CLIENT_VIEWER)
            std::fprintf(stderr, "%s():%d: ui client emit event: %s\n", __func__, __LINE__, event);
        // The first row that matches decides, even if it has no handler. The table is not read
        // after the call, as the handler may have replaced it.
        return row->handler ? row->handler(head, event, data) : -1;
    }
    return -1;
}

int ui_client_send_msg(int fd, char code, const char *payload, size_t length)
{
    // A null payload is sent as an empty one whatever `length` says. With an explicit length the
    // payload may contain zero bytes.
    return send_frame(fd, code, std::string_view(payload ? payload : "", payload ? length : 0));
}

int ui_client_display(struct ui_client *head, const char *text)
{
    return send_text(head->fd, 'T', text);
}

int ui_client_display_menu(struct ui_client *head, const char *text)
{
    return send_text(head->fd, 'w', text);
}

int ui_client_display2(struct ui_client *head, const char *text)
{
    return send_text(head->fd2, 'T', text);
}

int ui_client_menu(struct ui_client *head, const char *const *items)
{
    return send_menu(head, 'M', items);
}

int ui_client_record_menu(struct ui_client *head, const char *const *items)
{
    return send_menu(head, 'R', items);
}

int ui_client_input(struct ui_client *head, const char *prompt, const char *charset, int prefill)
{
    return send_prompt(head, 'I', prompt, charset, prefill, nullptr, false);
}

int ui_client_input2(struct ui_client *head, const char *prompt, const char *charset, int prefill, const char *value)
{
    return send_prompt(head, 'i', prompt, charset, prefill, value, true);
}

int ui_client_input_password(struct ui_client *head, const char *prompt, const char *charset, int prefill)
{
    return send_prompt(head, 'P', prompt, charset, prefill, nullptr, false);
}

int ui_client_input_password2(struct ui_client *head, const char *prompt, const char *charset, int prefill,
                              const char *value)
{
    return send_prompt(head, 'p', prompt, charset, prefill, value, true);
}

// Sends the prompt with 'P', like ui_client_input_password, but can add the 'm' frame with a
// value, as ui_client_input_password2 does after its 'p'.
int ui_client_menu_input_password2(struct ui_client *head, const char *prompt, const char *charset, int prefill,
                                   const char *value)
{
    return send_prompt(head, 'P', prompt, charset, prefill, value, true);
}

int ui_client_icon(struct ui_client *head, const unsigned char bytes[2])
{
    // The first zero byte ends the payload: {3, 0} sends one byte, {3, 0xFF} sends two, and a
    // leading zero sends an empty frame.
    size_t length = bytes[0] == 0 ? 0 : bytes[1] == 0 ? 1 : 2;
    return send_frame(head->fd, 'B', std::string_view(reinterpret_cast<const char *>(bytes), length));
}

int ui_client_show_icon_on(struct ui_client *head, const char *name)
{
    return send_text(head->fd, 'N', name);
}

int ui_client_show_icon_off(struct ui_client *head, const char *name)
{
    return send_text(head->fd, 'F', name);
}

int ui_load_wallpaper(struct ui_client *head, const char *text)
{
    return send_text(head->fd, 'W', text);
}

int ui_client_lock_oled(struct ui_client *head, const char *word)
{
    return send_text(head->fd, 'o', word);
}
