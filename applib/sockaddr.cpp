/*
 * Reads, compares, copies and converts socket address records, mainly IPv4 ones. The IPv4
 * accessors test sa_family before they cast the generic record, and signal another family through
 * their return value. Ports are passed in host byte order and stored in network order. sock_aton
 * parses text into a record, and sock_ntop_host does the reverse into a static buffer that its
 * next call overwrites.
 */
#include "sockaddr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace {

constexpr socklen_t inet_size = sizeof(struct sockaddr_in);
static_assert(inet_size == 16);

const struct sockaddr_in *as_inet(const struct sockaddr *addr)
{
    return reinterpret_cast<const struct sockaddr_in *>(addr);
}

// One decimal number for sock_aton; false when it has no digits, overflows
// or lies outside [0, max].
bool parse_number(const char *text, long max, long *value, const char **end)
{
    char *stop = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // would reject a good number. It also accepts leading spaces and a plus sign.
    errno = 0;
    long n = std::strtol(text, &stop, 10);
    if (stop == text || errno == ERANGE || n < 0 || n > max)
        return false;
    *value = n;
    *end = stop;
    return true;
}

} // namespace

socklen_t socklen(const struct sockaddr *addr)
{
    return addr->sa_family == AF_UNIX ? socklen_t(sizeof(struct sockaddr_un)) : inet_size;
}

int is_valid_addr(const struct sockaddr *addr, socklen_t len)
{
    // 0 stands for the default length; 1 to 15 is too short for the record.
    return addr->sa_family == AF_INET && (len >= inet_size || len == 0);
}

int is_multicast_addr(const struct sockaddr *addr, socklen_t len)
{
    if (!is_valid_addr(addr, len))
        return -1;
    return IN_MULTICAST(ntohl(as_inet(addr)->sin_addr.s_addr)) ? 1 : 0;
}

int getsockport(const struct sockaddr *addr)
{
    if (addr->sa_family != AF_INET)
        return -1;
    return ntohs(as_inet(addr)->sin_port);
}

int setsockport(struct sockaddr *addr, int port)
{
    if (addr->sa_family != AF_INET)
        return -1;
    reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = htons(uint16_t(port));
    return port;
}

int sockcmp(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return -1;
    // Compares raw bytes, padding included, so equal addresses match only if both records were
    // zeroed before being filled. Treat the result as equal or different, not as an order.
    return std::memcmp(a, b, socklen(a));
}

int sockcpy(struct sockaddr *dst, const struct sockaddr *src)
{
    if (src->sa_family != AF_INET)
        return -1;
    std::memcpy(dst, src, inet_size);
    return inet_size;
}

int sockncpy(struct sockaddr *dst, socklen_t dst_len, const struct sockaddr *src, socklen_t src_len)
{
    // Makes sure that sockcpy has 16 bytes to read and 16 to write.
    if (!is_valid_addr(src, src_len) || dst_len < inet_size)
        return -1;
    return sockcpy(dst, src);
}

char *sock_ntop_host(const struct sockaddr *addr, socklen_t)
{
    static char text[128];
    if (addr->sa_family != AF_INET)
        return nullptr;
    const struct sockaddr_in *in = as_inet(addr);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    if (in->sin_port)
        std::snprintf(text, sizeof text, "%s:%d", host, ntohs(in->sin_port));
    else
        std::snprintf(text, sizeof text, "%s", host);
    return text;
}

int sock_aton(const char *text, struct sockaddr *addr, const socklen_t *len)
{
    if (!len || *len < inet_size)
        return -1;
    const char *p = text;
    if (std::isspace(static_cast<unsigned char>(*p)))
        p++;

    uint8_t bytes[4];
    for (int i = 0; i < 4; i++) {
        long n;
        // `p` is both the start and the returned end, so each round continues where the last
        // number stopped.
        if (!parse_number(p, 255, &n, &p))
            return -1;
        bytes[i] = uint8_t(n);
        if (i < 3) {
            if (*p != '.')
                return -1;
            p++;
        }
    }
    long port = 0;
    // Without a ':' the port is 0 and the rest of the text is ignored.
    if (*p == ':' && !parse_number(p + 1, 65535, &port, &p))
        return -1;

    // Built locally and copied at the end, so `addr` is untouched when parsing fails.
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes, 4);
    in.sin_port = htons(uint16_t(port));
    std::memcpy(addr, &in, sizeof in);
    return 0;
}
