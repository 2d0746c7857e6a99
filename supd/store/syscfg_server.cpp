/*
 * Serves the store to other processes over a Unix datagram socket. The event loop calls
 * syscfg_recvCallback, which reads requests and passes them on by first character: '?' reads a
 * variable, '%' runs a command, and the rest is taken as an assignment. Sends do not block: a
 * single reply is dropped when the client's queue is full, while the lines of "%list" are kept and
 * retried by a timer. A "%wait" that is not yet met stays with its variable until syscfg_wakeup
 * answers it. The server state is made on first use and freed by syscfg_server_close.
 */
#include "syscfg_server.h"
#include "syscfg_files.h"
#include "applog.h"

#include "clock.h"
#include "loop.h"
#include "root.h"
#include "timer.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using std::string_view;

constexpr const char *server_path = "/tmp/.syscfg-server";
// The pause between attempts to send queued output, in milliseconds.
constexpr int retry_ms = 2;
// Bounds the work of one callback, so a busy client cannot keep the event loop from its other
// sources.
constexpr int requests_per_wakeup = 32;

struct peer {
    sockaddr_un addr{};
    socklen_t len = 0;

    // Lengths are compared first, so memcmp covers only bytes that belong to both addresses.
    bool operator==(const peer &o) const { return len == o.len && std::memcmp(&addr, &o.addr, len) == 0; }
    const char *name() const
    {
        // An unbound client has no path, and an abstract address begins with a zero byte; both are
        // logged as "(unnamed)".
        return len > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] ? addr.sun_path : "(unnamed)";
    }
};

// Replies waiting for room in one client's queue.
struct queued_output {
    peer to;
    std::deque<std::string> datagrams;
    // Time of the last datagram that could be sent, or of queueing if there was none; flush_queued
    // measures the stall from it.
    int64_t last_progress_ms;
};

} // namespace

struct syscfg_server {
    std::list<queued_output> queued;
    timer *retry = nullptr;
    timer *waiter_check = nullptr;
    // The number of waiters over all variables. Each place that adds or removes one must adjust
    // it, since the limit and the stopping of `waiter_check` depend on it.
    size_t waiters = 0;
};

namespace {

syscfg_server *server_of(syscfg *store)
{
    // Made on demand, so syscfg_wakeup can run before the socket is open.
    if (!store->server)
        store->server = new syscfg_server;
    return store->server;
}

enum send_result { SENT, FULL, GONE };

send_result send_datagram(syscfg *store, const peer &to, string_view text)
{
    ssize_t n = sendto(store->sock, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&to.addr), to.len);
    if (n >= 0)
        return SENT;
    // A lack of room is worth another try; other errors mean that the client cannot be reached.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
        return FULL;
    return GONE;
}

// Bytes our socket has sent that their clients have not read yet, and the
// most it may have: queued output leaves half of it to other replies.
bool send_buffer_half_full(int fd)
{
    int outq = 0, sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    // If the sizes cannot be read, sending goes on, and a FULL result stops it instead.
    if (ioctl(fd, SIOCOUTQ, &outq) != 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0)
        return false;
    // With a send buffer of 200000 bytes, queued output pauses once more than 100000 are unread.
    return outq > sndbuf / 2;
}

void flush_queued(syscfg *store);

void retry_queued(void *context)
{
    flush_queued(static_cast<syscfg *>(context));
}

