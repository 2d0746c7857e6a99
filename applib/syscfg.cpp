#include "syscfg.h"

#include "root.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *server_path = "/tmp/.syscfg-server";
constexpr size_t max_request = 1023;
constexpr size_t max_value = 1024;
// getsyscfg results rotate through these, so a result outlives the next
// calls (callers compare or format two values together).
constexpr size_t value_buffers = 4;

int reply_timeout_ms = 2000;
unsigned socket_serial;

// The process id, asked of the kernel once per process rather than on
// every call: a forked child forgets it (the child of fork runs the
// handler; children of vfork and posix_spawn only exec).
pid_t known_pid;

void forget_pid()
{
    known_pid = 0;
}

pid_t own_pid()
{
    if (known_pid == 0)
        known_pid = getpid();
    return known_pid;
}

bool fill_unix_address(sockaddr_un &addr, const std::string &path)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

constexpr const char *client_prefix = ".syscfg-client.";

// Removes the client sockets that processes which have ended left in /tmp
// (a process killed by a signal never unlinks its own).
void remove_stale_sockets()
{
    std::string tmp = phone_path("/tmp");
    DIR *dir = opendir(tmp.c_str());
    if (!dir)
        return;
    size_t prefix = strlen(client_prefix);
    while (dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, client_prefix, prefix) != 0)
            continue;
        char *end = nullptr;
        long pid = strtol(entry->d_name + prefix, &end, 10);
        if (end == entry->d_name + prefix || *end != '.' || pid <= 0 || pid == getpid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH)
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// One client socket, bound to a path of its own (mode 0600) and connected
// to the server. The kernel then delivers to it only the server's datagrams.
// The path is kept in a plain array, for the termination handler.
struct ClientSocket {
    int fd = -1;
    pid_t owner = 0;
    char path[sizeof(sockaddr_un::sun_path)] = "";

    int timeout_ms = -1;  // the receive time-out set on fd; -1 none yet

    bool usable() const { return fd >= 0 && owner == own_pid(); }

    // Safe in a signal handler.
    void unlink_own()
    {
        // A child that inherited the socket leaves the parent's path alone.
        if (owner == getpid() && path[0])
            unlink(path);
    }

    void close_socket()
    {
        if (fd < 0)
            return;
        ::close(fd);
        unlink_own();
        path[0] = '\0';
        fd = -1;
    }

    bool open_socket()
    {
        close_socket();
        sockaddr_un own, server;
        std::string name = phone_path("/tmp/" + std::string(client_prefix) + std::to_string(getpid()) + "." +
                                      std::to_string(socket_serial++));
        if (!fill_unix_address(own, name) || !fill_unix_address(server, phone_path(server_path)))
            return false;
        remove_stale_sockets();
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        owner = own_pid();
        timeout_ms = -1;
        unlink(name.c_str());
        mode_t old_mask = umask(0177);
        int bound = bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own);
        umask(old_mask);
        if (bound != 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        memcpy(path, name.c_str(), name.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
            close_socket();
            return false;
        }
        return true;
    }

    // Drops datagrams that are already queued: replies nobody waits for.
    void drain() const
    {
        char scrap[16];
        while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0) {
        }
    }
};

ClientSocket waiting_socket;
// setsyscfg2 sends from a socket of its own, so its replies never meet a
// waiting call.
ClientSocket async_socket;

void close_sockets_at_exit()
{
    waiting_socket.close_socket();
    async_socket.close_socket();
}

// The terminating signals that a program leaves at their default action
// end it without its exit handlers: the socket paths go first, then the
// signal takes its course.
constexpr int terminating_signals[] = {SIGTERM, SIGINT, SIGHUP};

void unlink_on_signal(int sig)
{
    int saved = errno;
    waiting_socket.unlink_own();
    async_socket.unlink_own();
    signal(sig, SIG_DFL);
    errno = saved;
    raise(sig);
}

