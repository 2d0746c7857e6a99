/*
 * Runs a one-thread poll loop that accepts connections, cuts their byte streams into
 * length-prefixed requests, records each one and sends back a reply, at once or from a queue
 * ordered by due time. Test threads talk to the loop through fields under the mutex and a pipe
 * that interrupts poll. Connections and queued replies belong to the server thread alone and are
 * touched elsewhere only after it has been joined. Requests, custom replies, faults and counters
 * survive a stop and a new start; connections and their channels do not.
 */
#include "vgw_stub.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

namespace {

using steady = std::chrono::steady_clock;

// Appends the value in host byte order and without padding, so a record is laid out exactly by the
// order of the calls.
template <typename T> void put(std::string &out, T v)
{
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

// Copies with memcpy because fields sit at unaligned offsets. The caller must have checked that
// `at` plus the size of T lies inside `in`.
template <typename T> T get(const std::string &in, size_t at)
{
    T v{};
    memcpy(&v, in.data() + at, sizeof v);
    return v;
}

// Exactly 32 bytes, cut or padded with zeros; a name of 32 characters or more has no terminating
// zero.
std::string name_field(const std::string &name)
{
    std::string f = name.substr(0, 32);
    f.resize(32, '\0');
    return f;
}

bool all_zero(const std::string &s, size_t at, size_t n)
{
    for (size_t i = at; i < at + n; i++)
        if (s[i] != '\0')
            return false;
    return true;
}

std::string sin_field(const char *ip, uint16_t port)
{
    std::string out(6, '\0');
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    uint16_t p = htons(port);
    memcpy(out.data(), &a, 4);
    memcpy(out.data() + 4, &p, 2);
    return out;
}

// A reply carries the request's opcode plus one: request 3 is answered with 4.
std::string reply_of(uint8_t opcode, const std::string &rest = "")
{
    return std::string(1, char(opcode + 1)) + rest;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE, which would end the whole test process.
void send_all(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;  // the client went away: its problem
        sent += size_t(n);
    }
}

// The 16-bit length counts the payload without its own two bytes, so a payload can have at most
// 65535.
std::string framed(const std::string &payload)
{
    std::string out;
    put<uint16_t>(out, uint16_t(payload.size()));
    return out + payload;
}

} // namespace

std::string VgwStub::error(const std::string &text)
{
    return std::string(2, '\0') + text;
}

// The fields add up to 51 bytes: 32 of name, then 19 of numbers and zero bytes.
std::string VgwStub::media_fmt(const std::string &name, uint8_t pt, uint32_t bitrate, uint16_t frame_bytes,
                               uint16_t samples, uint16_t per_packet, uint16_t ms)
{
    std::string out = name_field(name);
    out += char(pt);
    put<uint32_t>(out, bitrate);
    out += '\0';
    put<uint32_t>(out, 8000);
    put<uint16_t>(out, frame_bytes);
    put<uint16_t>(out, samples);
    put<uint16_t>(out, per_packet);
    put<uint16_t>(out, ms);
    out += '\0';
    return out;
}

// The count is one byte, and the formats follow it directly, each already in its wire form.
std::string VgwStub::device(uint8_t type, const std::string &name, const std::vector<std::string> &formats)
{
    std::string out(1, char(type));
    out += name_field(name);
    out += char(formats.size());
    for (const std::string &f : formats)
        out += f;
    return out;
}

std::string VgwStub::gateway(const std::string &name, const std::vector<std::string> &devices)
{
    std::string out = name_field(name);
    out += std::string(2, '\0');
    out += char(devices.size());
    for (const std::string &d : devices)
        out += d;
    return out;
}

// The pipe is made once and outlives stop and start. A client can connect as soon as the
// constructor returns, since start listens before it launches the thread.
VgwStub::VgwStub(std::string address) : address_(std::move(address))
{
    if (pipe(wake_pipe_) != 0)
        throw std::runtime_error("vgw stub: pipe");
    start();
}

VgwStub::~VgwStub()
{
    stop();
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

// Does nothing while the server runs. Bind and listen happen on the caller's thread, so a failure
// reaches the caller as an exception.
void VgwStub::start()
{
    if (thread_.joinable())
        return;
    if (address_.find('/') != std::string::npos) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (address_.size() >= sizeof a.sun_path)
            throw std::runtime_error("vgw stub path too long: " + address_);
        memcpy(a.sun_path, address_.c_str(), address_.size() + 1);
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file left at the path would make bind fail with EADDRINUSE.
        unlink(address_.c_str());
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("vgw stub: bind " + address_ + ": " + strerror(errno));
    } else {
        size_t colon = address_.find(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(address_.substr(colon + 1))));
        inet_pton(AF_INET, address_.substr(0, colon).c_str(), &a.sin_addr);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Allows a restart on the same port while old connections are still in TIME_WAIT.
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("vgw stub: bind " + address_ + ": " + strerror(errno));
        // Reads back the port the kernel chose for port 0. The address keeps its 0, so a later
        // start may get another port and port() must be read again.
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    if (listen(listen_fd_, 16) != 0)
        throw std::runtime_error("vgw stub: listen");
    // Must be cleared before the thread starts, or serve would return on its first pass.
    stopping_ = false;
    {
        std::lock_guard lock(mutex_);
        started_at_ = steady::now();
    }
    thread_ = std::thread([this] { serve(); });
}

// Must not be called from a Reply: that runs on the very thread joined here. Once the join
// returns, the connections and queued replies can be cleared without the lock.
void VgwStub::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (Conn &c : conns_)
        close(c.fd);
    conns_.clear();
    pending_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
    if (address_.find('/') != std::string::npos)
        unlink(address_.c_str());
}