// Sends what each client has room for, then drops the queues of clients that are gone or have made
// no progress for SYSCFG_STALL_MS. One client's full queue only ends its own turn. The timer is
// started for one more attempt while output remains, and stopped when there is none.
void flush_queued(syscfg *store)
{
    syscfg_server *srv = server_of(store);
    int64_t now = app_clock_ms();
    for (auto it = srv->queued.begin(); it != srv->queued.end();) {
        queued_output &out = *it;
        bool gone = false;
        while (!out.datagrams.empty() && !send_buffer_half_full(store->sock)) {
            send_result r = send_datagram(store, out.to, out.datagrams.front());
            if (r == FULL)
                break;
            if (r == GONE) {
                gone = true;
                break;
            }
            out.datagrams.pop_front();
            out.last_progress_ms = now;
        }
        if (gone || (!out.datagrams.empty() && now - out.last_progress_ms >= SYSCFG_STALL_MS)) {
            app_log(4, "%zu replies to %s dropped: %s", out.datagrams.size(), out.to.name(),
                       gone ? "client gone" : "client not reading");
            out.datagrams.clear();
        }
        // erase returns the next element, so the loop goes on correctly after a client is removed.
        it = out.datagrams.empty() ? srv->queued.erase(it) : std::next(it);
    }
    if (srv->queued.empty()) {
        if (srv->retry)
            stop_timer(srv->retry);
        return;
    }
    if (!srv->retry)
        srv->retry = create_timer(retry_ms, store, retry_queued);
    // Started for one expiry; retry_queued comes back here, which starts it again if needed.
    if (srv->retry)
        start_timer(srv->retry, 1);
}

queued_output *queue_of(syscfg *store, const peer &to)
{
    for (queued_output &out : server_of(store)->queued)
        if (out.to == to)
            return &out;
    return nullptr;
}

// One reply. Behind queued output to the same client it queues too;
// otherwise it goes now or, when the client's queue is full, not at all.
void reply(syscfg *store, const peer &to, string_view text)
{
    if (text.size() > SYSCFG_REPLY_MAX)
        text = text.substr(0, SYSCFG_REPLY_MAX);
    // Sent directly, this reply would overtake the list lines that are still waiting. The limit
    // has room for a whole list and further replies, so a client that does not read cannot make
    // the queue grow without end.
    if (queued_output *out = queue_of(store, to)) {
        if (out->datagrams.size() < store->vars.size() + SYSCFG_WAITERS_MAX)
            out->datagrams.emplace_back(text);
        else
            app_log(4, "reply to %s dropped: client not reading", to.name());
        return;
    }
    if (send_datagram(store, to, text) == FULL)
        app_log(4, "reply to %s dropped: client not reading", to.name());
}

// Several replies that must all arrive, in order ("%list").
void reply_all(syscfg *store, const peer &to, std::deque<std::string> datagrams)
{
    syscfg_server *srv = server_of(store);
    // One list per client at a time. The refusal goes through reply and therefore arrives after
    // the lines that are still queued.
    if (queue_of(store, to)) {
        app_log(4, "%%list to %s refused: the previous one is still being sent", to.name());
        reply(store, to, "!ERR");
        return;
    }
    if (srv->queued.size() >= SYSCFG_QUEUED_CLIENTS_MAX) {
        app_log(4, "%%list to %s refused: %zu clients are not reading", to.name(), srv->queued.size());
        reply(store, to, "!ERR");
        return;
    }
    // Queued first and then flushed, so a short list usually goes out at once and what does not
    // fit is already in place for the retry timer.
    srv->queued.push_back({to, std::move(datagrams), app_clock_ms()});
    flush_queued(store);
}

