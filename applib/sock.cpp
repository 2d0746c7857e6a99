/*
 * Wraps the socket calls in helpers that open a socket when none is passed, set it up and return
 * the descriptor. TCP and UDP helpers get theirs from inet_socket, which checks the address first,
 * unix helpers from unix_socket, which maps the path into the root. Each notes in `made` whether
 * the socket is its own, and fail closes it only then. The ctlmsg pair packs a name, data and
 * descriptors into one message and takes them apart again.
 */
#include "sock.h"

#include "root.h"
#include "sockaddr.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr socklen_t inet_size = sizeof(struct sockaddr_in);
constexpr int linger_seconds = 5;
constexpr int bind_attempts = 100;

// Shared by all callers and overwritten by each get_hostname call, so a name that must last has to
// be copied.
char host_name[256];

// Closes `fd` when the helper made it, keeping errno of the failure.
int fail(int fd, bool made)
{
    if (made && fd >= 0) {
        // close may set errno itself and hide the reason for the failure.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return -1;
}

socklen_t inet_length(socklen_t len)
{
    // The address check accepts 0 as the default length, but bind and connect need the real size.
    return len == 0 ? inet_size : len;
}

int set_flag(int fd, int option)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
}

int set_linger(int fd)
{
    // Makes close wait up to 5 seconds for unsent data to go out.
    struct linger lg = {1, linger_seconds};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

bool is_valid(const struct sockaddr *addr, socklen_t len)
{
    if (is_valid_addr(addr, len))
        return true;
    errno = EINVAL;
    return false;
}

// The address record of a unix socket path inside the root.
bool unix_address(const char *path, struct sockaddr_un *addr, socklen_t *len)
{
    std::string full = phone_path(path);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // `>=` leaves at least one byte of the zeroed sun_path as terminator: of Linux's 108 bytes,
    // 107 can hold the path.
    if (full.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The length leaves out the terminator. unix_connect uses it, while unix_listen binds with the
    // whole record; on Linux both name the same file, as a pathname ends at its first zero byte or
    // at the given length.
    std::memcpy(addr->sun_path, full.data(), full.size());
    *len = socklen_t(offsetof(struct sockaddr_un, sun_path) + full.size());
    return true;
}

// The socket a TCP or UDP helper works on: `fd`, or a new one when `fd` is
// 0 or below; -1 for an address that is not IPv4.
int inet_socket(int fd, const struct sockaddr *addr, socklen_t len, int type, int protocol)
{
    // Checked before socket(), so a refused address leaves no descriptor to close.
    if (!is_valid(addr, len))
        return -1;
    return fd <= 0 ? socket(AF_INET, type, protocol) : fd;
}

// The socket a unix helper works on (`fd`, or a new one when it is below
// 0), with the address of `path`.
int unix_socket(int fd, const char *path, struct sockaddr_un *addr, socklen_t *len)
{
    if (!unix_address(path, addr, len))
        return -1;
    return fd < 0 ? socket(AF_UNIX, SOCK_STREAM, 0) : fd;
}

int bind_random_port(int fd, struct sockaddr *addr, socklen_t len)
{
    for (int attempt = 0; attempt < bind_attempts; attempt++) {
        // A draw below 5000 is moved up: 1234 becomes 6234, while 5000 stays. The result is never
        // 0, and 5000 to 9999 come up twice as often as higher ports.
        int port = int(random() & 0xffff);
        if (port < 5000)
            port += 5000;
        setsockport(addr, port);
        if (bind(fd, addr, len) == 0)
            return 0;
        // Only a port in use is worth another draw; other errors would just repeat. When the tries
        // run out, errno is still EADDRINUSE.
        if (errno != EADDRINUSE)
            return -1;
    }
    return -1;
}

int bind_multicast(int fd, const struct sockaddr *group)
{
    // The group's port is kept but its address is replaced by the wildcard. The group address goes
    // only into the membership request, where INADDR_ANY leaves the choice of interface to the
    // kernel.
    struct sockaddr_in any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = reinterpret_cast<const struct sockaddr_in *>(group)->sin_port;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&any), inet_size) < 0)
        return -1;
    struct ip_mreq membership;
    membership.imr_multiaddr = reinterpret_cast<const struct sockaddr_in *>(group)->sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
}

} // namespace

