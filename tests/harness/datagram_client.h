// A unix datagram client for tests: bound to a path of its own inside a
// root, it sends requests to a server path and collects the replies.
//
//   harness::DatagramClient store(root, "/tmp/.syscfg-server");
//   EXPECT_EQ(store.request("?NAME"), ">phone");
#pragma once

#include "harness.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

class DatagramClient {
public:
    DatagramClient(const Root &root, const std::string &server_path);
    ~DatagramClient();
    DatagramClient(const DatagramClient &) = delete;
    DatagramClient &operator=(const DatagramClient &) = delete;

    // Sends one datagram; false when it could not be sent.
    bool send(const std::string &datagram);
    // The next datagram, or none after `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 2000ms);
    // Sends and returns the first reply ("<none>" when none came).
    std::string request(const std::string &datagram, std::chrono::milliseconds timeout = 2000ms);
    // Sends and returns every reply up to and including `last`.
    std::vector<std::string> request_until(const std::string &datagram, const std::string &last,
                                           std::chrono::milliseconds timeout = 2000ms);
    // Closes the socket and removes its path, as a client that has gone.
    void close();

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::string path_;
    std::string server_;
    int fd_ = -1;
};

} // namespace harness
