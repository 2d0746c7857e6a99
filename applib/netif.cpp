/*
 * Answers questions about the host's IPv4 interfaces from three kernel sources: the SIOCGIFCONF
 * list, ioctls by interface name and the route table. get_ifi_info builds a heap list that
 * free_ifi_info releases; ifi_select narrows it to the interface whose name findsaddr took from
 * the best matching route, and getsockifaddr falls back on that for a socket bound to no
 * particular address. Addresses stay in network byte order throughout, so masking and comparing
 * work on the raw 32-bit values.
 */
#include "netif.h"

#include "root.h"
#include "sockaddr.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// With 40-byte records the first buffer holds 80 interfaces and each retry adds room for 8 more.
constexpr size_t ifconf_start = 3200;
constexpr size_t ifconf_step = 320;

const sockaddr_in *as_in(const sockaddr *a)
{
    return reinterpret_cast<const sockaddr_in *>(a);
}

sockaddr *copy_in(const sockaddr *source)
{
    // Every address in an ifi_info is a separate heap block of this size, which is why
    // free_ifi_info can free each one on its own. NULL when memory runs out.
    auto *copy = static_cast<sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
    if (copy)
        memcpy(copy, source, sizeof(sockaddr_in));
    return reinterpret_cast<sockaddr *>(copy);
}

// The interface configuration list, asked again with a larger buffer until
// two answers have the same length.
bool read_ifconf(int fd, std::vector<char> &buf, size_t &used)
{
    size_t size = ifconf_start;
    // No answer has a negative length, so -1 marks that none has come yet.
    int last = -1;
    for (;;) {
        buf.assign(size, 0);
        ifconf ifc{};
        ifc.ifc_len = static_cast<int>(size);
        ifc.ifc_buf = buf.data();
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            // EINVAL before the first answer is taken as a buffer that is too small and leads to a
            // larger one; after an answer, or with another errno, the error is final.
            if (errno != EINVAL || last >= 0)
                return false;
        } else {
            // A success may still be a truncated list, so one answer proves nothing. With 100
            // records of 40 bytes the lengths run 3200, 3520, 3840, 4000, 4000, and the repeated
            // 4000 shows that the list fitted.
            if (ifc.ifc_len == last) {
                used = static_cast<size_t>(ifc.ifc_len);
                return true;
            }
            last = ifc.ifc_len;
        }
        size += ifconf_step;
    }
}

// The request record of an interface-by-name ioctl.
ifreq request_for(const char *name)
{
    // The zeroed record and the limit of 15 copied bytes keep the name NUL-terminated; a longer
    // name is cut.
    ifreq r{};
    memcpy(r.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    return r;
}

// The address members of ifreq share one union, so reading ifr_addr fetches the reply of the
// broadcast, peer and netmask requests alike. NULL when the interface refuses the request.
sockaddr *ask_address(int fd, unsigned long request, const char *name)
{
    ifreq r = request_for(name);
    if (ioctl(fd, request, &r) < 0)
        return nullptr;
    r.ifr_addr.sa_family = AF_INET;  // the netmask comes back without one
    return copy_in(&r.ifr_addr);
}

// Needs ifi_name, ifi_flags and ifi_addr already set in the entry. Broadcast and peer addresses
// are asked only where the interface's own flags say it has one; a query that fails leaves its
// field NULL.
void fill_entry(int fd, int flags, ifi_info *e, const sockaddr_in &own)
{
    if ((flags & IFI_BROADCAST) && (e->ifi_flags & IFF_BROADCAST))
        e->ifi_brdaddr = ask_address(fd, SIOCGIFBRDADDR, e->ifi_name);
    if ((flags & IFI_DSTADDR) && (e->ifi_flags & IFF_POINTOPOINT))
        e->ifi_dstaddr = ask_address(fd, SIOCGIFDSTADDR, e->ifi_name);
    if (flags & IFI_NETMASK)
        e->ifi_netmask = ask_address(fd, SIOCGIFNETMASK, e->ifi_name);
    reinterpret_cast<sockaddr_in *>(e->ifi_addr)->sin_port = own.sin_port;
}

struct Route {
    char iface[32];
    uint32_t destination, gateway, mask;
    int flags, refs, use, metric;
};

// The width 31 leaves room for the terminator in iface. A line that lacks one of the eight fields
// is refused, and findsaddr skips it.
bool parse_route(const char *line, Route &r)
{
    return sscanf(line, "%31s %x %x %d %d %d %d %x", r.iface, &r.destination, &r.gateway, &r.flags, &r.refs,
                  &r.use, &r.metric, &r.mask) == 8;
}

int prefix_length(uint32_t mask)
{
    return std::popcount(mask);
}

} // namespace

