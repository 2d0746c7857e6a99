/*
 * Each public function asks phone_root_set() first and then takes one of two paths: the real
 * system call with its own result, or a line of text handed to log_action. The helpers in between
 * turn raw arguments into words, and a value without a name falls back to its number or, for a
 * policy, to "unknown". log_action writes under the root and returns 0, or -1 with errno set, so
 * callers can test for failure the same way on both paths. Nothing is kept between calls.
 */
#include "sysaction.h"

#include "root.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

// Appends one line to the root's platform log in a single write, so that
// the lines of several programs never mix.
__attribute__((format(printf, 1, 2))) int log_action(const char *format, ...)
{
    char line[512];
    int n = snprintf(line, sizeof line, "%s: ", program_invocation_short_name);
    va_list ap;
    va_start(ap, format);
    n += vsnprintf(line + n, sizeof line - n - 1, format, ap);
    va_end(ap);
    // vsnprintf returns the length the text wanted, not what fitted, so n can pass the end of the
    // buffer. After a 6-character prefix at most 504 characters fit, up to index 509; n is cut to
    // 510 and the newline replaces the terminator, giving 511 bytes.
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    std::string path = phone_path("/var/log/platform.log");
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t w = write(fd, line, n);
    // close may overwrite errno, so the write's value is kept first. A short write sets no errno
    // and is reported as EIO.
    int err = errno;
    close(fd);
    if (w != n) {
        errno = w < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

std::string reboot_name(int command)
{
    // LINUX_REBOOT_CMD_HALT is 0xcdef0123, above INT_MAX, so the command is compared as unsigned.
    switch (static_cast<unsigned>(command)) {
    case LINUX_REBOOT_CMD_RESTART: return "restart";
    case LINUX_REBOOT_CMD_HALT: return "halt";
    case LINUX_REBOOT_CMD_POWER_OFF: return "power_off";
    default: {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(command));
        return hex;
    }
    }
}

const char *policy_name(int policy)
{
    switch (policy) {
    case SCHED_OTHER: return "other";
    case SCHED_FIFO: return "fifo";
    case SCHED_RR: return "rr";
    default: return "unknown";
    }
}

std::string address_text(const sockaddr &sa)
{
    if (sa.sa_family != AF_INET)
        return "family=" + std::to_string(sa.sa_family);
    sockaddr_in sin;
    // Copied rather than read through a cast pointer, which keeps to the aliasing rules.
    memcpy(&sin, &sa, sizeof sin);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return text;
}

// The name and value of an interface-setting request, for the log line.
std::string ifreq_text(unsigned long request, const ifreq &ifr)
{
    char buf[64];
    switch (request) {
    case SIOCSIFADDR: return "SIOCSIFADDR " + address_text(ifr.ifr_addr);
    case SIOCSIFNETMASK: return "SIOCSIFNETMASK " + address_text(ifr.ifr_netmask);
    case SIOCSIFBRDADDR: return "SIOCSIFBRDADDR " + address_text(ifr.ifr_broadaddr);
    case SIOCSIFDSTADDR: return "SIOCSIFDSTADDR " + address_text(ifr.ifr_dstaddr);
    case SIOCSIFFLAGS:
        // ifr_flags is a signed short: without the cast 0x8000 would be sign-extended and print as
        // 0xffff8000.
        snprintf(buf, sizeof buf, "SIOCSIFFLAGS 0x%x", static_cast<unsigned short>(ifr.ifr_flags));
        return buf;
    case SIOCSIFMTU: return "SIOCSIFMTU " + std::to_string(ifr.ifr_mtu);
    case SIOCSIFHWADDR: {
        const unsigned char *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
        snprintf(buf, sizeof buf, "SIOCSIFHWADDR %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return buf;
    }
    default:
        snprintf(buf, sizeof buf, "0x%lx", request);
        return buf;
    }
}

} // namespace

int sysaction_reboot(int command)
{
    if (!phone_root_set())
        return reboot(command);
    return log_action("reboot %s", reboot_name(command).c_str());
}

int sysaction_settimeofday(const struct timeval *tv)
{
    if (!phone_root_set())
        return settimeofday(tv, nullptr);
    return log_action("settimeofday %lld %ld", static_cast<long long>(tv->tv_sec), static_cast<long>(tv->tv_usec));
}

int sysaction_kill_init(int sig)
{
    if (!phone_root_set())
        return kill(1, sig);
    return log_action("kill 1 %d", sig);
}

int sysaction_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param)
{
    if (!phone_root_set())
        return sched_setscheduler(pid, policy, param);
    return log_action("sched_setscheduler %d %s %d", static_cast<int>(pid), policy_name(policy), param->sched_priority);
}

int sysaction_ifioctl(int sock, unsigned long request, struct ifreq *ifr)
{
    if (!phone_root_set())
        return ioctl(sock, request, ifr);
    // A name filling all IFNAMSIZ bytes has no terminator, so the length is bounded.
    std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    return log_action("ifioctl %s %s", name.c_str(), ifreq_text(request, *ifr).c_str());
}
