// Computed "@" names: live facts of the system.
#include "syscfg_store.h"
#include "root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int default_route(const char *, char *out, size_t size)
{
    if (size < 16)
        return -1;
    std::string path = phone_path("/proc/net/route");
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    char line[128];
    bool first = true;
    int result = -1;
    while (result < 0 && std::fgets(line, sizeof line, f)) {
        // The heading is looked for on the first line only; a first line that is already a route
        // is parsed like the rest.
        bool header = first && std::strncmp(line, "Iface", 5) == 0;
        first = false;
        if (header)
            continue;
        char iface[128];
        unsigned dest, gw, mask;
        int flags, refcnt, use, metric;
        // A line must yield all eight columns, up to the mask, or it is passed over. The address
        // columns are hexadecimal, the counters decimal.
        if (std::sscanf(line, "%127s %x %x %d %d %d %d %x", iface, &dest, &gw, &flags, &refcnt, &use,
                        &metric, &mask) != 8)
            continue;
        // Destination 0 marks a default route. The loop ends at the first one, so later default
        // routes are not considered; with none, the result stays -1.
        if (dest != 0)
            continue;
        // The table prints the address as a number whose lowest byte is the first octet on a
        // little-endian machine: 0101A8C0 gives C0, A8, 01, 01, which is 192.168.1.1.
        std::snprintf(out, size, "%u.%u.%u.%u", gw & 255, (gw >> 8) & 255, (gw >> 16) & 255, gw >> 24);
        result = 0;
    }
    std::fclose(f);
    return result;
}

// The text after the first '=' of the first line of `path`, without
// trailing blanks; "00" when the file cannot be read.
std::string version_part(const char *path)
{
    FILE *f = std::fopen(phone_path(path).c_str(), "r");
    if (!f)
        return "00";
    // At most 28 characters of the line are looked at, counting the part before the '='.
    char line[29] = "";
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got)
        return "00";
    const char *eq = std::strchr(line, '=');
    // A readable line without '=' gives an empty part, not "00".
    std::string part = eq ? eq + 1 : "";
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
        part.pop_back();
    return part;
}

int version(const char *, char *out, size_t size)
{
    // With a first part of "2.1" and no readable second file the result is "2.1.00".
    std::snprintf(out, size, "%s.%s", version_part("/usr/etc/VERSION").c_str(),
                  version_part("/usr/etc/PATCH").c_str());
    return 0;
}

int local_time(const char *, char *out, size_t size)
{
    // strftime returns 0 when the 19 characters and the NUL do not fit, so a buffer under 20 bytes
    // gives -1 instead of a shortened time.
    time_t now = std::time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm) || std::strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return -1;
    return 0;
}

int name_server(const char *name, char *out, size_t size)
{
    // The number after "dns" counts from 1, and plain "dns" means the first server. Something that
    // reads as 0 matches no entry and ends in -1.
    int wanted = name[3] ? std::atoi(name + 3) : 1;
    FILE *f = std::fopen(phone_path("/etc/resolv.conf").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    int seen = 0;
    int result = -1;
    while (result < 0 && std::fgets(line, sizeof line, f)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        // The order of the two tests matters: `seen` advances only on nameserver lines, so "dns2"
        // takes the second of those whatever other lines lie between.
        if (std::strncmp(p, "nameserver", 10) != 0 || ++seen != wanted)
            continue;
        p += 10;
        while (*p == ' ' || *p == '\t')
            ++p;
        size_t len = std::strcspn(p, " \t\r\n");
        std::snprintf(out, size, "%.*s", static_cast<int>(len), p);
        result = 0;
    }
    std::fclose(f);
    return result;
}

int interface_address(const char *name, char *out, size_t size, const char *suffix, unsigned long request)
{
    // What precedes the suffix is the interface name: "eth0_ip" has 7 characters, less 3 for
    // "_ip", leaving the 4 of "eth0". The name must end in `suffix`, which the table's patterns
    // see to.
    size_t len = std::strlen(name) - std::strlen(suffix);
    if (len == 0 || len > 15 || size == 0)
        return -1;
    // The structure is zeroed and at most 15 bytes are copied, so the 16-byte name field stays
    // NUL-terminated.
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, len);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, request, &ifr);
    close(fd);
    if (rc != 0)
        return -1;
    // The address, netmask and broadcast requests all answer in the same union, so reading
    // ifr_addr serves each of them.
    const sockaddr *sa = &ifr.ifr_addr;
    const void *addr;
    if (sa->sa_family == AF_INET)
        addr = &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr;
    else if (sa->sa_family == AF_INET6)
        addr = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    else
        return -1;
    return inet_ntop(sa->sa_family, addr, out, static_cast<socklen_t>(size)) ? 0 : -1;
}

int if_ip(const char *name, char *out, size_t size)
{
    return interface_address(name, out, size, "_ip", SIOCGIFADDR);
}

int if_netmask(const char *name, char *out, size_t size)
{
    return interface_address(name, out, size, "_netmask", SIOCGIFNETMASK);
}

int if_broadcast(const char *name, char *out, size_t size)
{
    return interface_address(name, out, size, "_broadcast", SIOCGIFBRDADDR);
}

struct sysvar_row {
    const char *pattern;
    int (*get)(const char *name, char *out, size_t size);
};

// The first matching row wins, so order counts: a name beginning with "dns" goes to name_server
// even if it ends in "_ip". The handlers receive the full name and take their number or interface
// from it.
const sysvar_row sysvar_list[] = {
    {"default_route", default_route},
    {"version", version},
    {"time", local_time},
    {"dns*", name_server},
    {"*_ip", if_ip},
    {"*_netmask", if_netmask},
    {"*_broadcast", if_broadcast},
};

} // namespace

int get_sysvar(syscfg *, const char *name, char *out, size_t size)
{
    for (const sysvar_row &row : sysvar_list)
        if (match_pattern(row.pattern, name))
            return row.get(name, out, size);
    return -1;
}
