// A UDP peer on loopback for the RTP tests: binds an address of 127/8 and
// sends and receives datagrams with a short wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace vgwtest {

sockaddr_in loopback(int port, const char *host = "127.0.0.1");

struct udp_peer {
    int fd = -1;
    sockaddr_in addr{};
    explicit udp_peer(const char *host = "127.0.0.1", int port = 0);
    ~udp_peer();
    udp_peer(const udp_peer &) = delete;
    udp_peer &operator=(const udp_peer &) = delete;
    int port() const { return ntohs(addr.sin_port); }
    bool send_to(const std::vector<uint8_t> &data, int port, const char *host = "127.0.0.1") const;
    // One datagram within `wait_ms`; empty when none came.
    std::vector<uint8_t> receive(int wait_ms = 2000, sockaddr_in *from = nullptr) const;
};

// The port a socket is bound to.
int bound_port(int fd);

}  // namespace vgwtest
