// The UI link of a line: texts to the front end and its commands back.
#include "links/uitrans.h"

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
#include "calls/line.h"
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
        std::string text(buf->data, buf->len > 0 ? buf->len - 1 : 0);
        rc = printf("\033[1;36m%s\n\033[m", text.c_str());
        fflush(stdout);
    }
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        ksock_requeue(sock, buf);
        return 0;
    }
    if (rc < 0)
        vlog("send error:%s", strerror(errno));
    send_buf_destroy(buf);
    return 0;
}

struct prefix_event {
    const char *prefix;
    int event;
};

const prefix_event kCommands[] = {
    {"hd", lue_hook_on},        {"hu", lue_hook_off},         {":hold", lue_hold},
    {":transfer", lue_transfer}, {":conf", lue_conf},          {":logout", lue_logout},
    {":login", lue_login},       {":btransfer", lue_blind_transfer}, {"DND", lue_dnd},
};

void handle_command(line *l, char *text)
{
    if (strncmp(text, "MSG", 3) != 0)
        for (char *p = text; *p; p++)
            if (*p == '\n')
                *p = ' ';
    if (!*text || strncmp(text, "ssack", 5) == 0)
        return;
    if (strncmp(text, "hf", 2) == 0) {
        l->pending_index = text[2] >= '1' && text[2] <= '4' ? text[2] - '0' : 0;
        line_post_event(l, lue_hook_flash);
        return;
    }
    if (strncmp(text, ":retrieve", 9) == 0) {
        l->pending_index = text[9] >= '1' && text[9] <= '4' ? text[9] - '0' : 0;
        line_post_event(l, lue_retrieve);
        return;
    }
    for (const prefix_event &c : kCommands)
        if (strncmp(text, c.prefix, strlen(c.prefix)) == 0) {
            line_post_event(l, c.event);
            return;
        }
    if (strncmp(text, "ced", 3) == 0) {
        if (l->t38)
            line_post_event(l, lue_t38);
        return;
    }
    if (strncmp(text, "HW", 2) == 0) {
        line_post_event(l, text[2] == 'F' ? lue_hw_fail : lue_hw_ok);
        return;
    }
    if (strncmp(text, "RPID", 4) == 0 || strncmp(text, "PNUM", 4) == 0) {
        char **slot = text[0] == 'R' ? &l->rpid : &gs_dial_digits;
        free(*slot);
        *slot = nullptr;
        size_t n = strlen(text);
        if (n > 5)
            *slot = strndup(text + 5, n - 6);
        return;
    }
    if (strncmp(text, "MSG", 3) == 0 || strncmp(text, "NTF", 3) == 0 || strncmp(text, "DISPATCH", 8) == 0 ||
        strncmp(text, "mdebug", 6) == 0) {
        vlog("ui command %.8s not handled by this build", text);
        return;
    }
    agent_set_text(&l->input, text);
    line_post_event(l, lue_input);
}

int ui_trans_recv(ksock *sock)
{
    line *l = static_cast<line *>(sock->context);
    ssize_t n;
    if (l->ui_addr) {
        sockaddr_un from{};
        socklen_t fromlen = sizeof from;
        n = recvfrom(sock->fd, gs_buffer, GS_BUFFER_SIZE, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
        sockaddr_un peer;
        // Only the line's own front end gives commands.
        if (n >= 0 && front_end_unix(l, &peer) &&
            (from.sun_family != AF_UNIX || strncmp(from.sun_path, peer.sun_path, sizeof peer.sun_path) != 0)) {
            vlog("ui command from a stranger dropped");
            return 0;
        }
    } else {
        n = read(sock->fd, gs_buffer, GS_BUFFER_SIZE);
    }
    if (n < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    gs_buffer[n] = '\0';
    handle_command(l, gs_buffer);
    return 0;
}

int ui_trans_error(ksock *)
{
    return 0;
}

} // namespace

int line_connect_ui(void *item, void *sockets)
{
    line *l = static_cast<line *>(item);
    int fd = 0;
    if (l->ui_addr) {
        fd = create_ui_socket(l->ui_addr, l->ui_cli_addr);
        if (fd < 0) {
            vlog("socket create error!");
            return -1;
        }
        l->ui_sock = fd;
        send_greeting(l);
    } else {
        l->ui_sock = fd;
    }
    ksock_register(static_cast<klist *>(sockets), fd, ui_trans_send, ui_trans_recv, ui_trans_error, l);
    return 0;
}

int line_ui_cmd(line *l, const char *text)
{
    app *a = agent_app(l);
    if (!a || !text)
        return 0;
    ksock_send(&a->sockets, l->ui_sock, text, static_cast<int>(strlen(text) + 1));
    return 0;
}

std::string build_ccp_message(const char *name, const char *body)
{
    std::string out = strf("%s CCP/1.0\n%s\n", name, body);
    if (out.size() > 511)
        out.resize(511);
    return out;
}

std::string build_register_state(const char *state)
{
    std::string body = strf("info-type: REGISTER\nstate: %s\n", state);
    if (body.size() > 255)
        body.resize(255);
    return build_ccp_message("INFO", body.c_str());
}