steady::time_point VgwStub::started_at() const
{
    std::lock_guard lock(mutex_);
    return started_at_;
}

std::vector<VgwRequest> VgwStub::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<VgwRequest> VgwStub::requests(uint8_t opcode) const
{
    std::vector<VgwRequest> out;
    // Filters the copy made by requests(), which takes the lock itself; holding the non-recursive
    // mutex here would deadlock.
    for (const VgwRequest &r : requests())
        if (!r.payload.empty() && uint8_t(r.payload[0]) == opcode)
            out.push_back(r);
    return out;
}

int VgwStub::accepted() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

// An empty Reply brings back the default answer, because handle tests it before calling.
void VgwStub::on(uint8_t opcode, Reply reply)
{
    std::lock_guard lock(mutex_);
    replies_[opcode] = std::move(reply);
}

void VgwStub::fault(uint8_t opcode, VgwFault fault, std::chrono::milliseconds stall, int times)
{
    std::lock_guard lock(mutex_);
    faults_[opcode] = {fault, stall, times};
}

// Only sets a flag; the server thread does the closing, and this waits until the flag is cleared,
// so the connections are closed on return. A stopped stub has no thread to clear it, hence the
// joinable test. Like stop, it must not be called from a Reply.
void VgwStub::close_connections()
{
    {
        std::lock_guard lock(mutex_);
        close_all_ = true;
    }
    wake();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!close_all_ || !thread_.joinable())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void VgwStub::close_on_accept(int count)
{
    std::lock_guard lock(mutex_);
    close_on_accept_ = count;
}

void VgwStub::wake()
{
    if (write(wake_pipe_[1], "x", 1) < 0) {
    }
}

// Queued replies go with the connection because the kernel may give the same descriptor number to
// the next client, which would then receive them. Erasing shifts the vector, so references to its
// elements are invalid afterwards.
void VgwStub::drop(int fd)
{
    close(fd);
    for (size_t i = 0; i < conns_.size(); i++)
        if (conns_[i].fd == fd) {
            conns_.erase(conns_.begin() + long(i));
            break;
        }
    std::erase_if(pending_, [fd](const Pending &p) { return p.fd == fd; });
}