int tcp_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    // Recorded before `fd` is overwritten, since only the argument's original value tells who owns
    // the socket.
    bool made = fd <= 0;
    if ((fd = inet_socket(fd, addr, len, SOCK_STREAM, 0)) < 0)
        return -1;
    if (set_linger(fd) < 0 || connect(fd, addr, inet_length(len)) < 0)
        return fail(fd, made);
    return fd;
}

int tcp_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    bool made = fd <= 0;
    if ((fd = inet_socket(fd, addr, len, SOCK_STREAM, 0)) < 0)
        return -1;
    if (set_flag(fd, SO_REUSEADDR) < 0 || bind(fd, addr, inet_length(len)) < 0)
        return fail(fd, made);
    return fd;
}

int tcp_listen(int fd, const struct sockaddr *addr, socklen_t len)
{
    bool made = fd <= 0;
    // tcp_bind closes a socket it made when it fails, so there is nothing to clean up here. After
    // it succeeds, this function's own `made` covers the later steps.
    if ((fd = tcp_bind(fd, addr, len)) < 0)
        return -1;
    if (set_linger(fd) < 0 || listen(fd, 8) < 0)
        return fail(fd, made);
    return fd;
}

int udp_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    bool made = fd <= 0;
    if ((fd = inet_socket(fd, addr, len, SOCK_DGRAM, IPPROTO_UDP)) < 0)
        return -1;
    if (connect(fd, addr, inet_size) < 0)
        return fail(fd, made);
    return fd;
}

int udp_bind(int fd, struct sockaddr *addr, socklen_t len)
{
    bool made = fd <= 0;
    if ((fd = inet_socket(fd, addr, len, SOCK_DGRAM, 0)) < 0)
        return -1;
    if (set_flag(fd, SO_REUSEADDR) < 0)
        return fail(fd, made);
    int bound;
    // Multicast is tested first, so a group with port 0 does not reach the random search; the
    // kernel picks its port in bind. The comparison with 1 also keeps the -1 for an invalid
    // address out of this branch.
    if (is_multicast_addr(addr, len) == 1)
        bound = bind_multicast(fd, addr);
    else if (getsockport(addr) != 0)
        bound = bind(fd, addr, inet_length(len));
    else
        bound = bind_random_port(fd, addr, inet_length(len));
    if (bound < 0)
        return fail(fd, made);
    return fd;
}

int unix_listen(int fd, const char *path)
{
    struct sockaddr_un addr;
    socklen_t path_len;
    bool made = fd < 0;
    if ((fd = unix_socket(fd, path, &addr, &path_len)) < 0)
        return -1;
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(addr.sun_path);
    // 0777 without 0177 leaves 0600 for the socket file. The mask belongs to the whole process, so
    // it is put back before the result of bind is looked at.
    mode_t old_mask = umask(0177);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    if (bound < 0 || listen(fd, 1) < 0)
        return fail(fd, made);
    return fd;
}

int unix_connect(int fd, const char *path)
{
    struct sockaddr_un addr;
    socklen_t len;
    bool made = fd < 0;
    if ((fd = unix_socket(fd, path, &addr, &len)) < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) < 0)
        return fail(fd, made);
    return fd;
}

int send_ctlmsg(int fd, struct ctlmsg *msg)
{
    char name[sizeof msg->name];
    // Takes at most 31 characters, so a name that fills its 32-byte field without a terminator is
    // still sent with one.
    size_t name_len = strnlen(msg->name, sizeof name - 1);
    std::memcpy(name, msg->name, name_len);
    name[name_len] = '\0';

    struct iovec parts[2];
    parts[0].iov_base = name;
    parts[0].iov_len = name_len + 1;
    parts[1].iov_base = msg->data;
    // Null data or a length of 0 or below gives an empty part, and only the name is sent.
    parts[1].iov_len = msg->data && msg->length > 0 ? size_t(msg->length) : 0;

    struct msghdr header;
    std::memset(&header, 0, sizeof header);
    header.msg_iov = parts;
    header.msg_iovlen = 2;

    std::string control;
    if (msg->count > 0) {
        size_t fds_size = sizeof(int) * size_t(msg->count);
        // CMSG_SPACE includes the padding after the data, CMSG_LEN does not: for one descriptor on
        // 64-bit Linux, 24 bytes of buffer against a cmsg_len of 20. The string frees the buffer
        // on return.
        control.assign(CMSG_SPACE(fds_size), '\0');
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        struct cmsghdr *c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds_size);
        std::memcpy(CMSG_DATA(c), msg->fds, fds_size);
    }
    return int(sendmsg(fd, &header, 0));
}