bool is_name_start(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

// Requests ---------------------------------------------------------------

void get_syscfg(syscfg *store, string_view request, const peer &from)
{
    string_view what = request.substr(1);
    std::string answer = ">";
    // "?@NAME" asks get_sysvar instead of the store's variables.
    if (!what.empty() && what.front() == '@') {
        char value[1024] = "";
        if (get_sysvar(store, std::string(what.substr(1)).c_str(), value, sizeof value) != 0) {
            reply(store, from, "!ERR NOENT");
            return;
        }
        answer += value;
    } else {
        // The first '%' separates the name from an optional format: "?NAME%x" gives the name NAME
        // and the format x. Without a '%', substr takes the whole text and no format is passed.
        size_t percent = what.find('%');
        std::string name(what.substr(0, percent));
        std::optional<std::string> format;
        if (percent != string_view::npos)
            format = std::string(what.substr(percent + 1));
        char scratch[128] = {};
        const char *value =
            syscfg_get_var(store, name, format ? format->c_str() : nullptr, scratch, sizeof scratch);
        if (!value) {
            reply(store, from, "!ERR NOENT");
            return;
        }
        // Copied while `scratch` still exists, since the value may have been written there.
        answer += value;
    }
    reply(store, from, answer);
}

void set_syscfg(syscfg *store, string_view request, const peer &from)
{
    std::string name, value;
    if (parse_line(request, &name, &value) != 0) {
        reply(store, from, "!ERR");
        return;
    }
    // parse_line accepts an empty name, as in "=1", so it is caught here.
    if (name.empty() || !is_name_start(name.front())) {
        reply(store, from, "!ERR BADNAM");
        return;
    }
    syscfg_var *var = syscfg_find_var(store, name);
    if (!var) {
        reply(store, from, "!ERR NOENT");
        return;
    }
    if (var->flags & SYSCFG_RDONLY) {
        reply(store, from, "!ERR ACCESS");
        return;
    }
    if (syscfg_set_value(store, var, value) != 0) {
        app_log(4, "%s: invalid value", var->name.c_str());
        reply(store, from, "!ERR INVAL");
        return;
    }
    if (var->flags & SYSCFG_CHANGED)
        syscfg_wakeup(store, var);
    reply(store, from, "!OK");
}

// True while something is bound at the client's address.
bool peer_alive(const peer &p)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be tested, so the client counts as alive and its wait is kept.
    if (fd < 0)
        return true;
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&p.addr), p.len);
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    // A client connected to the server refuses other peers (EPERM): alive.
    return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

// Drops the waiters whose clients have gone.
void prune_waiters(syscfg *store)
{
    syscfg_server *srv = server_of(store);
    for (auto &var : store->vars) {
        std::erase_if(var->waiters, [&](const syscfg_waiter &w) {
            peer p{w.addr, w.addr_len};
            if (peer_alive(p))
                return false;
            app_log(4, "waiter %s on %s gone", p.name(), var->name.c_str());
            --srv->waiters;
            return true;
        });
    }
}

void check_waiters(void *context)
{
    syscfg *store = static_cast<syscfg *>(context);
    prune_waiters(store);
    // prune_waiters has already created the server state if there was none, so the pointer can be
    // used here.
    if (store->server->waiters == 0)
        stop_timer(store->server->waiter_check);
}

// Called when the first waiter comes.
void watch_waiters(syscfg *store)
{
    syscfg_server *srv = server_of(store);
    if (!srv->waiter_check)
        srv->waiter_check = create_timer(SYSCFG_WAITER_CHECK_MS, store, check_waiters);
    // Unlike the retry timer this one is started with -1 and is not started again by its handler;
    // it runs until check_waiters finds no waiters left.
    if (srv->waiter_check)
        start_timer(srv->waiter_check, -1);
}