ifi_info *get_ifi_info(int fd, int flags)
{
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    // The socket's own family, address and port decide which interfaces are listed and which port
    // their addresses carry.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) < 0)
        return nullptr;
    std::vector<char> buf;
    size_t used = 0;
    if (!read_ifconf(fd, buf, used))
        return nullptr;

    // `tail` points at the link to fill next, so entries keep the kernel's order and the first one
    // needs no special case.
    ifi_info *head = nullptr, **tail = &head;
    // The kernel fills whole ifreq records (40 bytes on 64-bit hosts).
    for (size_t off = 0; off + sizeof(ifreq) <= used; off += sizeof(ifreq)) {
        ifreq entry;
        memcpy(&entry, buf.data() + off, sizeof entry);
        const sockaddr_in *addr = as_in(&entry.ifr_addr);
        if (addr->sin_family != own.sin_family || addr->sin_family != AF_INET)
            continue;
        if (own.sin_addr.s_addr != INADDR_ANY && own.sin_addr.s_addr != addr->sin_addr.s_addr)
            continue;
        if (!(flags & IFI_ALIAS) && strchr(entry.ifr_name, ':'))
            continue;
        // The list records carry no flags, so they take a second request. An interface that has
        // gone away since then fails here and is skipped.
        ifreq fr = request_for(entry.ifr_name);
        if (ioctl(fd, SIOCGIFFLAGS, &fr) < 0 || !(fr.ifr_flags & IFF_UP))
            continue;
        if (!(flags & IFI_LOOPBACK) && (fr.ifr_flags & IFF_LOOPBACK))
            continue;
        auto *e = static_cast<ifi_info *>(calloc(1, sizeof(ifi_info)));
        // When memory runs out the entries linked so far are returned, so the list can be
        // incomplete.
        if (!e)
            return head;
        memcpy(e->ifi_name, entry.ifr_name, IFNAMSIZ);
        e->ifi_name[IFNAMSIZ - 1] = '\0';
        e->ifi_flags = fr.ifr_flags;
        e->ifi_addr = copy_in(&entry.ifr_addr);
        // The entry is not linked yet, so it has to be freed here.
        if (!e->ifi_addr) {
            free(e);
            return head;
        }
        fill_entry(fd, flags, e, own);
        *tail = e;
        tail = &e->ifi_next;
    }
    return head;
}

// Takes NULL and partly filled entries, since free ignores NULL. The link is read before its entry
// is released.
void free_ifi_info(ifi_info *list)
{
    while (list) {
        ifi_info *next = list->ifi_next;
        free(list->ifi_addr);
        free(list->ifi_netmask);
        free(list->ifi_brdaddr);
        free(list->ifi_dstaddr);
        free(list);
        list = next;
    }
}

const char *findsaddr(uint32_t destination)
{
    // Static so that the name outlives the call; copy it before calling again or from another
    // thread.
    static char name[32];
    FILE *f = fopen(phone_path("/proc/net/route").c_str(), "r");
    if (!f)
        return nullptr;
    char line[256];
    bool found = false;
    Route best{};
    bool first_line = true;
    while (fgets(line, sizeof line, f)) {
        bool header = first_line && strncmp(line, "Iface", 5) == 0;
        first_line = false;
        Route r;
        if (header || !parse_route(line, r))
            continue;
        if ((destination & r.mask) != r.destination)
            continue;
        // The most specific route wins; between equal ones the lower metric.
        if (found && (prefix_length(r.mask) < prefix_length(best.mask) ||
                      (prefix_length(r.mask) == prefix_length(best.mask) && r.metric >= best.metric)))
            continue;
        best = r;
        found = true;
    }
    fclose(f);
    if (!found)
        return nullptr;
    memcpy(name, best.iface, sizeof name);
    return name;
}

ifi_info *ifi_select(int fd, const sockaddr *destination)
{
    if (!destination || destination->sa_family != AF_INET)
        return nullptr;
    const char *name = findsaddr(as_in(destination)->sin_addr.s_addr);
    if (!name)
        return nullptr;
    // Loopback is included so that a route through it can be found. The list is still limited by
    // the address `fd` is bound to.
    ifi_info *all = get_ifi_info(fd, IFI_LOOPBACK | IFI_NETMASK);
    ifi_info *chosen = nullptr;
    for (ifi_info *e = all; e; e = e->ifi_next) {
        if (strcmp(e->ifi_name, name) != 0)
            continue;
        chosen = static_cast<ifi_info *>(calloc(1, sizeof(ifi_info)));
        if (!chosen)
            break;
        // The address is copied because the whole list is freed below. The fields left zero make
        // this a list of one that free_ifi_info can release.
        memcpy(chosen->ifi_name, e->ifi_name, sizeof chosen->ifi_name);
        chosen->ifi_addr = copy_in(e->ifi_addr);
        if (!chosen->ifi_addr) {
            free(chosen);
            chosen = nullptr;
        }
        break;
    }
    free_ifi_info(all);
    return chosen;
}

int getifaddr(const char *name, sockaddr *address, socklen_t *length)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq r = request_for(name);
    int rc = ioctl(fd, SIOCGIFADDR, &r);
    // close may change errno, so the ioctl's value is kept first.
    int saved = errno;
    close(fd);
    // An interface without an address counts as success and leaves `address` and `*length`
    // untouched.
    if (rc < 0)
        return saved == EADDRNOTAVAIL ? 0 : -1;
    if (*length < sizeof(sockaddr_in))
        return -1;
    memcpy(address, &r.ifr_addr, sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    return 0;
}

