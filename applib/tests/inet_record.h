// Address records for the socket tests.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// A zeroed IPv4 record of `host` (dotted) and `port`.
inline struct sockaddr_in inet(const char *host, int port)
{
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &in.sin_addr);
    return in;
}

inline struct sockaddr *sa(void *addr)
{
    return static_cast<struct sockaddr *>(addr);
}