void VgwStub::serve()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            if (close_all_) {
                for (Conn &c : conns_)
                    close(c.fd);
                conns_.clear();
                pending_.clear();
                close_all_ = false;
            }
        }
        int timeout = -1;
        steady::time_point now = steady::now();
        while (!pending_.empty() && pending_.front().due <= now) {
            send_all(pending_.front().fd, framed(pending_.front().reply));
            pending_.erase(pending_.begin());
        }
        // The cast rounds down, so one is added to avoid waking early and spinning: 2.7 ms to go
        // becomes a wait of 3 ms.
        if (!pending_.empty())
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - now).count()) + 1;

        // Slots 0 and 1 are fixed and connections start at 2. A connection accepted in this pass
        // is not in the list yet and is polled in the next one.
        std::vector<pollfd> fds = {{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Conn &c : conns_)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0)
            continue;
        if (fds[0].revents) {
            char buf[64];
            if (read(wake_pipe_[0], buf, sizeof buf) < 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // Connections closed at once by close_on_accept also take a number and count as
                // accepted.
                int number = accepted_++;
                if (close_on_accept_ > 0) {
                    close_on_accept_--;
                    close(fd);
                } else {
                    conns_.push_back({fd, number, "", {}});
                }
            }
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            // Looked up by descriptor, not by position, since a drop earlier in this pass shifts
            // the later connections.
            auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Conn &c) { return c.fd == fds[i].fd; });
            if (it == conns_.end())
                continue;
            char buf[4096];
            ssize_t n = recv(it->fd, buf, sizeof buf, 0);
            if (n <= 0) {
                drop(it->fd);
                continue;
            }
            it->in.append(buf, size_t(n));
            int fd = it->fd;
            // Each complete request in turn; handling may drop the connection.
            for (;;) {
                auto c = std::find_if(conns_.begin(), conns_.end(), [fd](const Conn &x) { return x.fd == fd; });
                if (c == conns_.end() || c->in.size() < 2)
                    break;
                // A request may arrive in pieces or several in one read. With five bytes buffered
                // and a length of 2, one request is taken and the last byte waits for more.
                size_t len = get<uint16_t>(c->in, 0);
                if (c->in.size() < 2 + len)
                    break;
                std::string request = c->in.substr(2, len);
                c->in.erase(0, 2 + len);
                handle(*c, request);
            }
        }
    }
}

// Records the request first, so a test that has seen the reply also finds the request. The default
// answer changes channel state now, even when a fault holds the reply back.
void VgwStub::handle(Conn &conn, const std::string &request)
{
    uint8_t op = request.empty() ? 0 : uint8_t(request[0]);
    Reply custom;
    // times 0 means no fault. The copy is taken before the count goes down, so for a fault set
    // once the copy says 1 and is applied while the stored count is already 0.
    Fault fault{VgwFault::stall, {}, 0};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({conn.number, request, steady::now()});
        auto r = replies_.find(op);
        if (r != replies_.end())
            custom = r->second;
        auto f = faults_.find(op);
        if (f != faults_.end() && f->second.times != 0) {
            fault = f->second;
            if (f->second.times > 0)
                f->second.times--;
        }
    }
    // The custom reply is called without the lock, so it may itself use requests() or fault().
    std::string reply = custom ? custom(request) : answer(conn, request);
    int fd = conn.fd;
    if (fault.times != 0 && fault.kind == VgwFault::close_before_reply) {
        drop(fd);
        return;
    }
    if (fault.times != 0 && fault.kind == VgwFault::close_mid_reply) {
        std::string whole = framed(reply);
        // The length still announces the full payload: of a 34-byte reply, 17 bytes follow it
        // before the close.
        send_all(fd, whole.substr(0, 2 + reply.size() / 2));
        drop(fd);
        return;
    }
    steady::time_point due = steady::now();
    if (fault.times != 0)
        due += fault.stall;
    // If one request is stalled for 3000 ms and the next on that connection is not, the second
    // takes the first one's due time; the stable sort then keeps it behind.
    for (const Pending &p : pending_)  // replies keep the order of their requests
        if (p.fd == fd && p.due > due)
            due = p.due;
    if (due <= steady::now()) {
        send_all(fd, framed(reply));
        return;
    }
    pending_.push_back({fd, reply, due});
    std::stable_sort(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) { return a.due < b.due; });
}

