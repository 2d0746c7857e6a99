// The watch connection of a line and its reconnection.
#include "links/vgwtrans.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/agent.h"
#include "calls/line.h"
#include "links/vgwcli.h"
#include "calls/sdp.h"
#include "root.h"
#include "sock.h"

namespace {

constexpr int reconnect_ms = 1000;
constexpr const char *watch_client_path = "/tmp/.vgw_cli%d";

// The error is logged before the close, because close can itself change errno. A negative
// descriptor is accepted, so a failed socket call can end here too.
int fail_socket(int fd, const char *what)
{
    vlog("%s:%s", what, strerror(errno));
    if (fd >= 0)
        close(fd);
    return -1;
}

int bind_watch_client(int fd, int line_index)
{
    // The path must fit with its terminating zero, and errno is set by hand because the caller
    // logs it. A socket file left from an earlier run would make bind fail with "address in use",
    // hence the unlink. The mode can be set only after bind has created the file.
    std::string path = phone_path(strf(watch_client_path, line_index));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    chmod(path.c_str(), 0600);
    return 0;
}

// Unregistered before the close: once closed, the descriptor number can be reused, and the socket
// table must not still list it for this line.
void drop_watch(line *l)
{
    app *a = agent_app(l);
    if (a)
        ksock_unregister(&a->sockets, l->vgw_sock);
    close(l->vgw_sock);
    l->vgw_sock = -1;
}

// The gateway information was obtained from the client, so both pointers are cleared together;
// line_vgw_link_up tests both.
void release_client(line *l)
{
    if (!l->vgwcli)
        return;
    l->vgwcli->ops->release(l->vgwcli);
    l->vgwcli = nullptr;
    l->gw_info = nullptr;
}

// vgw went away: the watch connection is closed (the loop drops it) and
// the link is built again a second later.
void watch_lost(ksock *sock)
{
    line *l = static_cast<line *>(sock->context);
    vlog("restart vgw....");
    // Both copies of the descriptor become -1, so neither vgw_trans_error nor line_release_vgw
    // acts on it a second time.
    close(l->vgw_sock);
    sock->fd = -1;
    l->vgw_sock = -1;
    ktimer *timers = agent_timers(l);
    if (timers)
        ktimer_set(timers, reconnect_ms, line_connect_vgw_timer, l);
}

int vgw_trans_send(ksock *)
{
    return 0;
}

int vgw_trans_recv(ksock *sock)
{
    // Received bytes are discarded, and a read that would merely block is no loss. End of stream
    // (0) or another error starts the reconnection.
    ssize_t n = ksock_read(sock, gs_buffer, GS_BUFFER_SIZE);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return 0;
    watch_lost(sock);
    return 0;
}

int vgw_trans_error(ksock *sock)
{
    // A descriptor of -1 means the loss was already handled, so the timer is not armed again.
    if (sock->fd >= 0)
        watch_lost(sock);
    return 0;
}

} // namespace

int create_vgw_socket(const char *addr, int type, int line_index)
{
    vgw_address where;
    if (vgw_parse_address(addr, &where) < 0) {
        vlog("vgw address %s not understood", addr ? addr : "(none)");
        return -1;
    }
    int fd = socket(where.is_unix ? AF_UNIX : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_socket(fd, "socket create error");
    if (where.is_unix && bind_watch_client(fd, line_index) != 0)
        return fail_socket(fd, "socket bind error");
    int rc = where.is_unix ? unix_connect(fd, where.path)
                           : tcp_connect(fd, reinterpret_cast<sockaddr *>(&where.inet), sizeof where.inet);
    if (rc < 0)
        return fail_socket(fd, "connect error");
    return fd;
}

int line_connect_vgw(void *item, void *timers)
{
    ktimer_set(static_cast<ktimer *>(timers), reconnect_ms, line_connect_vgw_timer, item);
    return 0;
}

int line_connect_vgw_timer(void *item)
{
    line *l = static_cast<line *>(item);
    app *a = agent_app(l);
    if (!a)
        return 0;
    // Line ids count from 1 and the socket names from 0: id 3 binds "/tmp/.vgw_cli2", and an id of
    // 0 uses index 0 as well.
    int fd = create_vgw_socket(l->vgw_addr, SOCK_STREAM, l->id > 0 ? l->id - 1 : 0);
    if (fd < 0) {
        vlog("vgw connect error!");
        return 1;
    }
    l->vgw_sock = fd;
    ksock_register(&a->sockets, fd, vgw_trans_send, vgw_trans_recv, vgw_trans_error, l);
    // The old client goes only after the new watch connection stands; if connecting fails, it is
    // left in place.
    release_client(l);
    l->vgwcli = create_vgwcli(l->vgw_addr);
    if (!l->vgwcli) {
        vlog("vgw client create error!");
    } else if (!(l->gw_info = l->vgwcli->ops->getinfo(l->vgwcli))) {
        vlog("get vgw info error!");
    } else {
        line_media_init(l);
        return 0;
    }
    // Without a usable client the watch is dropped too, so the next run starts with a fresh
    // socket. A client that gave no gateway information stays until that run releases it.
    drop_watch(l);
    return 1;
}

bool line_vgw_link_up(line *l)
{
    if (l->vgwcli && l->gw_info)
        return true;
    if (line_connect_vgw_timer(l) != 0)
        return false;
    // The direct attempt succeeded, so a pending timer is cleared; otherwise it would build the
    // link a second time. After a failure it is left alone.
    if (ktimer *timers = agent_timers(l))
        ktimer_reset(timers, line_connect_vgw_timer, l);
    return true;
}

void line_release_vgw(line *l)
{
    // The timer goes first, so that no later run rebuilds the link being released.
    ktimer *timers = agent_timers(l);
    if (timers)
        ktimer_reset(timers, line_connect_vgw_timer, l);
    if (l->vgw_sock >= 0)
        drop_watch(l);
    release_client(l);
}
