// Helpers of the web server's tests: a server record whose connection is
// one end of a socket pair, and the text the other end received.
#pragma once

#include "httpd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace webtest {

// A server record without a listening socket; `client` is the peer of its
// connection.
struct Connection {
    httpd_server *server;
    int client = -1;

    Connection()
    {
        server = new httpd_server;
        server->content = new httpd_dir;
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        server->clientSock = sv[0];
        client = sv[1];
        strcpy(server->clientAddr, "127.0.0.1");
    }
    ~Connection()
    {
        if (client >= 0)
            close(client);
        httpdDestroy(server);
    }

    // Sends the request bytes and ends the client's side of the input.
    void send_request(const std::string &raw)
    {
        size_t off = 0;
        while (off < raw.size()) {
            ssize_t n = write(client, raw.data() + off, raw.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
        shutdown(client, SHUT_WR);
    }

    // Sends what the server has gathered, ends its side and returns all it
    // sent.
    std::string answer()
    {
        if (server->clientSock >= 0) {
            httpdFlush(server);
            shutdown(server->clientSock, SHUT_WR);
        }
        std::string out;
        char buf[4096];
        pollfd p{client, POLLIN, 0};
        while (poll(&p, 1, 2000) == 1) {
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// The body of an answer (after the empty line that ends the head).
inline std::string body_of(const std::string &answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The head of an answer with its lines ending in LF alone, for comparing;
// every line on the wire must end in CR LF.
inline std::string head_of(const std::string &answer)
{
    size_t end = answer.find("\r\n\r\n");
    std::string wire = end == std::string::npos ? answer : answer.substr(0, end + 2);
    std::string head;
    for (size_t i = 0; i < wire.size(); i++) {
        if (wire[i] == '\n') {
            EXPECT_TRUE(i > 0 && wire[i - 1] == '\r') << "a head line ends in a bare LF: " << wire;
        }
        if (wire[i] != '\r' || i + 1 >= wire.size() || wire[i + 1] != '\n')
            head += wire[i];
    }
    return end == std::string::npos ? "" : head;
}

// The status line, without its line end.
inline std::string status_of(const std::string &answer)
{
    return head_of(answer).substr(0, head_of(answer).find('\n'));
}

} // namespace webtest
