/*
 * Talks to a unix datagram server from a socket bound to a path of its own, since a server can
 * answer only a sender that has an address. The constructor binds, send and receive do single
 * transfers, and the request methods combine them. Replies are taken in arrival order, so one left
 * over from an earlier request is returned to the next.
 */
#include "datagram_client.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

namespace {

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Together with the pid it gives clients of one process, and of parallel ones, different paths.
std::atomic<unsigned> client_serial;

} // namespace

DatagramClient::DatagramClient(const Root &root, const std::string &server_path)
    : path_(root.at("/tmp/client." + std::to_string(getpid()) + "." + std::to_string(client_serial++))),
      server_(root.at(server_path))
{
    sockaddr_un own = unix_address(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // bind fails on an existing path, such as one left by a killed run with the same pid.
    unlink(path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0)
        throw std::runtime_error("client socket " + path_ + ": " + strerror(errno));
}

DatagramClient::~DatagramClient()
{
    close();
}

void DatagramClient::close()
{
    // Makes a second call harmless: the destructor calls this again after an explicit close.
    if (fd_ < 0)
        return;
    ::close(fd_);
    unlink(path_.c_str());
    fd_ = -1;
}

bool DatagramClient::send(const std::string &datagram)
{
    sockaddr_un to = unix_address(server_);
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

std::optional<std::string> DatagramClient::receive(std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // An empty datagram is a reply too and gives an empty string, not none.
    if (n < 0)
        return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::string DatagramClient::request(const std::string &datagram, std::chrono::milliseconds timeout)
{
    if (!send(datagram))
        return "<unsent>";
    return receive(timeout).value_or("<none>");
}

std::vector<std::string> DatagramClient::request_until(const std::string &datagram, const std::string &last,
                                                       std::chrono::milliseconds timeout)
{
    std::vector<std::string> replies;
    if (!send(datagram))
        return replies;
    // The timeout runs anew for each reply; if `last` never comes, what did arrive is returned.
    while (auto reply = receive(timeout)) {
        replies.push_back(*reply);
        if (*reply == last)
            break;
    }
    return replies;
}

} // namespace harness
