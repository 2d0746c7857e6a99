/*
 * Packs, reassembles and sends length-prefixed frames. On the receiving side read_from passes raw
 * bytes to feed, which collects them, and next is then called until it stops returning 1, since
 * one read may bring several frames. An oversized payload is discarded as it arrives and never has
 * to be held whole.
 */
#include "dispframe.h"

#include <cerrno>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

int dispframe_pack(char code, std::string_view payload, size_t limit, std::string &out)
{
    out.clear();
    // The caller's limit is exclusive, so with 8190 the longest payload is 8189 bytes. The second
    // test keeps the length within four digits, which the fixed header needs.
    if (payload.size() >= limit || payload.size() > DISPFRAME_MAX_PAYLOAD)
        return -1;
    char header[DISPFRAME_HEADER + 1];
    std::snprintf(header, sizeof header, "%c%04zu", code, payload.size());
    out.reserve(DISPFRAME_HEADER + payload.size());
    out.append(header, DISPFRAME_HEADER);
    out.append(payload);
    return 0;
}

void dispframe_reader::feed(const char *data, size_t length)
{
    if (broken_)
        return;
    // The rest of a dropped payload comes before any new header. With 10 bytes to skip and 25
    // received, 15 reach the buffer.
    if (skip_ > 0) {
        size_t n = length < skip_ ? length : skip_;
        skip_ -= n;
        data += n;
        length -= n;
    }
    buffer_.append(data, length);
}

int dispframe_reader::next(dispframe &frame)
{
    for (;;) {
        if (broken_)
            return -1;
        if (skip_ > 0 || buffer_.size() < DISPFRAME_HEADER)
            return 0;
        size_t length = 0;
        for (size_t i = 1; i < DISPFRAME_HEADER; i++) {
            char c = buffer_[i];
            if (c < '0' || c > '9') {
                broken_ = true;
                buffer_.clear();
                return -1;
            }
            length = length * 10 + size_t(c - '0');
        }
        // With a maximum of 255, a header announcing 300 and 100 payload bytes held, 105 bytes are
        // erased and 200 are left for feed to skip. The loop then looks for a following frame.
        if (length > max_payload_) {
            size_t held = buffer_.size() - DISPFRAME_HEADER;
            size_t taken = held < length ? held : length;
            skip_ = length - taken;
            buffer_.erase(0, DISPFRAME_HEADER + taken);
            dropped_++;
            continue;
        }
        if (buffer_.size() < DISPFRAME_HEADER + length)
            return 0;
        frame.code = buffer_[0];
        frame.payload.assign(buffer_, DISPFRAME_HEADER, length);
        buffer_.erase(0, DISPFRAME_HEADER + length);
        return 1;
    }
}

long dispframe_reader::read_from(int fd)
{
    char chunk[4096];
    ssize_t n;
    do
        n = read(fd, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        feed(chunk, size_t(n));
    return n;
}

long dispframe_send(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A failure may come after part of the bytes went out, so the peer can be left with an
        // incomplete frame.
        if (n <= 0)
            return -1;
        done += size_t(n);
    }
    return long(done);
}
