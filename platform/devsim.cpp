// devsim's server: the node sockets, the opens on them, the control socket
// and the poll loop that serves them all.
#include "devsim.h"

#include "root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Serves the board's device nodes to local programs over unix sockets, with one poll loop working
// on the state held here. devsim_create makes that state, devsim_add_device and
// devsim_listen_control give it its listeners, devsim_run serves until stopped, and devsim_destroy
// takes it down. A program's connection becomes a client in accept_client; its first message must
// be the open, which brings the data socket, and from then on requests pass through handle_ioctl
// and frames through handle_data, while devsim_send carries frames back. Handlers report an ended
// or broken connection by returning false and leave the removal to their caller, which calls
// drop_client, so a client is not freed while a handler still uses it.
struct devsim_server {
    // Clients and poll entries hold raw device pointers, which stay valid when this vector grows
    // because each device is allocated on its own.
    std::vector<std::unique_ptr<devsim_device>> devices;
    std::map<int, std::unique_ptr<devsim_client>> clients;  // by id
    std::map<int, std::string> controls;  // control connections: descriptor -> unfinished line
    int control_listener = -1;
    // Ids are handed out upwards and not reused, so an id kept across a drop finds nothing rather
    // than a newer client. They start at 1: devsim_send records its frames under 0.
    int next_id = 1;
    // Full paths of the sockets made so far, for devsim_destroy to unlink. A path stays listed
    // even when devsim_add_device fails at a later one.
    std::vector<std::string> socket_files;
};