std::string VgwStub::answer(Conn &conn, const std::string &request)
{
    uint8_t op = request.empty() ? 0 : uint8_t(request[0]);
    size_t len = request.size();
    // Reads a four-byte id, so each case checks the request's length before calling it. Ids are
    // looked up in this connection's channels only.
    auto channel = [&](size_t at) { return conn.channels.find(get<uint32_t>(request, at)); };
    switch (op) {
    case 1:
        return reply_of(op, gateway("simple vgw", {device(1, "dsp0", {media_fmt("ulaw", 0, 65536, 8, 8, 20, 1),
                                                                       media_fmt("alaw", 8, 65536, 8, 8, 20, 1),
                                                                       media_fmt("g729", 18, 8192, 10, 80, 2, 10),
                                                                       media_fmt("gsm", 3, 13200, 33, 160, 1, 20)})}));
    // Opens a channel from a record of 33 bytes or of 84, with anything beyond 84 cut off. An id
    // already open on the connection gets its record replaced.
    case 3: {
        std::string rec = request.substr(1);
        if (rec.size() < 33 || (rec.size() > 33 && rec.size() < 84))
            return error("invalid request");
        rec.resize(rec.size() > 33 ? 84 : 33);
        // A zero session asks for a new number; any other is kept as sent.
        if (get<uint32_t>(rec, 4) == 0) {
            uint32_t session = next_rtp_session_++;
            memcpy(rec.data() + 4, &session, 4);
        }
        // Ports go in pairs by the number of channels held: the first channel gets 40000 and
        // 40001, a second one 40002 and 40003.
        uint16_t port = uint16_t(40000 + 2 * conn.channels.size());
        rec.replace(9, 6, sin_field("127.0.0.1", port));
        rec.replace(15, 6, sin_field("127.0.0.1", uint16_t(port + 1)));
        conn.channels[get<uint32_t>(rec, 0)] = rec;
        return reply_of(op, rec);
    }
    // Here the id stands before the record, which therefore starts at byte 5. The new record is
    // merged with the kept one, and the reply returns the result.
    case 5: {
        if (len < 5 + 33 || (len > 5 + 33 && len < 5 + 84))
            return error("invalid request");
        auto it = channel(1);
        if (it == conn.channels.end())
            return error("invalid channel id");
        std::string rec = request.substr(5, len > 5 + 33 ? 84 : 33), &kept = it->second;
        rec.replace(9, 12, kept.substr(9, 12));  // the local addresses are vgw's
        // An address left all zero in the request means no change, so the earlier one stays.
        for (size_t at : {21, 27})
            if (all_zero(rec, at, 6))
                rec.replace(at, 6, kept.substr(at, 6));
        // A short record updates only the first 33 bytes of a long one; the remaining 51 are
        // carried over.
        if (rec.size() == 33 && kept.size() == 84)
            rec += kept.substr(33);
        kept = rec;
        return reply_of(op, request.substr(1, 4) + rec);
    }
    case 7:
    case 9: {
        if (len < (op == 7 ? 6u : 5u))
            return error("invalid request");
        auto it = channel(1);
        if (it == conn.channels.end())
            return error("invalid channel id");
        if (op == 9)
            conn.channels.erase(it);
        return reply_of(op);
    }
    case 11:
        return error("request event not support");
    // The 16-bit value at byte 6 is the length of the data from byte 8 on: a value of 4 needs at
    // least 12 bytes.
    case 13:
        if (len < 8 || len < 8u + get<uint16_t>(request, 6))
            return error("invalid request");
        return reply_of(op);
    // Name and value each follow a length byte. The first test ensures that the value's length
    // byte exists before the second reads it; "crypt" with an empty value takes 8 bytes in all.
    case 15: {
        size_t nl = len > 1 ? uint8_t(request[1]) : 0;
        if (len < 2 + nl + 1 || len < 3 + nl + uint8_t(request[2 + nl]))
            return error("invalid request");
        std::string name = request.substr(2, nl), value = request.substr(3 + nl, uint8_t(request[2 + nl]));
        if (name == "crypt" && (value == "L-JBomsj" || value.empty()))
            return reply_of(op);
        return error("process request failed");
    }
    default:
        return error("unknown request");
    }
}

} // namespace harness
