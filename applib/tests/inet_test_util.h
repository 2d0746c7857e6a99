// IPv4 address records and their text for the tests of the network code.
#pragma once

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

inline sockaddr_in ipv4(const char *address, int port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// "a.b.c.d:port", or "-" for none.
inline std::string text_of(const sockaddr *a)
{
    if (!a)
        return "-";
    const auto *in = reinterpret_cast<const sockaddr_in *>(a);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}
