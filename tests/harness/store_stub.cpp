/*
 * Plays a variable store on a unix datagram socket, answering queries, assignments and commands
 * from clients. A thread runs serve(), which takes one datagram at a time, works out the answer
 * under the mutex and sends it with reply() once the mutex is released. The accessors and setters
 * for the test take the same mutex, while the parsing and command helpers rely on serve() holding
 * it already. An assignment changes the current value and marks it changed; applying records the
 * names of changed variables, and saving writes the values to a text that a reload reads back.
 */
#include "store_stub.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

namespace {

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Accepts an optional minus sign and at least one digit: "-5" passes, while "-", "+5" and the
// empty string do not. The range is not checked.
bool is_integer(const std::string &s)
{
    if (s.empty())
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

} // namespace

StoreStub::StoreStub(const Root &root, std::vector<StoreVar> vars)
    : path_(root.at("/tmp/.syscfg-server"))
{
    for (StoreVar &v : vars)
        vars_.push_back({v, v.value, false});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating null, so a length equal to the array size is already
    // too long for the strcpy below.
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("store path too long: " + path_);
    strcpy(addr.sun_path, path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier server would make bind() fail with "address in use".
    unlink(path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        pipe(stop_pipe_) != 0)
        throw std::runtime_error("store stub: " + std::string(strerror(errno)));
    // Started last, because serve() uses the variables, the socket and the stop pipe from its
    // first round.
    thread_ = std::thread([this] { serve(); });
}

StoreStub::~StoreStub()
{
    // The byte wakes the thread from its endless poll. The join must come before the closes, since
    // serve() still uses these descriptors until it returns.
    if (write(stop_pipe_[1], "x", 1) < 0) {
    }
    thread_.join();
    close(fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    unlink(path_.c_str());
}

void StoreStub::serve()
{
    for (;;) {
        // Set up afresh on each round, so after an interrupted poll both revents are zero and the
        // loop simply polls again.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Checked before the socket, so requests still queued do not hold up the destructor.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        char buf[1025];
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        // A datagram longer than 1024 bytes is cut to that length.
        ssize_t n = recvfrom(fd_, buf, 1024, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            continue;
        std::string request(buf, static_cast<size_t>(n));
        // For a client that bound no address the kernel returns no path, and the peer is then the
        // empty string.
        std::string peer = from_len > sizeof(sa_family_t) ? std::string(from.sun_path) : "";
        std::vector<std::string> answers;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            last_peer_ = peer;
            if (request == "%list")
                answers = list();
            else
                answers.push_back(handle(request));
        }
        reply(request, answers, peer);
    }
}

void StoreStub::reply(const std::string &request, const std::vector<std::string> &texts,
                      const std::string &peer)
{
    // The hook and delay are copied out under the mutex and used without it, so a hook may call
    // accessors such as value(), and a slow reply does not block the test. The next request still
    // waits, as one thread serves them all.
    std::function<void(const std::string &, const std::string &)> hook;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        hook = before_reply_;
        // When several prefixes match, the last one visited wins.
        for (const auto &[prefix, d] : delays_)
            if (request.compare(0, prefix.size(), prefix) == 0)
                delay = d;
    }
    if (hook)
        hook(request, peer);
    // A negative delay drops the reply altogether, though the request was carried out and the hook
    // has run.
    if (delay.count() < 0)
        return;
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, peer.c_str(), sizeof to.sun_path - 1);
    // The client may be gone (a late reply): that is not the store's problem.
    for (const std::string &text : texts)
        sendto(fd_, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::string StoreStub::handle(const std::string &request)
{
    if (request.empty())
        return "!ERR";
    if (request[0] == '?')
        return query(request.substr(1));
    if (request[0] == '%')
        return command(request.substr(1));
    return set(request);
}

std::string StoreStub::query(const std::string &requested)
{
    // Text after '%' is a separator format for variables flagged mac. With the value "00:11:22",
    // "NAME%-" gives "00-11-22", "NAME%" gives "001122" and "NAME%:" leaves it as it is. Other
    // variables ignore the format.
    size_t pct = requested.find('%');
    std::string name = requested.substr(0, pct);
    for (const Var &v : vars_) {
        if (v.def.name != name)
            continue;
        // A variable without a value answers just like an unknown name.
        if (!v.current)
            return "!ERR NOENT";
        std::string value = *v.current;
        if (v.def.flags.mac && pct != std::string::npos) {
            std::string fmt = requested.substr(pct + 1);
            if (fmt != ":") {
                std::string out;
                for (char c : value) {
                    if (c != ':')
                        out += c;
                    else if (!fmt.empty())
                        out += fmt[0];
                }
                value = out;
            }
        }
        return ">" + value.substr(0, 1024);
    }
    return "!ERR NOENT";
}

std::string StoreStub::set(const std::string &request)
{
    size_t eq = request.find('=');
    if (eq == std::string::npos)
        return "!ERR";
    std::string name = trim(request.substr(0, eq));
    std::string rest = request.substr(eq + 1);
    size_t b = 0;
    while (b < rest.size() && isspace(static_cast<unsigned char>(rest[b])))
        ++b;
    std::string value;
    // A quoted value keeps its inner spaces and ends at the next quote; there are no escapes, and
    // text after that quote is ignored. So NAME = "a b" x stores "a b", while an unquoted value is
    // trimmed at both ends.
    if (b < rest.size() && rest[b] == '"') {
        size_t close = rest.find('"', b + 1);
        if (close == std::string::npos)
            return "!ERR";
        value = rest.substr(b + 1, close - b - 1);
    } else {
        value = trim(rest);
    }
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return "!ERR BADNAM";
    for (Var &v : vars_) {
        if (v.def.name != name)
            continue;
        if (v.def.flags.read_only)
            return "!ERR ACCESS";
        if (v.def.flags.integer && !is_integer(value))
            return "!ERR INVAL";
        // A variable without a value differs from any string, even an empty one. Setting "2" and
        // then "1" again over an old "1" leaves the mark on, since each assignment compares only
        // with the value just before it.
        if (v.current != value)
            v.changed = true;
        v.current = value;
        return "!OK";
    }
    return "!ERR NOENT";
}

void StoreStub::apply(const std::vector<std::string> *only)
{
    for (Var &v : vars_) {
        if (!v.changed)
            continue;
        // A named apply records the changed variables among the names but keeps their marks, so a
        // later full apply records them again. Names that are unknown or unchanged are passed over
        // silently.
        if (only) {
            for (const std::string &n : *only)
                if (n == v.def.name)
                    applied_.push_back(v.def.name);
        } else {
            applied_.push_back(v.def.name);
            v.changed = false;
        }
    }
}

void StoreStub::load(const std::string &saved_text)
{
    // Starting from the defaults means that a variable missing from the saved text falls back to
    // its default value.
    for (Var &v : vars_)
        v.current = v.def.value;
    std::istringstream in(saved_text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find("=\"");
        // The shortest valid line is NAME="", three characters beyond the name. For A="x" the
        // quote pair is found at 1, the size is 5, and the value is 5 - 1 - 3 = 1 character from
        // position 3.
        if (eq == std::string::npos || line.size() < eq + 3)
            continue;
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 2, line.size() - eq - 3);
        for (Var &v : vars_)
            if (v.def.name == name)
                v.current = value;
    }
}

std::string StoreStub::command(const std::string &cmd)
{
    if (cmd == "apply") {
        apply(nullptr);
        return "!OK";
    }
    if (cmd.rfind("apply:", 0) == 0) {
        std::vector<std::string> names;
        std::string name;
        // The added space ends the last name, so "A,B" yields both A and B.
        for (char c : cmd.substr(6) + " ") {
            if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
                name += c;
            } else if (!name.empty()) {
                names.push_back(name);
                name.clear();
            }
        }
        apply(&names);
        return "!OK";
    }
    if (cmd == "save") {
        // Applying comes first, so even a save that is set to fail records the changes and clears
        // their marks; the earlier saved text then stays intact.
        apply(nullptr);
        if (fail_save_)
            return "!ERR";
        saved_.clear();
        for (const Var &v : vars_)
            if (v.current && !v.def.flags.no_save && v.def.name[0] != '@')
                saved_ += v.def.name + "=\"" + *v.current + "\"\n";
        return "!OK";
    }
    if (cmd == "reload") {
        load(saved_);
        return "!OK";
    }
    if (cmd == "reset") {
        saved_.clear();
        load(saved_);
        return "!OK";
    }
    return "!ERR";
}

std::vector<std::string> StoreStub::list() const
{
    std::vector<std::string> answers;
    // Each variable becomes a datagram of its own, with "!OK" last as the end mark. One without a
    // value is listed as empty, unlike in query().
    for (const Var &v : vars_)
        if (v.def.name[0] != '@')
            answers.push_back(">" + v.def.name + "=\"" + v.current.value_or("") + "\"\n");
    answers.push_back("!OK");
    return answers;
}

std::vector<std::string> StoreStub::requests() const
{
    // The service thread appends to this list, so the caller gets a copy made under the mutex.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string StoreStub::last_peer() const
{
    std::lock_guard lock(mutex_);
    return last_peer_;
}

std::optional<std::string> StoreStub::value(const std::string &name) const
{
    std::lock_guard lock(mutex_);
    for (const Var &v : vars_)
        if (v.def.name == name)
            return v.current;
    return std::nullopt;
}

std::vector<std::string> StoreStub::applied() const
{
    std::lock_guard lock(mutex_);
    return applied_;
}

std::string StoreStub::saved() const
{
    std::lock_guard lock(mutex_);
    return saved_;
}

void StoreStub::before_reply(std::function<void(const std::string &, const std::string &)> hook)
{
    std::lock_guard lock(mutex_);
    before_reply_ = std::move(hook);
}

void StoreStub::delay_replies(const std::string &prefix, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    // A second call with the same prefix replaces the earlier delay.
    delays_[prefix] = delay;
}

void StoreStub::fail_save(bool fail)
{
    std::lock_guard lock(mutex_);
    fail_save_ = fail;
}

} // namespace harness
