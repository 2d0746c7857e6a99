// A stand-in vgw for tests: serves the vgw control protocol on a unix
// stream path or a TCP address from a thread of the test process, answers
// from a table (per opcode) and records every request.
//
//   harness::VgwStub vgw(root.at("/tmp/vgw0"));     // or "127.0.0.1:6221"
//   ... voipd connects, sends GETINFO ...
//   EXPECT_EQ(vgw.requests(1).size(), 1u);
//   vgw.fault(1, harness::VgwFault::stall, 3000ms, 1);  // next GETINFO late
//   vgw.stop(); ... vgw.start();                     // vgw restarting
//
// The default table answers as vgw does: GETINFO with the gateway "simple
// vgw" and one audio device, channels opened, set, enabled and closed per
// connection ("invalid channel id" for one it does not hold), events, the
// session attribute "crypt" ("L-JBomsj" or empty), and the error replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

struct VgwRequest {
    int connection;       // accepted connections counted from 0
    std::string payload;  // opcode first
    std::chrono::steady_clock::time_point at;
};

enum class VgwFault {
    stall,               // the reply goes out late
    close_before_reply,  // the connection is closed instead of answering
    close_mid_reply,     // the length and half the payload, then closed
};

class VgwStub {
public:
    // A reply payload (opcode first) for a request payload.
    using Reply = std::function<std::string(const std::string &request)>;

    // `address`: a path (with '/') or "a.b.c.d:port" (port 0: any). Listens
    // at once.
    explicit VgwStub(std::string address);
    ~VgwStub();
    VgwStub(const VgwStub &) = delete;
    VgwStub &operator=(const VgwStub &) = delete;

    // Listens (again) and serves; stop closes the listener and every
    // connection, as a vgw that ends (a unix path is removed).
    void start();
    void stop();
    std::chrono::steady_clock::time_point started_at() const;
    uint16_t port() const { return port_; }

    std::vector<VgwRequest> requests() const;
    std::vector<VgwRequest> requests(uint8_t opcode) const;
    int accepted() const;

    // Replaces the answer to requests with `opcode`.
    void on(uint8_t opcode, Reply reply);
    // The next `times` requests with `opcode` (-1: all) meet `fault`.
    void fault(uint8_t opcode, VgwFault fault, std::chrono::milliseconds stall = {}, int times = -1);
    // Closes every connection accepted so far; the listener stays.
    void close_connections();
    // Connections accepted from now on are closed at once (`count` of them).
    void close_on_accept(int count);

    // Wire forms, built from the record layouts.
    static std::string error(const std::string &text);
    static std::string media_fmt(const std::string &name, uint8_t pt, uint32_t bitrate, uint16_t frame_bytes,
                                 uint16_t samples, uint16_t per_packet, uint16_t ms);
    static std::string device(uint8_t type, const std::string &name, const std::vector<std::string> &formats);
    static std::string gateway(const std::string &name, const std::vector<std::string> &devices);

private:
    struct Conn {
        int fd;
        int number;
        std::string in;
        std::map<uint32_t, std::string> channels;  // id: record (33 or 84 bytes)
    };
    struct Pending {
        int fd;
        std::string reply;
        std::chrono::steady_clock::time_point due;
    };
    struct Fault {
        VgwFault kind;
        std::chrono::milliseconds stall;
        int times;
    };

    void serve();
    void handle(Conn &conn, const std::string &request);
    std::string answer(Conn &conn, const std::string &request);
    void drop(int fd);
    void wake();

    std::string address_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    bool stopping_ = false;
    bool close_all_ = false;
    mutable std::mutex mutex_;
    std::vector<VgwRequest> requests_;
    std::map<uint8_t, Reply> replies_;
    std::map<uint8_t, Fault> faults_;
    std::vector<Conn> conns_;
    std::vector<Pending> pending_;
    int accepted_ = 0;
    int close_on_accept_ = 0;
    uint32_t next_rtp_session_ = 1;
    std::chrono::steady_clock::time_point started_at_;
    std::thread thread_;
};

} // namespace harness
