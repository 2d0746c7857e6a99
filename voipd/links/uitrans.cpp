// The UI link of a line: texts to the front end and its commands back.
#include "links/uitrans.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "calls/line.h"
#include "calls/line_text.h"
#include "root.h"

namespace {

bool ipv4_address(const char *text, sockaddr_in *addr)
{
    std::string t = text ? text : "";
    size_t colon = t.find(':');
    int port = colon == std::string::npos ? 5060 : atoi(t.c_str() + colon + 1);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, t.substr(0, colon).c_str(), &addr->sin_addr) == 1;
}

bool unix_address(const std::string &path, sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A datagram socket for the line's front end: UDP connected to a dotted
// address, else a unix socket bound to the client path (mode 0600).
int create_ui_socket(const char *address, const char *client_path)
{
    sockaddr_in in;
    if (ipv4_address(address, &in)) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0) {
            vlog("ui socket error:%s", strerror(errno));
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_un local;
    std::string local_path = phone_path(client_path ? client_path : "");
    if (!unix_address(local_path, &local)) {
        vlog("ui address too long");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vlog("ui socket error:%s", strerror(errno));
        return -1;
    }
    unlink(local_path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        vlog("ui bind error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    chmod(local_path.c_str(), 0600);
    return fd;
}

// The front end's unix address, or false for a UDP link.
bool front_end_unix(const line *l, sockaddr_un *addr)
{
    sockaddr_in in;
    return l->ui_addr && !ipv4_address(l->ui_addr, &in) && unix_address(phone_path(l->ui_addr), addr);
}

// Sends a datagram to the line's front end at once.
ssize_t send_to_front_end(line *l, int fd, const void *data, size_t len)
{
    sockaddr_un peer;
    ssize_t rc;
    do {
        if (front_end_unix(l, &peer))
            rc = sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
        else
            rc = send(fd, data, len, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

void send_greeting(line *l)
{
    const char *greeting = nullptr;
    if (gi_old_ui == 0)
        greeting = "RSIP";
    else if (gi_old_ui == 2)
        greeting = "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n";
    if (greeting && send_to_front_end(l, l->ui_sock, greeting, strlen(greeting)) < 0)
        vlog("send error:%s", strerror(errno));
}

// A front end that does not read fills its receive queue: the text waits
// at the head of the link's queue and the link tries again after this
// pause (an unconnected socket's poll cannot say when there is room again).
constexpr int kUiRetryMs = 20;
// Texts kept for a front end that does not read; beyond them the oldest
// goes, so that the front end, reading again, catches up with the line.
constexpr int kUiQueueMax = 256;

int ui_trans_send(ksock *sock)
{
    line *l = static_cast<line *>(sock->context);
    send_buf *buf = static_cast<send_buf *>(klist_pop(&sock->send_queue));
    if (!buf)
        return 0;
    ssize_t rc;
    if (l->ui_addr) {
        rc = send_to_front_end(l, sock->fd, buf->data, buf->len);
    } else {
        std::string text = "\033[1;36m" + std::string(buf->data, buf->len > 0 ? buf->len - 1 : 0) + "\n\033[m";
        while ((rc = write(sock->fd, text.data(), text.size())) < 0 && errno == EINTR) {
        }
    }
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        ksock_requeue(sock, buf);
        ksock_hold_send(sock, kUiRetryMs);
        return 0;
    }
    if (rc < 0)
        vlog("send error:%s", strerror(errno));
    send_buf_destroy(buf);
    return 0;
}

// Standard output of the console gone (its reader ended): it is no longer
// polled, and texts to it are refused by the socket list.
int ui_console_out_error(ksock *sock)
{
    vlog("console output closed");
    sock->fd = -1;
    return 0;
}

// The console reads whole lines; a line cut by a read waits for its end.
std::string g_console_pending;

void console_lines(line *l, bool at_end)
{
    size_t nl;
    while ((nl = g_console_pending.find('\n')) != std::string::npos || (at_end && !g_console_pending.empty())) {
        size_t n = nl == std::string::npos ? g_console_pending.size() : nl + 1;
        snprintf(gs_buffer, GS_BUFFER_SIZE + 1, "%s", g_console_pending.substr(0, n).c_str());
        g_console_pending.erase(0, n);
        line_ui_command(l, gs_buffer);
    }
}

// Read and error callback of standard input: at its end (or on an error)
// it is no longer polled, so a closed input cannot keep the loop busy.
int ui_console_recv(ksock *sock)
{
    line *l = static_cast<line *>(sock->context);
    char chunk[4096];
    ssize_t n = ksock_read(sock, chunk, sizeof chunk);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
        vlog("console input error:%s, no longer read", strerror(errno));
        sock->fd = -1;
    }
    if (n > 0)
        g_console_pending.append(chunk, n);
    console_lines(l, sock->fd < 0);
    return 0;
}

enum class ui_action { post, post_indexed, ignore, t38, dispatch, message, notify, rpid, hw, mdebug, pnum };

struct ui_command {
    const char *prefix;
    ui_action action;
    int event;
};

// Matched in this order; the first prefix that matches decides.
const ui_command kCommands[] = {
    {"hd", ui_action::post, lue_hook_on},
    {"hu", ui_action::post, lue_hook_off},
    {"hf", ui_action::post_indexed, lue_hook_flash},
    {"ssack", ui_action::ignore, 0},
    {":hold", ui_action::post, lue_hold},
    {":transfer", ui_action::post, lue_transfer},
    {":conf", ui_action::post, lue_conf},
    {":logout", ui_action::post, lue_logout},
    {":login", ui_action::post, lue_login},
    {":btransfer", ui_action::post, lue_blind_transfer},
    {":retrieve", ui_action::post_indexed, lue_retrieve},
    {"ced", ui_action::t38, lue_t38},
    {"DISPATCH", ui_action::dispatch, 0},
    {"MSG", ui_action::message, 0},
    {"NTF", ui_action::notify, 0},
    {"DND", ui_action::post, lue_dnd},
    {"RPID", ui_action::rpid, 0},
    {"HW", ui_action::hw, 0},
    {"mdebug", ui_action::mdebug, 0},
    {"PNUM", ui_action::pnum, 0},
};

// A display name for a From header: no double quote, no control character.
bool display_text(const std::string &text)
{
    for (unsigned char ch : text)
        if (ch < 0x20 || ch == 0x7f || ch == '"')
            return false;
    return true;
}

// Characters of a SIP URI's user part (RFC 3261): unreserved, escaped and
// user-unreserved.
bool sip_user_text(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char ch = text[i];
        if (isalnum(ch) || strchr("-_.!~*'()&=+$,;?/", ch))
            continue;
        if (ch == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// "RPID" and "PNUM": cleared, then set to the text after the fifth
// character without the blank that the command's newline became; refused
// (and logged) when it cannot stand in the next From.
void set_from_command(char **slot, const char *text, const char *what, bool (*fits)(const std::string &))
{
    free(*slot);
    *slot = nullptr;
    std::string value = strlen(text) > 5 ? text + 5 : "";
    if (!value.empty() && value.back() == ' ')
        value.pop_back();
    if (value.empty())
        return;
    if (!fits(value)) {
        vlog("%s refused: a character that cannot stand in a From header", what);
        return;
    }
    *slot = strdup(value.c_str());
}

int message_dropped(line *, const char *)
{
    vlog("front end message not sent: this build sends no MESSAGE or NOTIFY");
    return -1;
}

int ui_trans_recv(ksock *sock)
{
    line *l = static_cast<line *>(sock->context);
    sockaddr_un from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(sock->fd, gs_buffer, GS_BUFFER_SIZE, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    sockaddr_un peer;
    // Only the line's own front end gives commands.
    if (front_end_unix(l, &peer) &&
        (from.sun_family != AF_UNIX || strncmp(from.sun_path, peer.sun_path, sizeof peer.sun_path) != 0)) {
        vlog("ui command from a stranger dropped");
        return 0;
    }
    gs_buffer[n] = '\0';
    line_ui_command(l, gs_buffer);
    return 0;
}

int ui_trans_error(ksock *)
{
    return 0;
}

void ccp_append(line *l, const std::string &text)
{
    size_t used = strnlen(l->ccp_body, sizeof l->ccp_body);
    snprintf(l->ccp_body + used, sizeof l->ccp_body - used, "%s", text.c_str());
}

int show_one_pending(void *item, void *l)
{
    show_pending_call(as<call>(item), as<line>(l));
    return 0;
}

std::string cut(std::string text, size_t max)
{
    if (text.size() > max)
        text.resize(max);
    return text;
}

} // namespace

ui_message_sinks ui_messages = {message_dropped, message_dropped};
int gi_mdebug_p = 0;

int line_connect_ui(void *item, void *sockets)
{
    line *l = static_cast<line *>(item);
    auto *list = static_cast<klist *>(sockets);
    if (agent_empty(l->ui_addr)) {
        free(l->ui_addr);
        l->ui_addr = nullptr;
        // The console: commands from standard input, texts to standard
        // output (polled for writing only).
        l->ui_sock = STDOUT_FILENO;
        ksock_register(list, STDIN_FILENO, nullptr, ui_console_recv, ui_console_recv, l);
        ksock_register(list, STDOUT_FILENO, ui_trans_send, nullptr, ui_console_out_error, l);
        return 0;
    }
    int fd = create_ui_socket(l->ui_addr, l->ui_cli_addr);
    if (fd < 0) {
        vlog("socket create error!");
        return -1;
    }
    l->ui_sock = fd;
    send_greeting(l);
    ksock_register(list, fd, ui_trans_send, ui_trans_recv, ui_trans_error, l);
    return 0;
}

int line_ui_cmd(line *l, const char *text)
{
    app *a = agent_app(l);
    if (!a || !text)
        return 0;
    ksock *sock = ksock_find(&a->sockets, l->ui_sock);
    if (sock && sock->send_queue.count >= kUiQueueMax) {
        static unsigned dropped;
        if (dropped++ % 100 == 0)
            vlog("front end not reading: %u texts dropped, %d kept", dropped, kUiQueueMax);
        send_buf_destroy(klist_pop(&sock->send_queue));
    }
    ksock_send(&a->sockets, l->ui_sock, text, static_cast<int>(strlen(text) + 1));
    return 0;
}

void line_ui_command(line *l, char *text)
{
    if (strncmp(text, "MSG", 3) != 0)
        for (char *p = text; *p; p++)
            if (*p == '\n')
                *p = ' ';
    const ui_command *cmd = nullptr;
    for (const ui_command &c : kCommands)
        if (strncmp(text, c.prefix, strlen(c.prefix)) == 0) {
            cmd = &c;
            break;
        }
    if (!cmd) {
        if (!*text)
            return;
        agent_set_text(&l->input, text);
        line_post_event(l, lue_input);
        return;
    }
    const char *rest = text + strlen(cmd->prefix);
    switch (cmd->action) {
    case ui_action::post:
        line_post_event(l, cmd->event);
        break;
    case ui_action::post_indexed:
        l->pending_index = *rest >= '1' && *rest <= '4' ? *rest - '0' : 0;
        line_post_event(l, cmd->event);
        break;
    case ui_action::ignore:
        break;
    case ui_action::t38:
        if (l->t38)
            line_post_event(l, cmd->event);
        break;
    case ui_action::dispatch:
        process_dispatch(l, text);
        break;
    case ui_action::message:
        ui_messages.message(l, strlen(text) > 4 ? text + 4 : "");
        break;
    case ui_action::notify:
        ui_messages.notify(l, strlen(text) > 4 ? text + 4 : "");
        break;
    case ui_action::rpid:
        set_from_command(&l->rpid, text, "RPID", display_text);
        break;
    case ui_action::hw:
        line_post_event(l, *rest == 'F' ? lue_hw_fail : lue_hw_ok);
        break;
    case ui_action::mdebug:
        gi_mdebug_p = 1;
        break;
    case ui_action::pnum:
        set_from_command(&gs_dial_digits, text, "PNUM", sip_user_text);
        break;
    }
}

int process_dispatch(line *l, const char *text)
{
    // The action follows "DISPATCH" at once or after one separator.
    const char *value = text + strlen("DISPATCH");
    if (*value && !isdigit(static_cast<unsigned char>(*value)))
        value++;
    int action = atoi(value);
    if (gi_dispatch && action >= 1 && action <= 5)
        line_post_event(l, lue_keep_hold + action - 1);
    return 0;
}

void show_pending_call(call *c, line *l)
{
    const char *word = c->status == CALL_WAITING ? "INCOMING" : "PENDING";
    std::string number = call_get_user_name(c);
    if (gi_mul_svr && c->alias)
        line_ui_cmd(l, strf("LINE%d %s %s", c->alias->i_id - 1, word, number.c_str()).c_str());
    else if (gi_mul_num && c->contact)
        line_ui_cmd(l, strf("LINE%d %s %s", c->contact->id + 1, word, number.c_str()).c_str());
    else if (gi_p2p && !c->alias)
        line_ui_cmd(l, strf("LINE1 %s P2P", word).c_str());
}

void line_show_pending_call(line *l)
{
    call *first = static_cast<call *>(klist_first(&l->pending_calls));
    if (first && gi_pending_lbc) {
        line_ui_cmd(l, "LINEX NOPEND");
        klist_do(&l->pending_calls, l, show_one_pending);
        return;
    }
    if (first) {
        std::string number = call_get_user_name(first);
        if (gi_old_ui == 0) {
            // A call still waiting to be answered carries its caller's name
            // too, for the waiting-call screen.
            std::string name = first->status == CALL_WAITING ? call_get_display_name(first) : "";
            line_ui_cmd(l, (strf("SCRI %s pending", number.c_str()) + (name.empty() ? "" : " " + name)).c_str());
            line_ui_cmd(l, "LED:ON");
        } else if (gi_old_ui == 2) {
            ccp_append(l, "pending: " + number + "\n");
        }
        return;
    }
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "SCRI");
        line_ui_cmd(l, "LED:OFF");
    } else if (gi_old_ui == 2) {
        ccp_append(l, "pending: \n");
    }
    if (gi_mul_svr || gi_mul_num)
        line_ui_cmd(l, "LINEX NOPEND");
}

std::string build_ccp_message(const char *name, const char *body)
{
    return cut(strf("%s CCP/1.0\n%s\n", name, body), 511);
}

std::string build_state_message(const char *state, const char *body)
{
    std::string text = cut(body ? body : "", 511);
    return build_ccp_message("STATE", strf("phone-state: %s\n%s\n", state, text.c_str()).c_str());
}

std::string build_cdr(const char *direction, const char *number, const char *name, long start, long duration)
{
    std::string body = strf("info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %ld\nduration: %ld\n",
                            direction, number, name, start, duration);
    return build_ccp_message("INFO", cut(body, 255).c_str());
}

std::string build_register_state(const char *state)
{
    std::string body = strf("info-type: REGISTER\nstate: %s\n", state);
    return build_ccp_message("INFO", cut(body, 255).c_str());
}