namespace {

const char control_path[] = "/tmp/devsim.ctl";

// Makes a listening socket at `path` under the root and notes its file in the server. Returns the
// descriptor, or -1 with `error` set.
int make_listener(devsim_server *server, const std::string &path, int type, std::string &error)
{
    std::string full = phone_path(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its NUL must both fit: with a sun_path of 108 bytes, 107 characters pass and
    // 108 are refused.
    if (full.size() >= sizeof addr.sun_path) {
        error = full + ": path too long";
        return -1;
    }
    std::error_code ec;
    // The error code is not looked at here: without the directory, bind fails below and reports
    // it.
    fs::create_directories(fs::path(full).parent_path(), ec);
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) {
        // bind refuses a path that exists, so a socket left by an earlier run is removed first.
        // Anything else, a symbolic link included as lstat does not follow it, is left alone.
        if (!S_ISSOCK(st.st_mode)) {
            error = full + ": exists and is not a socket";
            return -1;
        }
        unlink(full.c_str());
    }
    memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    // The mode is set before listen, and nobody can connect until listen, so no connection gets in
    // under the wider default mode.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || chmod(full.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0) {
        // The message is built before close, which could change errno.
        error = full + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    server->socket_files.push_back(full);
    return fd;
}

std::string open_detail(int flags)
{
    // The access mode is the index, 0 to 3; O_RDWR is 2 and gives "rw", and the fourth entry keeps
    // a value of 3 inside the table.
    static const char *modes[] = {"ro", "wo", "rw", "rw"};
    std::string d = modes[flags & O_ACCMODE];
    if (flags & O_NONBLOCK)
        d += " nonblock";
    return d;
}

// Ends one client: closes its descriptors, takes it off its device and frees it, so no reference
// to it may be used afterwards. An unknown id is ignored.
void drop_client(devsim_server *server, int id, bool record)
{
    auto it = server->clients.find(id);
    if (it == server->clients.end())
        return;
    devsim_client *client = it->second.get();
    devsim_device *dev = client->device;
    // Without a data end the open never succeeded, so the client is not in the device's list and
    // no "close" is recorded. A refused open thus leaves just its "busy" event.
    if (client->data >= 0) {
        if (record)
            devsim_record_event(dev->record, id, "close", "");
        close(client->data);
        dev->clients.erase(std::remove(dev->clients.begin(), dev->clients.end(), client), dev->clients.end());
    }
    close(client->control);
    server->clients.erase(it);
}

// The record is flushed before the message leaves, so that a program acting on its answer does not
// get ahead of the record. Client control connections are non-blocking: a full one makes this
// return false, and the open is dropped instead of holding up the loop.
bool send_message(int fd, const void *msg, size_t len)
{
    devsim_record_flush();
    return send(fd, msg, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

// The open request: the device takes the data end, or refuses.
bool handle_open(devsim_client &client, const unsigned char *msg, size_t len, int data_fd)
{
    devsim_device &dev = *client.device;
    // `data_fd` belongs to this function from the call on: each path either closes it or stores it
    // in the client.
    if (len != sizeof(devproto_open) || data_fd < 0) {
        if (data_fd >= 0)
            close(data_fd);
        return false;
    }
    devproto_open open;
    memcpy(&open, msg, sizeof open);
    devproto_open_reply reply{DEVPROTO_OPEN_REPLY, 0};
    // A `max_clients` of 0 means no limit. With 1, the second open at the same time gets EBUSY.
    if (dev.kind->max_clients && static_cast<int>(dev.clients.size()) >= dev.kind->max_clients) {
        devsim_record_event(dev.record, client.id, "busy", open_detail(open.flags));
        close(data_fd);
        reply.error = EBUSY;
        // The refusal is sent before returning false, since that makes the caller close the
        // connection.
        send_message(client.control, &reply, sizeof reply);
        return false;
    }
    // Only devsim's end becomes non-blocking; the program's end of the pair keeps the mode its own
    // flags asked for.
    fcntl(data_fd, F_SETFL, fcntl(data_fd, F_GETFL) | O_NONBLOCK);
    client.data = data_fd;
    client.flags = static_cast<int>(open.flags);
    dev.clients.push_back(&client);
    devsim_record_event(dev.record, client.id, "open", open_detail(client.flags));
    return send_message(client.control, &reply, sizeof reply);
}

// Answers one request from a scripted answer if the device has one for that number, else from the
// device kind, then records it and replies. A malformed message returns false, which ends the
// open.
bool handle_ioctl(devsim_client &client, const unsigned char *msg, size_t len)
{
    devsim_device &dev = *client.device;
    devproto_ioctl head;
    if (len < sizeof head)
        return false;
    memcpy(&head, msg, sizeof head);
    // The message must be exactly the head plus its announced bytes: the head takes 32, so a
    // 4-byte argument makes 36. Checking the size first also bounds the copy below.
    if (head.size > DEVPROTO_ARG_MAX || len != sizeof head + head.size)
        return false;
    devsim_ioctl_call call{head.request, static_cast<devproto_arg>(head.arg), head.value,
                           std::vector<uint8_t>(msg + sizeof head, msg + len)};

    // The output starts as a copy of the argument, so a handler that changes nothing hands it back
    // as it came, and the comparison below shows whether anything was written.
    std::vector<uint8_t> out = call.bytes;
    int result;
    auto scripted = dev.answers.find(call.request);
    if (scripted != dev.answers.end()) {
        result = scripted->second.result;
        if (scripted->second.has_bytes) {
            out = scripted->second.bytes;
            // A scripted answer is fitted to the argument: for a 4-byte request, 2 bytes gain two
            // zeros and 6 are cut to 4. The reply may not carry more than the request did.
            out.resize(call.bytes.size());
        }
    } else {
        result = dev.kind->ioctl(dev, client, call, out);
    }

    std::string detail = call.arg == DEVPROTO_ARG_VALUE ? "value " + std::to_string(call.value)
                                                        : "bytes " + devsim_hex(call.bytes);
    detail += " -> " + std::to_string(result);
    if (out != call.bytes)
        detail += " out " + devsim_hex(out);
    std::string name = devsim_request_name(call.request);
    devsim_record_event(dev.record, client.id, "ioctl", name.substr(6) + " " + detail, false);
    devsim_record_event(dev.record, client.id, name, detail);

    // Tested after recording, so the request still shows in the record. A reply here would be
    // taken by the program as the answer to its next request.
    if (head.flags & DEVPROTO_IOCTL_NO_REPLY)
        return true;
    // Handlers return a negative errno. A result of -16 travels as result -1 with error 16, while
    // 3 travels as result 3 with error 0.
    devproto_ioctl_reply reply{DEVPROTO_IOCTL_REPLY, result < 0 ? -1 : result, result < 0 ? -result : 0,
                               static_cast<uint32_t>(out.size())};
    std::vector<unsigned char> buf(sizeof reply + out.size());
    memcpy(buf.data(), &reply, sizeof reply);
    if (!out.empty())
        memcpy(buf.data() + sizeof reply, out.data(), out.size());
    return send_message(client.control, buf.data(), buf.size());
}

enum class served { nothing, done, failed };

// One message on an open's control connection, if one waits.
served serve_control_message(devsim_client &client)
{
    // Room for the largest request, 32 + 4096 bytes. The buffer is shared by all clients and
    // overwritten by the next message, so handle_ioctl copies out what it needs.
    static std::vector<unsigned char> msg(sizeof(devproto_ioctl) + DEVPROTO_ARG_MAX);
    iovec iov{msg.data(), msg.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(client.control, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return served::nothing;
    // Descriptors that arrive are already open in this process. The first is kept for an open and
    // the others are closed, or they would leak.
    int passed = -1;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            if (passed < 0)
                passed = fd;
            else
                close(fd);
        }
    }
    // Covers a closed connection (0), an error (-1), a message too short for its type and one too
    // long for the buffer. The cast keeps the comparison signed; otherwise -1 would count as a
    // huge length and pass.
    if (n < static_cast<ssize_t>(sizeof(uint32_t)) || (mh.msg_flags & MSG_TRUNC)) {
        if (passed >= 0)
            close(passed);
        return served::failed;
    }
    uint32_t type;
    memcpy(&type, msg.data(), sizeof type);
    bool kept = false;
    // An open is accepted once, while there is no data end. A second open, or an ioctl before the
    // first, falls to the other branch and fails.
    if (client.data < 0 && type == DEVPROTO_OPEN) {
        kept = handle_open(client, msg.data(), n, passed);
    } else {
        if (passed >= 0)
            close(passed);
        kept = client.data >= 0 && type == DEVPROTO_IOCTL && handle_ioctl(client, msg.data(), n);
    }
    return kept ? served::done : served::failed;
}

// Every message waiting on an open's control connection, in order (requests
// without a reply come in runs); false drops the open.
bool handle_control(devsim_client &client)
{
    for (;;) {
        served s = serve_control_message(client);
        if (s != served::done)
            return s == served::nothing;
    }
}

// A device that paces its intake takes nothing now.
bool taking_later(devsim_device &dev)
{
    return dev.kind->intake_wait && dev.kind->intake_wait(dev, devsim_now_ms()) > 0;
}

// Frames the program wrote; false when it went away.
bool handle_data(devsim_client &client)
{
    // Sized to the limit device_write enforces, so its frames are not cut. The buffer is reused
    // for the next frame; a device's write handler must copy what it wants to keep.
    static std::vector<uint8_t> frame(DEVPROTO_FRAME_MAX);
    for (;;) {
        // Asked again before each frame, as the one just taken may have filled the device. Frames
        // not taken wait in the socket.
        if (taking_later(*client.device))
            return true;
        ssize_t n = recv(client.data, frame.data(), frame.size(), MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (n == 0)
            return false;
        std::span<const uint8_t> got(frame.data(), n);
        devsim_record_bytes(client.device->record, client.id, "write", got);
        client.device->kind->write(*client.device, client, got);
    }
}

void accept_client(devsim_server *server, devsim_device *dev, int listener)
{
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // The client starts without a data end, which comes with its open message. dev->clients will
    // point at this object, so it is allocated on its own.
    int id = server->next_id++;
    server->clients[id] = std::make_unique<devsim_client>(devsim_client{id, dev, fd});
}

// Sends the whole text on a stream socket, which may take it in pieces. A failed send is dropped
// silently.
void write_all(int fd, const std::string &text)
{
    devsim_record_flush();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// The requests the programs sent before a command came are served before
// it, so that it sees them recorded (a request without a reply gives the
// program nothing to wait for).
void serve_waiting_requests(devsim_server *server)
{
    std::vector<pollfd> pfds;
    std::vector<int> ids;
    // Ids are collected rather than pointers because a client may be dropped before its turn
    // comes.
    for (auto &[id, client] : server->clients) {
        pfds.push_back({client->control, POLLIN, 0});
        ids.push_back(id);
    }
    // A zero time-out only looks at what has already arrived.
    if (poll(pfds.data(), pfds.size(), 0) <= 0)
        return;
    for (size_t i = 0; i < pfds.size(); i++) {
        if (!pfds[i].revents)
            continue;
        auto it = server->clients.find(ids[i]);
        if (it != server->clients.end() && !handle_control(*it->second))
            drop_client(server, ids[i], true);
    }
}

// Text commands; false when the connection ended.
bool handle_command_input(devsim_server *server, int fd)
{
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    std::string &pending = server->controls[fd];
    // Input comes in arbitrary pieces: "a\nb" runs the command "a" and keeps "b" until its newline
    // arrives.
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        serve_waiting_requests(server);
        write_all(fd, devsim_command(server->devices, line) + "\n");
    }
    // An unfinished line of 1 MiB or more ends the connection, which bounds the memory it can
    // take.
    return pending.size() < 1 << 20;
}

enum class source { stop, control_listener, control, node, client_control, client_data };

struct watched {
    source what;
    int fd;
    int id;                 // client id
    devsim_device *device;  // node listeners
};

// Runs the devices' clock-driven work; the poll time-out until the next.
int pace_devices(devsim_server *server)
{
    // -1 stands for nothing due, which poll takes as no time-out. Devices due in 40, -1 and 15 ms
    // give 15.
    long wait = -1;
    for (auto &dev : server->devices) {
        if (!dev->kind->pace)
            continue;
        long due = dev->kind->pace(*dev, devsim_now_ms());
        if (due >= 0 && (wait < 0 || due < wait))
            wait = due;
    }
    return static_cast<int>(wait);
}

} // namespace

// Sends a frame to the device's readers and returns how many got it. It is recorded once, even if
// nobody has the device open.
int devsim_send(devsim_device &dev, std::span<const uint8_t> frame, bool log)
{
    int reached = 0;
    devsim_record_bytes(dev.record, 0, "send", frame, log);
    devsim_record_flush();
    for (devsim_client *client : dev.clients) {
        if ((client->flags & O_ACCMODE) == O_WRONLY)
            continue;
        // Sending does not wait: a reader whose queue is full loses this frame, recorded as
        // "drop", and stays connected. With one reader served, one full and one write-only client,
        // the result is 1.
        if (send(client->data, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame.size()))
            reached++;
        else
            devsim_record_event(dev.record, client->id, "drop", strerror(errno));
    }
    return reached;
}

devsim_server *devsim_create()
{
    return new devsim_server;
}

void devsim_destroy(devsim_server *server)
{
    // drop_client erases from the map, so the ids are copied first. Clients go before the devices
    // because their "close" events need the records still open.
    std::vector<int> ids;
    for (auto &[id, client] : server->clients)
        ids.push_back(id);
    for (int id : ids)
        drop_client(server, id, true);
    for (auto &[fd, pending] : server->controls)
        close(fd);
    if (server->control_listener >= 0)
        close(server->control_listener);
    for (auto &dev : server->devices) {
        for (int fd : dev->listeners)
            close(fd);
        devsim_record_close(dev->record);
    }
    for (const std::string &file : server->socket_files)
        unlink(file.c_str());
    delete server;
}

bool devsim_add_device(devsim_server *server, const std::vector<std::string> &paths, std::string &error)
{
    if (paths.empty() || paths[0].empty() || paths[0][0] != '/') {
        error = "a node is an absolute path";
        return false;
    }
    auto dev = std::make_unique<devsim_device>();
    // The first path names the device, its log and its kind: "/dev/kbd" gives "kbd". The other
    // paths are further entrances to the same device, sharing its clients and limit.
    dev->name = fs::path(paths[0]).filename().string();
    dev->kind = devsim_kind_for(dev->name);
    if (!dev->kind) {
        error = paths[0] + ": no device of this kind";
        return false;
    }
    dev->paths = paths;
    for (const std::string &path : paths) {
        int fd = make_listener(server, path, SOCK_SEQPACKET, error);
        if (fd < 0) {
            for (int l : dev->listeners)
                close(l);
            return false;
        }
        dev->listeners.push_back(fd);
    }
    std::string logdir = phone_path("/var/log/devsim");
    std::error_code ec;
    fs::create_directories(logdir, ec);
    devsim_record_open(dev->record, logdir + "/" + dev->name + ".log");
    server->devices.push_back(std::move(dev));
    return true;
}

bool devsim_listen_control(devsim_server *server, std::string &error)
{
    server->control_listener = make_listener(server, control_path, SOCK_STREAM, error);
    // On failure -1 stays in the field, and devsim_run then goes without a command socket.
    return server->control_listener >= 0;
}

void devsim_run(devsim_server *server, int stop_fd)
{
    for (;;) {
        // The list is rebuilt each round, so connections accepted in one round are first polled in
        // the next.
        std::vector<watched> w;
        w.push_back({source::stop, stop_fd, 0, nullptr});
        if (server->control_listener >= 0)
            w.push_back({source::control_listener, server->control_listener, 0, nullptr});
        for (auto &[fd, pending] : server->controls)
            w.push_back({source::control, fd, 0, nullptr});
        for (auto &dev : server->devices)
            for (int fd : dev->listeners)
                w.push_back({source::node, fd, 0, dev.get()});
        for (auto &[id, client] : server->clients) {
            w.push_back({source::client_control, client->control, id, nullptr});
            if (client->data >= 0)
                w.push_back({source::client_data, client->data, id, nullptr});
        }
        std::vector<pollfd> pfds;
        for (const watched &x : w) {
            // A frame left waiting would make poll return at once, over and over, so POLLIN is not
            // asked for while the device takes nothing. The pace time-out or other activity starts
            // the next round.
            bool later = x.what == source::client_data && taking_later(*server->clients.at(x.id)->device);
            pfds.push_back({x.fd, short(later ? 0 : POLLIN), 0});
        }
        int wait = pace_devices(server);
        devsim_record_flush();
        if (poll(pfds.data(), pfds.size(), wait) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (size_t i = 0; i < w.size(); i++) {
            // Hang-ups and errors count too: the handler's read then finds the end of the
            // connection.
            if (!pfds[i].revents)
                continue;
            const watched &x = w[i];
            switch (x.what) {
            case source::stop:
                return;
            case source::control_listener: {
                int fd = accept4(x.fd, nullptr, nullptr, SOCK_CLOEXEC);
                // The lookup itself adds the connection, with an empty pending line.
                if (fd >= 0)
                    server->controls[fd];
                break;
            }
            case source::control:
                if (!handle_command_input(server, x.fd)) {
                    close(x.fd);
                    server->controls.erase(x.fd);
                }
                break;
            case source::node:
                accept_client(server, x.device, x.fd);
                break;
            case source::client_control:
            case source::client_data: {
                auto it = server->clients.find(x.id);
                if (it == server->clients.end())
                    break;  // dropped earlier in this round
                devsim_client &client = *it->second;
                // Requests sent before a frame are served before it.
                bool keep = handle_control(client) && (x.what == source::client_control || handle_data(client));
                if (!keep)
                    drop_client(server, x.id, true);
                break;
            }
            }
        }
    }
}
