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

    bool usable() const { return fd >= 0 && owner == getpid(); }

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
        owner = getpid();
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

    // Drops datagrams that are already queued: replies whose wait has ended.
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
        exit_handler = true;
    }
    return sock.usable() || sock.open_socket();
}

bool wait_for(int fd, short events, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left < 0)
            left = 0;
        pollfd pfd{fd, events, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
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
    if (!wait_for(waiting_socket.fd, POLLIN, reply_timeout_ms)) {
        // The reply may still come: a fresh socket (and address) for the
        // next request keeps it from being taken as that one's answer.
        waiting_socket.close_socket();
        return std::nullopt;
    }
    char reply[max_value + 2];
    ssize_t n = recv(waiting_socket.fd, reply, sizeof reply, 0);
    if (n < 0) {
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