// The first source that applies gives the address: the one the socket is bound to, the interface
// named in USE_INTERFACE, or the interface that routes to the destination passed in `address`.
int getsockifaddr(int fd, sockaddr *address, socklen_t *length)
{
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len) < 0 || own.sin_family != AF_INET)
        return -1;
    if (own.sin_addr.s_addr != INADDR_ANY) {
        if (sockncpy(address, *length, reinterpret_cast<sockaddr *>(&own), own_len) < 0)
            return -1;
        *length = sizeof own;
        return 0;
    }
    if (const char *use = getenv("USE_INTERFACE")) {
        getifaddr(use, address, length);
        if (ntohs(own.sin_port) > 0)
            setsockport(address, ntohs(own.sin_port));
        return 0;
    }
    if (*length < sizeof(sockaddr_in))
        return -1;
    if (!is_valid_addr(address, *length)) {
        memset(address, 0, sizeof(sockaddr_in));
        address->sa_family = own.sin_family;
    }
    ifi_info *chosen = ifi_select(fd, address);
    if (!chosen)
        return -1;
    sockcpy(address, chosen->ifi_addr);
    *length = sizeof(sockaddr_in);
    free_ifi_info(chosen);
    return 0;
}

ssize_t broadcast(int fd, const void *buffer, size_t length, int flags, int port)
{
    int on = 1;
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ifi_info *all = get_ifi_info(fd, IFI_BROADCAST);
    ssize_t result = -1;
    for (ifi_info *e = all; e; e = e->ifi_next) {
        if (!e->ifi_brdaddr)
            continue;
        setsockport(e->ifi_brdaddr, port);
        // The first failed send ends the loop, so interfaces later in the list get nothing.
        result = sendto(fd, buffer, length, flags, e->ifi_brdaddr, sizeof(sockaddr_in));
        if (result < 0)
            break;
    }
    free_ifi_info(all);
    return result;
}

int ifaddr_match(const sockaddr *first, const sockaddr *second)
{
    if (first->sa_family != AF_INET || second->sa_family != AF_INET)
        return 0;
    uint32_t a = as_in(first)->sin_addr.s_addr;
    return a == INADDR_ANY || a == as_in(second)->sin_addr.s_addr ? 1 : 0;
}

int is_lan_addr(uint32_t address)
{
    // In network order the first byte in memory is the first octet on any host.
    const auto *b = reinterpret_cast<const unsigned char *>(&address);
    return b[0] == 127 || b[0] == 10 || (b[0] == 192 && b[1] == 168) ? 1 : 0;
}

int ifi_dest_match(const ifi_info *entry, const sockaddr *destination)
{
    const sockaddr *own = entry->ifi_addr;
    if (own->sa_family != destination->sa_family)
        return -1;
    if (own->sa_family != AF_INET)
        return 0;
    uint32_t a = as_in(own)->sin_addr.s_addr;
    uint32_t d = as_in(destination)->sin_addr.s_addr;
    // The subnet test needs a list built with IFI_NETMASK; without a netmask only the leading
    // bytes count.
    if (entry->ifi_netmask) {
        uint32_t m = as_in(entry->ifi_netmask)->sin_addr.s_addr;
        if ((a & m) == (d & m))
            return 5;
    }
    const auto *ab = reinterpret_cast<const unsigned char *>(&a);
    const auto *db = reinterpret_cast<const unsigned char *>(&d);
    int score = 0;
    while (score < 3 && ab[score] == db[score])
        ++score;
    if (!is_lan_addr(a) && !is_lan_addr(d))
        score += 2;
    return score;
}

void print_ifi_info(const ifi_info *e)
{
    printf("%s: < ", e->ifi_name);
    if (e->ifi_flags & IFF_UP)
        printf("UP ");
    if (e->ifi_flags & IFF_BROADCAST)
        printf("BCAST ");
    if (e->ifi_flags & IFF_MULTICAST)
        printf("MCAST ");
    if (e->ifi_flags & IFF_LOOPBACK)
        printf("LOOP ");
    if (e->ifi_flags & IFF_POINTOPOINT)
        printf("P2P ");
    printf(">\n");
    if (e->ifi_addr)
        printf("\tIP addr: %s\n", sock_ntop_host(e->ifi_addr, sizeof(sockaddr_in)));
    if (e->ifi_brdaddr)
        printf("\tBroadcast addr: %s\n", sock_ntop_host(e->ifi_brdaddr, sizeof(sockaddr_in)));
    if (e->ifi_dstaddr)
        printf("\tDestination addr: %s\n", sock_ntop_host(e->ifi_dstaddr, sizeof(sockaddr_in)));
    if (e->ifi_netmask)
        printf("\tSubnet mask: %s\n", sock_ntop_host(e->ifi_netmask, sizeof(sockaddr_in)));
}
