#include "device.h"

#include "devproto.h"
#include "root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A node played by devsim: the data descriptor the program holds maps to
// the control connection that carries its ioctls. The table is indexed by
// descriptor and never moves, so that reads and writes may run from a
// signal handler (a ring writer on the interval timer) while the event loop
// opens or closes another node.
struct sim_node {
    int control = -1;
    int flags = 0;
};

constexpr int max_sim_fd = 1024;
sim_node sim_nodes[max_sim_fd];

// A reply that does not come within this time, or a request that cannot be
// sent within it, fails the call with EIO.
constexpr int reply_timeout_seconds = 5;

int fail(int err)
{
    errno = err;
    return -1;
}

sim_node *find_sim(int fd)
{
    if (fd < 0 || fd >= max_sim_fd || sim_nodes[fd].control < 0)
        return nullptr;
    return &sim_nodes[fd];
}

bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int connect_node(const std::string &full)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (full.size() >= sizeof addr.sun_path)
        return fail(ENAMETOOLONG);
    memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    int control = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (control < 0)
        return -1;
    if (connect(control, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(control);
        // Nobody serves the node: as a device node without its driver.
        return fail(ENXIO);
    }
    timeval tv{reply_timeout_seconds, 0};
    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Requests without a reply wait only for room: as long, at most.
    setsockopt(control, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return control;
}

bool send_open(int control, const char *path, int flags, int far_end)
{
    devproto_open msg{};
    msg.type = DEVPROTO_OPEN;
    msg.flags = static_cast<uint32_t>(flags & (O_ACCMODE | O_NONBLOCK));
    strncpy(msg.path, path, sizeof msg.path - 1);

    iovec iov{&msg, sizeof msg};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &far_end, sizeof far_end);
    return sendmsg(control, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg);
}

// A request that went unanswered leaves the control connection out of step:
// a late reply would pass for the answer to the next request. The
// connection is shut instead, and the node behaves as if devsim had gone.
int lose_control(int control)
{
    shutdown(control, SHUT_RDWR);
    return fail(EIO);
}

// Receives one reply message into `buf`; its length, or -1 (EIO when devsim
// went away or did not answer in time).
ssize_t receive_reply(int control, void *buf, size_t size)
{
    for (;;) {
        ssize_t n = recv(control, buf, size, 0);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        return lose_control(control);
    }
}

int sim_open(const char *path, const std::string &full, int flags)
{
    int control = connect_node(full);
    if (control < 0)
        return -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        int err = errno;
        close(control);
        return fail(err);
    }
    bool sent = send_open(control, path, flags, pair[1]);
    close(pair[1]);
    devproto_open_reply reply{};
    int err = 0;
    if (!sent)
        err = EIO;
    else if (receive_reply(control, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply) ||
             reply.type != DEVPROTO_OPEN_REPLY)
        err = EIO;
    else
        err = reply.error;
    if (err != 0) {
        close(pair[0]);
        close(control);
        return fail(err);
    }
    int fd = pair[0];
    if (fd >= max_sim_fd) {
        close(fd);
        close(control);
        return fail(EMFILE);
    }
    if (flags & O_NONBLOCK)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!(flags & O_CLOEXEC))
        fcntl(fd, F_SETFD, 0);
    if (sim_node *stale = find_sim(fd))
        close(stale->control);  // its descriptor was closed without device_close
    sim_nodes[fd] = sim_node{control, flags};
    return fd;
}

