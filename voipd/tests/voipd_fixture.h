// Shared pieces of voipd's runtime tests: a fresh root with a store, the
// runtime built in the test process, UDP peers on loopback, and SIP
// messages read from tests/data/sip (written with LF line ends, sent with
// CRLF; ${NAME} placeholders filled in per test).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/app.h"
#include "clock.h"
#include "runtime/cmdline.h"
#include "harness.h"
#include "root.h"
#include "runtime/sipext.h"
#include "sip_data.h"
#include "store_stub.h"
#include "runtime/vlog.h"

namespace vt {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct datagram {
    std::string data;
    steady::time_point at;
    sockaddr_in from;
};

// A UDP peer on loopback that records what it receives.
class Peer {
public:
    explicit Peer(const char *addr = "127.0.0.1", uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            ADD_FAILURE() << "bind " << addr << ":" << port << ": " << strerror(errno);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~Peer() { close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void collect()
    {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) >= 0) {
            got.push_back({std::string(buf, size_t(n)), steady::now(), from});
            len = sizeof from;
        }
    }
    void send_to(uint16_t port, const std::string &data, const char *addr = "127.0.0.1")
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    }
    // Received datagrams whose text starts with `prefix`.
    std::vector<datagram> starting(const std::string &prefix) const
    {
        std::vector<datagram> out;
        for (const datagram &d : got)
            if (d.data.compare(0, prefix.size(), prefix) == 0)
                out.push_back(d);
        return out;
    }

    std::vector<datagram> got;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline long ms_between(steady::time_point a, steady::time_point b)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// The runtime of voipd built in this test process on a fresh root, with a
// store serving `store_vars` and its SIP socket on an ephemeral port.
class Runtime : public testing::Test {
protected:
    void start(std::vector<harness::StoreVar> store_vars = {}, const std::string &resolv_conf = "",
               const std::string &hosts = "")
    {
        in_root.emplace(root);
        root.write_file("/etc/resolv.conf", resolv_conf);
        root.write_file("/etc/hosts", hosts);
        store.emplace(root, std::move(store_vars));
        cmdline_reset_settings();
        set_osip_default_value();
        ASSERT_EQ(app_init_runtime(&ast_app, phone_path("/etc/resolv.conf").c_str(),
                                   phone_path("/etc/hosts").c_str()),
                  0);
        int fd = transport_open(&ast_app, "127.0.0.1", 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
        sip_fd = fd;
        started = true;
    }
    void TearDown() override
    {
        if (started)
            app_destroy(&ast_app);
        app_set_phone_ops(nullptr);
        in_root.reset();
    }
    // Runs loop turns, letting the peers collect, until `done` holds or
    // `timeout` passes; true when it held.
    template <typename Pred>
    bool run_until(Pred done, std::chrono::milliseconds timeout, std::vector<Peer *> peers = {})
    {
        auto end = steady::now() + timeout;
        for (;;) {
            for (Peer *p : peers)
                p->collect();
            if (done())
                return true;
            if (steady::now() >= end)
                return false;
            app_run_once(&ast_app, 2);
        }
    }
    void run_for(std::chrono::milliseconds span, std::vector<Peer *> peers = {})
    {
        run_until([] { return false; }, span, std::move(peers));
    }
    std::map<std::string, std::string> vars(const Peer &peer, int n = 1) const
    {
        return {{"SINK_PORT", std::to_string(peer.port())}, {"VOIPD_PORT", std::to_string(port)},
                {"N", std::to_string(n)}};
    }

    harness::Root root;
    std::optional<harness::InRoot> in_root;
    std::optional<harness::StoreStub> store;
    uint16_t port = 0;
    int sip_fd = -1;
    bool started = false;
};

// A parsed message; the test owns it.
inline osip_message_t *parse(const std::string &text)
{
    osip_message_t *sip = nullptr;
    EXPECT_EQ(vsip_message_parse(&sip, text.data(), text.size()), 0) << text;
    return sip;
}

} // namespace vt
