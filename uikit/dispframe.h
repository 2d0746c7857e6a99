// Frames of the display protocol, shared by dispd and its clients.
//
// A frame is one code byte, the payload length as four zero-padded ASCII
// decimal digits and the payload, with no terminator. A writer builds the
// whole frame in one buffer; a reader collects exactly the announced bytes,
// however the stream cuts them, before it hands a frame on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr size_t DISPFRAME_HEADER = 5;
// A client refuses to send payloads of this size or more; dispd refuses to
// send payloads of DISPFRAME_SERVER_LIMIT or more.
constexpr size_t DISPFRAME_CLIENT_LIMIT = 8190;
constexpr size_t DISPFRAME_SERVER_LIMIT = 4090;
// The largest payload a client takes; longer ones are read and dropped.
constexpr size_t DISPFRAME_CLIENT_ACCEPT = 255;
// The largest length the four digits can announce.
constexpr size_t DISPFRAME_MAX_PAYLOAD = 9999;

// Builds the frame into `out`. -1 (and `out` left empty) when the payload
// is `limit` bytes or longer.
int dispframe_pack(char code, std::string_view payload, size_t limit, std::string &out);

struct dispframe {
    char code = 0;
    std::string payload;
};

// Reassembles frames from a byte stream. Payloads longer than
// `max_payload` are consumed whole and dropped (counted in `dropped`).
class dispframe_reader {
public:
    explicit dispframe_reader(size_t max_payload = DISPFRAME_MAX_PAYLOAD) : max_payload_(max_payload) {}

    // Appends received bytes.
    void feed(const char *data, size_t length);
    // Takes the next complete frame out. 1 with a frame, 0 when more bytes
    // are needed, -1 when the stream is broken (a length field that is
    // not four decimal digits); a broken stream stays broken.
    int next(dispframe &frame);
    // True while bytes of an unfinished frame are held.
    bool partial() const { return !buffer_.empty() || skip_ > 0; }
    size_t dropped() const { return dropped_; }

    // Reads once from `fd` (at most 4096 bytes) and feeds what came: the
    // read's result (0 at end of stream, -1 with errno on failure).
    long read_from(int fd);

private:
    size_t max_payload_;
    std::string buffer_;
    size_t skip_ = 0;  // bytes of a dropped payload still to come
    size_t dropped_ = 0;
    bool broken_ = false;
};

// Writes the whole buffer to a stream socket without raising SIGPIPE,
// retrying after short writes and interruptions. The bytes written, or -1.
long dispframe_send(int fd, std::string_view bytes);
