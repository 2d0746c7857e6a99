// nginx from Debian as the page server of a test, with its own
// configuration and logs under the test's root:
//
//   ASSERT_TRUE(harness::enter_network_namespace());
//   harness::Nginx web(root, harness::source_path("uikit/browser/tests/pages"));
//   ASSERT_TRUE(web.ready());
//   ... requests to 127.0.0.1:80 ...
//   EXPECT_EQ(web.requests().back().line, "GET /a.xml HTTP/1.0");
//
// It listens on 127.0.0.1 ports 80 and 8080 and on 127.0.0.2 port 80 (a
// second host), serving `docroot` through an inner server on
// 127.0.0.1:8081 so that POST requests are answered with the file too and
// their bodies reach the access log. `locations` is added to the outer
// server (redirects and the like).
#pragma once

#include "harness.h"

#include <string>
#include <vector>

namespace harness {

struct HttpRequest {
    std::string server;  // address:port that took it
    std::string line;    // request line
    std::string body;    // "-" when none
    std::string host;    // Host header
    std::string type;    // Content-Type, "-" when none
    int status = 0;
};

class Nginx {
public:
    // `servers` adds whole server blocks (a TLS server, for instance).
    Nginx(const Root &root, const std::string &docroot, const std::string &locations = "",
          const std::string &servers = "");
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool ready() const { return ready_; }
    // The requests of the access log so far, oldest first.
    std::vector<HttpRequest> requests() const;
    // Waits until the log holds at least `count` requests.
    bool wait_requests(size_t count, std::chrono::milliseconds timeout = 5000ms) const;
    // The request lines alone.
    std::vector<std::string> lines() const;
    Process &process() { return process_; }

private:
    std::string dir_;
    Process process_;
    bool ready_ = false;
};

// True when a TCP connection to `address`:`port` succeeds.
bool tcp_port_open(const std::string &address, int port);

} // namespace harness