int recv_ctlmsg(int fd, struct ctlmsg *msg)
{
    char buffer[4096];
    struct iovec part = {buffer, sizeof buffer};
    struct msghdr header;
    std::memset(&header, 0, sizeof header);
    header.msg_iov = &part;
    header.msg_iovlen = 1;

    // The count is only read. Callers learn how many descriptors arrived from the slots that are
    // not -1.
    int room = msg->count > 0 ? msg->count : 0;
    std::string control;
    if (room > 0) {
        control.assign(CMSG_SPACE(sizeof(int) * size_t(room)), '\0');
        header.msg_control = control.data();
        header.msg_controllen = control.size();
    }
    ssize_t got = recvmsg(fd, &header, 0);
    if (got < 0)
        return -1;

    // The name ends at the first zero byte, or with the message when there is none. name_len keeps
    // the full length even if the copy is cut to 31 characters, because the start of the data
    // depends on it.
    size_t name_len = strnlen(buffer, size_t(got));
    size_t kept = std::min(name_len, sizeof msg->name - 1);
    std::memcpy(msg->name, buffer, kept);
    msg->name[kept] = '\0';

    size_t data_at = name_len + 1;
    // For "kbd", a zero byte and "xy", got is 6 and data_at is 4, which leaves 2 bytes. Without a
    // terminator data_at exceeds got, and the unsigned subtraction would wrap.
    size_t data_len = size_t(got) > data_at ? size_t(got) - data_at : 0;
    size_t capacity = msg->data && msg->length > 0 ? size_t(msg->length) : 0;
    data_len = std::min(data_len, capacity);
    if (data_len)
        std::memcpy(msg->data, buffer + data_at, data_len);
    msg->length = int(data_len);

    for (int i = 0; i < room; i++)
        msg->fds[i] = -1;
    int stored = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header: with two descriptors on 64-bit Linux, 24 less 16 is 8
        // bytes, or 2 ints.
        int n = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < n; i++) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            // Received descriptors are already open in this process, so surplus ones must be
            // closed or they leak. The padding in CMSG_SPACE can let one more through than was
            // asked for.
            if (stored < room)
                msg->fds[stored++] = received;
            else
                close(received);
        }
    }
    // Counts name, terminator and data as received, even when less data was stored.
    return int(got);
}

int getsockerr(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so the error can be fetched only once.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        return -1;
    return error;
}

int timed_connect(int fd, const struct sockaddr *addr, socklen_t len, int timeout_ms)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int result = -1;
    if (connect(fd, addr, len) == 0) {
        result = 1;
    } else if (errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int n;
        do
            n = poll(&p, 1, timeout_ms);
        while (n < 0 && errno == EINTR);
        // A time-out does not cancel the attempt; the kernel may still complete it on this
        // descriptor.
        if (n == 0)
            result = 0;
        else if (n > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
            // Being writable does not prove success, as a failed attempt can wake the poll too;
            // the pending error decides.
            int error = getsockerr(fd);
            result = error == 0 ? 1 : -1;
            if (error > 0)
                errno = error;
        } else if (n > 0) {
            int error = getsockerr(fd);
            // ECONNREFUSED stands in when no pending error can be read, so that a result of -1
            // comes with a meaningful errno.
            errno = error > 0 ? error : ECONNREFUSED;
        }
    }
    // Restoring the flags may change errno, which still holds the reason for a failed connect.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result;
}

int wait_socket(int fd, int events, int timeout)
{
    struct pollfd p = {fd, short(events), 0};
    int n = poll(&p, 1, timeout);
    // May contain POLLERR, POLLHUP or POLLNVAL without being asked for, so callers should test for
    // the bit they want rather than for a positive result.
    return n > 0 ? p.revents : n;
}

char *get_hostname()
{
    if (gethostname(host_name, sizeof host_name - 1) < 0)
        return nullptr;
    // gethostname need not terminate a name it had to cut.
    host_name[sizeof host_name - 1] = '\0';
    return host_name;
}

int gethostaddr(const char *name, struct sockaddr *addr, socklen_t len)
{
    if (len != 0 && len < inet_size) {
        errno = EINVAL;
        return -1;
    }
    if (!name && !(name = get_hostname()))
        return -1;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Restricting the lookup to AF_INET is what makes the cast of ai_addr below valid.
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return -1;
    auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
    in->sin_family = AF_INET;
    in->sin_addr = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}