void catch_terminating_signals()
{
    for (int sig : terminating_signals) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction action = {};
        action.sa_handler = unlink_on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

bool ensure_open(ClientSocket &sock)
{
    static bool exit_handler = false;
    if (!exit_handler) {
        atexit(close_sockets_at_exit);
        catch_terminating_signals();
        pthread_atfork(nullptr, nullptr, forget_pid);
        exit_handler = true;
    }
    return sock.usable() || sock.open_socket();
}

using steady = std::chrono::steady_clock;

int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_for(int fd, short events, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd pfd{fd, events, 0};
        int r = poll(&pfd, 1, ms_left(deadline));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

bool set_receive_timeout(ClientSocket &sock, int ms)
{
    if (sock.timeout_ms == ms)
        return true;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return false;
    sock.timeout_ms = ms;
    return true;
}

// Waits up to the reply time-out for one datagram, in one blocking recv
// (the socket's receive time-out bounds it); a signal shortens the
// time-out to what is left. -1 with errno EAGAIN when the time is up.
ssize_t receive_reply(ClientSocket &sock, char *buf, size_t size)
{
    auto deadline = steady::now() + std::chrono::milliseconds(reply_timeout_ms);
    int wait_ms = reply_timeout_ms;
    for (;;) {
        // A time-out of 0 would block for ever: none left asks once.
        int flags = wait_ms > 0 ? 0 : MSG_DONTWAIT;
        if (wait_ms > 0 && !set_receive_timeout(sock, wait_ms))
            return -1;
        ssize_t n = recv(sock.fd, buf, size, flags);
        if (n >= 0 || errno != EINTR)
            return n;
        wait_ms = ms_left(deadline);
    }
}

// `wait_for_room`: when the server's queue is full, wait (up to the reply
// time-out) for room instead of failing at once. The store's own loop
// must not wait for itself.
bool send_request(ClientSocket &sock, std::string_view request, bool wait_for_room)
{
    // A server that was restarted refuses the old connection: one retry on
    // a fresh socket.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensure_open(sock))
            return false;
        // Replies to setsyscfg2 are never read. The waiting socket holds
        // none: the server answers each request once, and a wait that
        // ends without the reply closes the socket.
        if (!wait_for_room)
            sock.drain();
        ssize_t n = send(sock.fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN && wait_for_room && wait_for(sock.fd, POLLOUT, reply_timeout_ms))
            n = send(sock.fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(request.size()))
            return true;
        sock.close_socket();
    }
    return false;
}

// Sends one request and returns the server's reply.
std::optional<std::string> exchange(std::string_view request)
{
    if (request.size() > max_request)
        return std::nullopt;
    if (!send_request(waiting_socket, request, true))
        return std::nullopt;
    char reply[max_value + 2];
    ssize_t n = receive_reply(waiting_socket, reply, sizeof reply);
    if (n < 0) {
        // The reply may still come: a fresh socket (and address) for the
        // next request keeps it from being taken as that one's answer.
        waiting_socket.close_socket();
        return std::nullopt;
    }
    return std::string(reply, static_cast<size_t>(n));
}

int command(const char *name)
{
    std::optional<std::string> reply = exchange(std::string("%") + name);
    return reply && *reply == "!OK" ? 0 : -1;
}

// "name=value"; the value goes in double quotes when the store would
// otherwise drop its outer blanks or read it as quoted.
std::optional<std::string> set_request(const char *name, const char *value)
{
    if (!name || !*name || strchr(name, '='))
        return std::nullopt;
    std::string_view v = value ? value : "";
    bool quote = !v.empty() && (isspace(static_cast<unsigned char>(v.front())) ||
                                isspace(static_cast<unsigned char>(v.back())) || v.front() == '"');
    std::string request = name;
    request += '=';
    if (quote) {
        if (v.find('"') != std::string_view::npos)
            return std::nullopt;  // the set form has no escape for it
        request += '"';
        request += v;
        request += '"';
    } else {
        request += v;
    }
    if (request.size() > max_request)
        return std::nullopt;
    return request;
}

} // namespace

const char *getsyscfg(const char *name)
{
    static std::array<std::array<char, max_value + 1>, value_buffers> values;
    static size_t next_value;
    if (!name)
        return nullptr;
    std::optional<std::string> reply = exchange(std::string("?") + name);
    if (!reply || reply->empty() || reply->front() != '>')
        return nullptr;
    size_t length = std::min(reply->size() - 1, max_value);
    char *value = values[next_value].data();
    next_value = (next_value + 1) % value_buffers;
    memcpy(value, reply->data() + 1, length);
    value[length] = '\0';
    return value;
}

int setsyscfg(const char *name, const char *value)
{
    std::optional<std::string> request = set_request(name, value);
    if (!request)
        return -1;
    std::optional<std::string> reply = exchange(*request);
    return reply && *reply == "!OK" ? 0 : -1;
}

int setsyscfg2(const char *name, const char *value, int)
{
    std::optional<std::string> request = set_request(name, value);
    if (!request)
        return -1;
    return send_request(async_socket, *request, false) ? 0 : -1;
}

int syscfg_apply(void)
{
    return command("apply");
}

int syscfg_save(void)
{
    return command("save");
}

int syscfg_reload(void)
{
    return command("reload");
}

int syscfg_reset(void)
{
    return command("reset");
}

int syscfg_set_timeout(int milliseconds)
{
    int old = reply_timeout_ms;
    reply_timeout_ms = milliseconds;
    return old;
}