// Answers at once when the variable already has the wanted value or the request is refused.
// Otherwise no reply is sent here: the waiter is stored, and syscfg_wakeup sends "!OK" when the
// value is reached.
void wait_syscfg(syscfg *store, string_view expr, const peer &from)
{
    while (!expr.empty() && (expr.front() == ' ' || expr.front() == '\t'))
        expr.remove_prefix(1);
    std::string name, value;
    if (parse_line(expr, &name, &value) != 0) {
        app_log(4, "invalid expr");
        reply(store, from, "!ERR INVAL");
        return;
    }
    syscfg_var *var = syscfg_find_var(store, name);
    if (!var) {
        app_log(4, "no var named: %s", name.c_str());
        reply(store, from, "!ERR NOENT");
        return;
    }
    // A stand-alone variable with the type and limits of the real one. Setting the wanted text on
    // it checks and normalises that text as a real assignment would, without changing the store,
    // so the two values can be compared as strings.
    syscfg_var wanted;
    wanted.type = var->type;
    wanted.name = var->name;
    wanted.size = var->size;
    wanted.pattern = var->pattern;
    wanted.members = var->members;
    if (syscfg_set_value(store, &wanted, value) != 0) {
        reply(store, from, "!ERR NOENT");
        return;
    }
    std::string normalised = wanted.value.value_or("");
    // A variable without a value counts as empty, here and in syscfg_wakeup.
    if (normalised == var->value.value_or("")) {
        reply(store, from, "!OK");
        return;
    }
    syscfg_server *srv = server_of(store);
    // A client waits for one reply at a time: its new wait replaces an
    // earlier one on this variable.
    std::erase_if(var->waiters, [&](const syscfg_waiter &w) {
        bool same = peer{w.addr, w.addr_len} == from;
        // `same` counts as 1 or 0. A replaced wait frees its place, so a client that renews its
        // wait is not turned away by the limit below.
        srv->waiters -= same;
        return same;
    });
    if (srv->waiters >= SYSCFG_WAITERS_MAX)
        prune_waiters(store);
    if (srv->waiters >= SYSCFG_WAITERS_MAX) {
        app_log(4, "%%wait from %s refused: %zu waiters", from.name(), srv->waiters);
        reply(store, from, "!ERR");
        return;
    }
    var->waiters.insert(var->waiters.begin(), syscfg_waiter{normalised, from.addr, from.len});
    // Only the step from none to one starts the check; later waiters find it running.
    if (++srv->waiters == 1)
        watch_waiters(store);
}

std::string list_line(const syscfg_var *var)
{
    // The value is cut where the line would outgrow one reply.
    constexpr size_t framing = 5;  // >, =, two quotes, newline
    string_view value = var->value ? string_view(*var->value) : string_view();
    // For a name of 10 characters the value may have SYSCFG_REPLY_MAX - 15 bytes. The inner
    // minimum keeps the unsigned subtraction from wrapping when the name alone fills the reply.
    size_t room = SYSCFG_REPLY_MAX - std::min(SYSCFG_REPLY_MAX, var->name.size() + framing);
    if (value.size() > room) {
        app_log(4, "%%list: value of %s cut to %zu bytes", var->name.c_str(), room);
        value = value.substr(0, room);
    }
    std::string line = ">" + var->name + "=\"";
    line.append(value);
    line += "\"\n";
    return line;
}

void list_syscfg(syscfg *store, const peer &from)
{
    std::deque<std::string> lines;
    // The lines are built now, so changes made while the list is still being sent do not show in
    // it.
    syscfg_for_each(store, [&lines](syscfg_var *var) { lines.push_back(list_line(var)); });
    // Sent last, so the client can tell that the list is complete.
    lines.emplace_back("!OK");
    reply_all(store, from, std::move(lines));
}

bool starts_with(string_view s, string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

void syscfg_exec_cmd(syscfg *store, string_view request, const peer &from)
{
    auto result = [&](bool ok) { reply(store, from, ok ? "!OK" : "!ERR"); };
    if (request == "%list") {
        list_syscfg(store, from);
    } else if (starts_with(request, "%wait")) {
        wait_syscfg(store, request.substr(5), from);
    } else if (starts_with(request, "%apply:")) {
        // Names start after the seven characters of "%apply:". Names that are unknown or unchanged
        // are passed over, and the answer is still "!OK".
        apply_syscfg_list(store, request.substr(7));
        result(true);
    } else if (request == "%apply") {
        apply_syscfg(store);
        result(true);
    } else if (request == "%save") {
        result(save_syscfg(store) >= 0);
    } else if (request == "%reload") {
        result(reload_syscfg(store) >= 0);
    } else if (request == "%reset") {
        result(reset_syscfg(store) >= 0);
    } else {
        // The command word only: the rest may carry a value.
        size_t word = 1;
        while (word < request.size() && word < 16 && std::isalpha(static_cast<unsigned char>(request[word])))
            ++word;
        app_log(4, "unknown command %.*s", static_cast<int>(word), request.data());
        result(false);
    }
}

} // namespace

