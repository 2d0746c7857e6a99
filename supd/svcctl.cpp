/*
 * Takes commands from a fifo and passes them to the supervisor. The loop calls back when there is
 * input, the bytes are gathered in a pending buffer, and each complete line is split into names
 * that are started or stopped one by one. A timer hands over a last piece that never gets its
 * newline. Everything runs from loop callbacks on one svcctl object, which must stay alive until
 * it is unregistered.
 */
#include "svcctl.h"

#include "root.h"
#include "loop.h"
#include "sock.h"
#include "supd_log.h"
#include "timer.h"
#include "supervisor.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *FIFO_PATH = "/tmp/svcctl";
constexpr mode_t FIFO_MODE = 0620;
constexpr size_t READ_SIZE = 4096;
// How long a piece of a line without its newline waits for the rest before
// it is taken as a line of its own.
constexpr int FRAGMENT_WAIT_MS = 100;
constexpr size_t LINE_LIMIT = 4096;

} // namespace

struct svcctl {
    supd *sup = nullptr;
    int fd = -1;
    int write_fd = -1;
    std::string pending;  // an unfinished last line
    timer *fragment_timer = nullptr;
};

namespace {

// Accepts narrower modes than FIFO_MODE but no extra bit: 0600 passes, while 0622 leaves 0002 and
// is refused.
bool safe_fifo(const struct stat &st)
{
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777 & ~FIFO_MODE) == 0;
}

// Opens the fifo for reading; whatever else sits at the path (another kind
// of file, another owner, a wider mode, a symbolic link) is replaced.
int open_fifo(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !safe_fifo(st))
        unlink(path.c_str());
    if (mkfifo(path.c_str(), FIFO_MODE) < 0 && errno != EEXIST)
        return -1;
    // Without O_NONBLOCK this open would wait until some writer appears.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Checked again on the descriptor, since the path may have changed after lstat. The fchmod
    // restores bits that the umask took from mkfifo: 022 would turn 0620 into 0600.
    if (fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid() || fchmod(fd, FIFO_MODE) < 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string_view skip_blanks(std::string_view s)
{
    size_t i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

void for_each_name(std::string_view names, supd *sup, void (*action)(supd *, std::string_view))
{
    while (!(names = skip_blanks(names)).empty()) {
        size_t end = names.find_first_of(" \t");
        action(sup, names.substr(0, end));
        if (end == std::string_view::npos)
            break;
        names.remove_prefix(end);
    }
}

// After "start a\nsta" the first line is handled, "sta" stays pending and the timer is armed. With
// all set, or once LINE_LIMIT is reached, the rest is handled as a line too, which bounds the
// buffer.
void take_lines(svcctl *ctl, bool all)
{
    size_t start = 0, nl;
    while ((nl = ctl->pending.find('\n', start)) != std::string::npos) {
        svcctl_handle_line(ctl->sup, std::string_view(ctl->pending).substr(start, nl - start));
        start = nl + 1;
    }
    ctl->pending.erase(0, start);
    if (all || ctl->pending.size() >= LINE_LIMIT) {
        std::string last = std::move(ctl->pending);
        // A moved-from string has no specified content, and the test for an empty buffer below
        // needs a known one.
        ctl->pending.clear();
        if (!last.empty())
            svcctl_handle_line(ctl->sup, last);
    }
    if (ctl->pending.empty())
        stop_timer(ctl->fragment_timer);
    else
        start_timer(ctl->fragment_timer, 1);
}

void fragment_expired(void *context)
{
    take_lines(static_cast<svcctl *>(context), true);
}

void svcctl_callback(void *context, int events, int fd)
{
    auto *ctl = static_cast<svcctl *>(context);
    if (events & 1) {
        char buf[READ_SIZE];
        ssize_t n = read(fd, buf, sizeof buf);
        // EAGAIN just means there is nothing to read now, so it is not reported.
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN)
                supd_log_failed();
        } else {
            ctl->pending.append(buf, size_t(n));
            take_lines(ctl, false);
        }
    }
    if (events & 8)
        supd_log_info("%s", strerror(getsockerr(fd)));
}

} // namespace

void svcctl_handle_line(supd *sup, std::string_view line)
{
    line = skip_blanks(line);
    if (line.substr(0, 5) == "start")
        for_each_name(line.substr(5), sup, supd_start_service);
    else if (line.substr(0, 4) == "stop")
        for_each_name(line.substr(4), sup, supd_stop_service);
}

// The read end must be opened first: a nonblocking open for writing fails while the fifo has no
// reader. Registration comes last, when the timer that the callback uses has been created.
svcctl *svcctl_open(supd *sup)
{
    std::string path = phone_path(FIFO_PATH);
    int fd = open_fifo(path);
    if (fd < 0) {
        supd_log_syserr();
        return nullptr;
    }
    auto *ctl = new svcctl;
    ctl->sup = sup;
    ctl->fd = fd;
    // Our own writer keeps the fifo from reporting end-of-file whenever the
    // other writers close it.
    ctl->write_fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ctl->fragment_timer = create_timer(FRAGMENT_WAIT_MS, ctl, fragment_expired);
    register_sock(fd, 1, ctl, svcctl_callback);
    return ctl;
}

void svcctl_close(svcctl *ctl)
{
    // Done before the close, so the loop does not watch a descriptor number that may be reused.
    unregister_sock(ctl->fd, ctl, svcctl_callback);
    close(ctl->fd);
    if (ctl->write_fd >= 0)
        close(ctl->write_fd);
    if (ctl->fragment_timer)
        destroy_timer(ctl->fragment_timer);
    delete ctl;
}
