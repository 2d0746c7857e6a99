// baresip's command link (ctrl_tcp) for tests that use baresip as the
// far end of a call.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

// baresip's command link (ctrl_tcp): JSON commands in netstrings, and
// the events it sends back, kept as text.
class BaresipControl {
public:
    // Tries for up to ten seconds, as baresip may not be listening yet. Each try takes a new
    // socket, since one whose connect failed cannot be relied on for another.
    bool connect_to(uint16_t port)
    {
        return harness::eventually(
            [&] {
                fd_ = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                    // Set only after connecting: the connect may block, but saw() must return once
                    // no data is waiting.
                    fcntl(fd_, F_SETFL, O_NONBLOCK);
                    return true;
                }
                close(fd_);
                fd_ = -1;
                return false;
            },
            std::chrono::milliseconds(10000));
    }
    ~BaresipControl()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // `params` goes into the JSON as it is, so quotes in it must come escaped. The name "hangup"
    // without params makes 44 bytes of JSON, sent as "44:{...},".
    void command(const std::string &name, const std::string &params = "")
    {
        std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        std::string ns = std::to_string(json.size()) + ":" + json + ",";
        ASSERT_EQ(write(fd_, ns.data(), ns.size()), ssize_t(ns.size()));
    }
    // Takes in what has arrived, then searches everything received since connecting, so text split
    // over two reads is found and an old event still matches.
    bool saw(const std::string &text)
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            seen_.append(buf, size_t(n));
        return seen_.find(text) != std::string::npos;
    }
    // Does not read the socket: the text is as fresh as the last saw().
    const std::string &seen() const { return seen_; }

private:
    int fd_ = -1;
    std::string seen_;
};
