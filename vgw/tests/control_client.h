// A raw client of vgw's control sockets for the tests: framed messages out,
// framed replies in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

struct media_fmt;

namespace vgwtest {

using bytes = std::vector<uint8_t>;

class control_client {
public:
    // Connects to a unix path (a device path inside the root given) or to
    // 127.0.0.1:port when `port` is not 0.
    explicit control_client(const std::string &unix_path, int port = 0);
    ~control_client();
    control_client(const control_client &) = delete;
    control_client &operator=(const control_client &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send_raw(const bytes &data);
    // [16-bit length][payload]
    void send_message(const bytes &payload);
    // The next reply's payload; empty when none came within `timeout`.
    bytes receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Sends `message` and returns the reply's payload.
    bytes ask(const bytes &message);
    // True when no reply comes within `quiet`.
    bool silent(std::chrono::milliseconds quiet);
    void close();

private:
    int fd_ = -1;
};

// An error reply's text, or "" for another reply.
std::string error_text(const bytes &reply);
bytes request(uint8_t opcode, const bytes &body = {});
bytes u32(uint32_t v);

// An open request for channel `id` on RTP session `id` with `mode` (1 send,
// 2 receive, 3 both) and `fmt`, towards `remote` with RTCP on the next port.
bytes open_request(uint32_t id, int mode, const media_fmt *fmt, const sockaddr_in &remote);
// The local RTP address that an open reply carries; family 0 without one.
sockaddr_in local_rtp_of(const bytes &reply);

} // namespace vgwtest
