/*
 * Gives the tests UDP sockets on IPv4 loopback. The constructor binds, with port 0 to one the
 * system picks, and reads the real address back into addr, so that others can be pointed at it.
 * Sending and receiving share that one descriptor until the destructor closes it.
 */
#include "rtp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vgwtest {

sockaddr_in loopback(int port, const char *host)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

udp_peer::udp_peer(const char *host, int port)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr = loopback(port, host);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
}

udp_peer::~udp_peer() { close(fd); }

bool udp_peer::send_to(const std::vector<uint8_t> &data, int port, const char *host) const
{
    sockaddr_in to = loopback(port, host);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           ssize_t(data.size());
}

std::vector<uint8_t> udp_peer::receive(int wait_ms, sockaddr_in *from) const
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return {};
    // Larger than any UDP datagram, so none is cut. A failed read ends with size 0, the same as an
    // empty datagram.
    std::vector<uint8_t> data(65536);
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t n = recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sender), &len);
    if (from)
        *from = sender;
    data.resize(n > 0 ? size_t(n) : 0);
    return data;
}

int bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
        return -1;
    return ntohs(a.sin_port);
}

}  // namespace vgwtest
