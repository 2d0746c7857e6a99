// The module "system": reboot, factory reset keeping the two counters,
// and running a listed program.
#include "cspm.h"

#include "allow_list.h"
#include "cspm_actions.h"
#include "registry.h"
#include "root.h"
#include "syscfg.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The unit for the trial read and for each write of zeroes.
constexpr size_t flash_block = 4096;
// Holds the text that system_getvar returns, so it must outlive the call; the next request for
// "time" overwrites it.
char time_text[16];

const char *system_getvar(csp_page *, const char *name)
{
    if (strcmp(name, "time") != 0)
        return nullptr;
    // Seconds since 1970 in hexadecimal, padded to at least eight digits: 255 would be "000000ff".
    snprintf(time_text, sizeof time_text, "%08lx", static_cast<unsigned long>(time(nullptr)));
    return time_text;
}

int system_setvar(csp_page *, const char *, const char *)
{
    return 0;
}

// Writes `line` into a fifo opened without waiting for a reader; false
// when it is not open (no reader) or the write failed.
bool tell_fifo(const char *device_path, const char *line, bool report)
{
    // For a fifo without a reader, O_NONBLOCK makes this open fail at once, where a plain open for
    // writing would block the server.
    int fd = open(phone_path(device_path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t len = static_cast<ssize_t>(strlen(line));
    // A partly written line counts as a failure too.
    bool ok = write(fd, line, static_cast<size_t>(len)) == len;
    if (!ok && report)
        fprintf(stderr, "cannot write to %s: %m\n", device_path);
    close(fd);
    return ok;
}

// The page is flushed first so that the client has its answer before the device goes down. The
// line about the watchdog is sent before the reboot order. Neither result is checked, so the
// method returns 0 in any case.
int m_reboot(csp_page *page, char **)
{
    csp_flush(page);
    tell_fifo("/var/wakerd", "killall watchdog\n", true);
    tell_fifo("/tmp/svcctl", "start reboot\n", true);
    return 0;
}

// The partition's size: a file's length, or where its end lies.
off_t partition_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_size;
    // This moves the file position to the end, which does not matter to clear_partition because
    // pwrite is given its own offset.
    return lseek(fd, 0, SEEK_END);
}

// Zeroes a flash partition up to its size: 0, 1 when it is missing or
// empty and `optional`, -1 on failure.
int clear_partition(const char *device_path, bool optional)
{
    int fd = open(phone_path(device_path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %m\n", device_path);
        return optional ? 1 : -1;
    }
    char block[flash_block];
    // A trial read of one block: an error or no data at all counts as a partition that is not
    // there, and nothing is written.
    if (read(fd, block, sizeof block) <= 0) {
        if (!optional)
            fprintf(stderr, "%s device error: %m\n", device_path);
        close(fd);
        return optional ? 1 : -1;
    }
    off_t size = partition_size(fd);
    memset(block, 0, sizeof block);
    int result = 0;
    for (off_t off = 0; size > 0 && off < size;) {
        // The last piece is cut to what remains: a size of 10000 is written as 4096, 4096 and 1808
        // bytes.
        size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof block), size - off));
        ssize_t w = pwrite(fd, block, n, off);
        // No space left means that the device ended before the reported size, which counts as done
        // and not as a failure.
        if (w < 0 && errno == ENOSPC)
            break;
        if (w <= 0) {
            fprintf(stderr, "cannot zero out %s: %m\n", device_path);
            result = -1;
            break;
        }
        // Advancing by what was really written makes a short write continue where it stopped.
        off += w;
    }
    // Pushes the zeroes out to the device before m_reset goes on to its next step.
    fsync(fd);
    close(fd);
    return result;
}

// The order matters: both counters are copied out of the store, then the first partition is
// cleared, and only then are the counters written back. An unset counter is saved as empty text.
int m_reset(csp_page *, char **)
{
    fprintf(stderr, "start to backup counter\n");
    const char *v = getsyscfg("UPTIME_COUNTER");
    std::string uptime = v ? v : "";
    v = getsyscfg("BOOT_CYCLE_COUNTER");
    std::string boots = v ? v : "";
    // A failure here ends the reset before the counters are rewritten and before the other two
    // partitions are touched.
    if (clear_partition("/dev/fla5", false) < 0)
        return -1;
    std::string counters = "UPTIME_COUNTER=\"" + uptime + "\"\nBOOT_CYCLE_COUNTER=\"" + boots + "\"\n";
    // A failed save is only logged, and the reset carries on.
    if (write_registry("syscfg", counters.data(), static_cast<int>(counters.size())) < 0)
        fprintf(stderr, "%s:%d:Save counter error.\n", __func__, __LINE__);
    clear_partition("/dev/fla6", true);
    clear_partition("/dev/fla7", true);
    return 0;
}

// Runs a program and waits for it to end. The page's name for it is looked up with
// allowed_program, and the path from there is what gets started, while the child still sees the
// page's own word as its argv[0].
int m_exec(csp_page *page, char **args)
{
    int argc = cspm_argc(args);
    if (argc < 1)
        return -1;
    // Arguments may carry secrets: only their count is logged.
    fprintf(stderr, "exec: %s (%d arguments)\n", args[0], argc - 1);
    std::string path = allowed_program(args[0]);
    if (path.empty()) {
        fprintf(stderr, "cannot execute %s: not allowed\n", args[0]);
        return -1;
    }
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    // If SIGCHLD were ignored, the kernel would discard the child's status and waitpid would fail.
    // The former action is kept in `old` and put back below on success and failure alike, so no
    // return may be added in between.
    sigaction(SIGCHLD, &dfl, &old);
    std::vector<std::string> argv(args, args + argc);
    csp_flush(page);  // the client sees the page so far while the program runs
    pid_t pid = cspm_spawn(path, argv, false);
    int result = 0;
    if (pid < 0) {
        fprintf(stderr, "cannot execute %s: %m\n", args[0]);
        result = -1;
    } else {
        int status;
        // A signal may interrupt the wait, which is then repeated. The exit status is not
        // examined: 0 from this method means that the program ran, not that it succeeded.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                fprintf(stderr, "error while waiting child process: %m\n");
                result = -1;
                break;
            }
        }
    }
    sigaction(SIGCHLD, &old, nullptr);
    return result;
}

const csp_method system_methods[] = {{"reboot", m_reboot}, {"reset", m_reset}, {"exec", m_exec}, {nullptr, nullptr}};

int system_init()
{
    return 0;
}

} // namespace

const csp_module cspm_system = {"system", system_init, system_getvar, system_setvar, system_methods};