// Sends one request: the head and its argument bytes as one message.
bool send_request(const sim_node &node, unsigned long request, devproto_arg kind, unsigned long value,
                  const void *arg, size_t size, uint32_t flags)
{
    devproto_ioctl head{};
    head.type = DEVPROTO_IOCTL;
    head.arg = kind;
    head.request = request;
    head.value = value;
    head.size = static_cast<uint32_t>(size);
    head.flags = flags;
    iovec iov[2] = {{&head, sizeof head}, {const_cast<void *>(arg), size}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = size ? 2 : 1;
    return sendmsg(node.control, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof head + size);
}

// Reads the answer to the oldest request still unanswered: the call's
// result, with the argument as the driver left it copied into `arg`.
int take_reply(const sim_node &node, void *arg, size_t size)
{
    unsigned char in[sizeof(devproto_ioctl_reply) + DEVPROTO_ARG_MAX];
    ssize_t n = receive_reply(node.control, in, sizeof in);
    if (n < 0)
        return -1;
    devproto_ioctl_reply reply;
    if (n < static_cast<ssize_t>(sizeof reply))
        return lose_control(node.control);
    memcpy(&reply, in, sizeof reply);
    if (reply.type != DEVPROTO_IOCTL_REPLY)
        return lose_control(node.control);
    size_t out = std::min<size_t>({reply.size, size, static_cast<size_t>(n) - sizeof reply});
    if (out)
        memcpy(arg, in + sizeof reply, out);
    if (reply.result < 0)
        return fail(reply.error);
    return reply.result;
}

int sim_ioctl(const sim_node &node, unsigned long request, devproto_arg kind, unsigned long value,
              void *arg, size_t size)
{
    if (size > DEVPROTO_ARG_MAX)
        return fail(EINVAL);
    if (!send_request(node, request, kind, value, arg, size, 0))
        return lose_control(node.control);
    return take_reply(node, arg, size);
}

// All requests go out before the first answer is read.
void sim_ioctl_batch(const sim_node &node, device_request *reqs, size_t n)
{
    std::vector<bool> sent(n, false);
    bool lost = false;
    for (size_t i = 0; i < n; i++) {
        device_request &r = reqs[i];
        if (r.size > DEVPROTO_ARG_MAX || lost)
            continue;
        devproto_arg kind = r.arg ? DEVPROTO_ARG_BYTES : DEVPROTO_ARG_VALUE;
        sent[i] = send_request(node, r.request, kind, r.arg ? 0 : r.value, r.arg, r.arg ? r.size : 0, 0);
        if (!sent[i]) {
            lose_control(node.control);
            lost = true;
        }
    }
    for (size_t i = 0; i < n; i++) {
        device_request &r = reqs[i];
        errno = r.size > DEVPROTO_ARG_MAX ? EINVAL : EIO;
        r.result = sent[i] ? take_reply(node, nullptr, 0) : -1;
        r.error = r.result < 0 ? errno : 0;
    }
}

int sim_ioctl_noreply(const sim_node &node, unsigned long request, devproto_arg kind, unsigned long value,
                      const void *arg, size_t size)
{
    if (size > DEVPROTO_ARG_MAX)
        return fail(EINVAL);
    if (!send_request(node, request, kind, value, arg, size, DEVPROTO_IOCTL_NO_REPLY))
        return lose_control(node.control);
    return 0;
}

bool readable(int flags)
{
    return (flags & O_ACCMODE) != O_WRONLY;
}

bool writable(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY;
}

} // namespace

int device_open(const char *path, int flags)
{
    std::string full = phone_path(path);
    if (is_socket(full))
        return sim_open(path, full, flags);
    return open(full.c_str(), flags);
}

int device_ioctl(int fd, unsigned long request, void *arg, size_t size)
{
    if (const sim_node *node = find_sim(fd))
        return sim_ioctl(*node, request, DEVPROTO_ARG_BYTES, 0, arg, size);
    return ioctl(fd, request, arg);
}

int device_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    if (const sim_node *node = find_sim(fd))
        return sim_ioctl(*node, request, DEVPROTO_ARG_VALUE, value, nullptr, 0);
    return ioctl(fd, request, value);
}

int device_ioctl_noreply(int fd, unsigned long request, const void *arg, size_t size)
{
    if (const sim_node *node = find_sim(fd))
        return sim_ioctl_noreply(*node, request, DEVPROTO_ARG_BYTES, 0, arg, size);
    return ioctl(fd, request, arg);
}

int device_ioctl_value_noreply(int fd, unsigned long request, unsigned long value)
{
    if (const sim_node *node = find_sim(fd))
        return sim_ioctl_noreply(*node, request, DEVPROTO_ARG_VALUE, value, nullptr, 0);
    return ioctl(fd, request, value);
}

void device_ioctl_batch(int fd, device_request *reqs, size_t n)
{
    if (const sim_node *node = find_sim(fd)) {
        sim_ioctl_batch(*node, reqs, n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        device_request &r = reqs[i];
        r.result = r.arg ? ioctl(fd, r.request, r.arg) : ioctl(fd, r.request, r.value);
        r.error = r.result < 0 ? errno : 0;
    }
}

ssize_t device_read(int fd, void *buf, size_t size)
{
    if (const sim_node *node = find_sim(fd)) {
        if (!readable(node->flags))
            return fail(EBADF);
        return recv(fd, buf, size, 0);
    }
    return read(fd, buf, size);
}

ssize_t device_write(int fd, const void *buf, size_t size)
{
    if (const sim_node *node = find_sim(fd)) {
        if (!writable(node->flags))
            return fail(EBADF);
        // devsim takes frames up to this size; a larger one would reach it cut.
        if (size > DEVPROTO_FRAME_MAX)
            return fail(EINVAL);
        return send(fd, buf, size, MSG_NOSIGNAL);
    }
    return write(fd, buf, size);
}

int device_close(int fd)
{
    if (sim_node *node = find_sim(fd)) {
        close(node->control);
        *node = sim_node{};
    }
    return close(fd);
}