// Answers and removes the waiters whose wanted value equals the current one; the others stay. The
// stored values were normalised by wait_syscfg, so a plain string comparison is enough.
void syscfg_wakeup(syscfg *store, syscfg_var *var)
{
    syscfg_server *srv = server_of(store);
    std::string now = var->value.value_or("");
    std::erase_if(var->waiters, [&](const syscfg_waiter &w) {
        if (w.value != now)
            return false;
        reply(store, peer{w.addr, w.addr_len}, "!OK");
        --srv->waiters;
        return true;
    });
}

size_t syscfg_waiter_count(const syscfg *store)
{
    // Reads the pointer directly, since a const store cannot have its server state created here.
    return store->server ? store->server->waiters : 0;
}

void syscfg_handle_request(syscfg *store, std::string_view request, const sockaddr_un &from,
                           socklen_t from_len)
{
    peer p{from, from_len};
    if (!request.empty() && request.front() == '?')
        get_syscfg(store, request, p);
    else if (!request.empty() && request.front() == '%')
        syscfg_exec_cmd(store, request, p);
    else
        set_syscfg(store, request, p);
}

void syscfg_recvCallback(void *context, int events, int fd)
{
    syscfg *store = static_cast<syscfg *>(context);
    if (events & SOCK_EVENT_ERROR) {
        int err = 0;
        socklen_t len = sizeof err;
        // Reading SO_ERROR also clears the pending error on the socket.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        app_log(4, "socket error: %s", strerror(err));
    }
    if (!(events & SOCK_EVENT_READ))
        return;
    for (int i = 0; i < requests_per_wakeup; ++i) {
        char buf[SYSCFG_REQUEST_MAX];
        peer from;
        from.len = sizeof from.addr;
        // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer is
        // smaller, which is how the check below notices a request that did not fit.
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&from.addr), &from.len);
        if (n < 0) {
            // An empty queue is the normal end of the loop, and an interrupted call is not logged
            // either.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                app_log(2, "FAILED");
            return;
        }
        if (static_cast<size_t>(n) > SYSCFG_REQUEST_MAX) {
            // Cut, it would be another request.
            app_log(4, "request of %zd bytes from %s refused", n, from.name());
            reply(store, from, "!ERR");
            continue;
        }
        syscfg_handle_request(store, string_view(buf, static_cast<size_t>(n)), from.addr, from.len);
    }
}

int syscfg_server_open(syscfg *store)
{
    std::string path = phone_path(server_path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal size is refused as well, because the terminating zero needs a place.
    if (path.size() >= sizeof addr.sun_path) {
        app_log(4, "socket path too long: %s", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    // Makes the socket file accessible to its owner only. The mask belongs to the whole process,
    // so it is put back right after the bind.
    mode_t old_mask = umask(0177);
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    if (bound != 0 || register_sock(fd, SOCK_EVENT_READ, store, syscfg_recvCallback) < 0) {
        app_log(4, "cannot serve %s: %s", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    // Set only on success, so after a failure syscfg_server_close has no descriptor to close.
    store->sock = fd;
    return 0;
}

// Queued replies are discarded unsent. Both fields are reset, so a second call does nothing.
void syscfg_server_close(syscfg *store)
{
    if (store->server) {
        if (store->server->retry)
            destroy_timer(store->server->retry);
        if (store->server->waiter_check)
            destroy_timer(store->server->waiter_check);
        delete store->server;
        store->server = nullptr;
    }
    if (store->sock >= 0) {
        // Unregistered while the descriptor is still open, because its number may be given out
        // again once it is closed.
        unregister_sock(store->sock, store, syscfg_recvCallback);
        close(store->sock);
        store->sock = -1;
    }
}
