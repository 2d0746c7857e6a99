// Control sessions: one per accepted connection of a gateway. A session
// reads framed requests (a 16-bit length in host byte order, then the
// payload), carries each out and answers it with exactly one reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct media_gw;
struct media_channel;
struct rtp_session;

constexpr int MEDIA_SESSION_REQUEST_MAX = 1024;

struct media_session {
    media_gw *gw = nullptr;
    int fd = -1;
    long value = 0;
    // receive state
    uint8_t length_bytes[2] = {0, 0};
    int length_have = 0;    // bytes of the length read so far
    int expected = 0;       // payload length of the message being read
    int received = 0;       // payload bytes read (or passed over) so far
    bool oversized = false; // longer than the buffer: read and passed over
    uint8_t request[MEDIA_SESSION_REQUEST_MAX];
    bool input_events = false;
    int crypt_mode = 0;  // 0 none, 2 fast crypt
    std::vector<media_channel *> channels;  // in creation order
    std::vector<rtp_session *> rtp_sessions;
};

// The listening socket's callback.
void media_gw_accept(void *gw, int events, int fd);
media_session *create_media_session(media_gw *gw, long value);
// The connection's callback: framing and dispatch.
void media_session_handle_request(void *session, int events, int fd);
void media_session_release(media_session *session);
// 0, or -1 for an unknown name or value.
int media_session_set_attr(media_session *session, const std::string &name, const std::string &value);
