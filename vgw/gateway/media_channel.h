// Media channels: one RTP session joined to one channel of a media device,
// for sending, receiving or both; with the periodic RTCP report and the
// info datagrams ("start ..." and "rtpstat ...") to the gateway's info
// address.
#pragma once

#include "vgwproto.h"

#include <cstdint>
#include <vector>

struct media_session;
struct media_device;
struct rtp_session;
struct jitter_buffer;
struct timer;
struct rfc2833_event;

enum { MEDIA_CHANNEL_PACKET = 4096 };

struct media_dtmf_key {
    uint8_t payload_type;
    char key;
};

struct media_channel {
    media_session *session = nullptr;
    uint32_t id = 0;
    channel_info info{};  // owned: id, RTP session number, mode, addresses, format
    media_device *dev = nullptr;
    int handle = -1;
    bool started = false;
    rtp_session *rtp = nullptr;  // shared with channels of the same number
    bool rtp_opened = false;     // this channel's open of it succeeded
    jitter_buffer *jitter = nullptr;
    timer *rtcp_timer = nullptr;
    bool dev_connected = false;  // holds a connection made by the device's ctrl
    // RFC 2833 keys under way: one packet per media packet interval.
    std::vector<media_dtmf_key> dtmf_keys;  // still to send, in order
    rfc2833_event *dtmf_event = nullptr;    // the key being sent
    uint8_t dtmf_pt = 0;
    uint32_t dtmf_timestamp = 0;  // the key's start, in every packet of it
    timer *dtmf_timer = nullptr;
    uint8_t packet[MEDIA_CHANNEL_PACKET];
};

// The new channel, or null (the request fails with "operation failed").
media_channel *media_channel_open(media_session *session, const channel_info *record);
int media_channel_set_info(media_channel *channel, const channel_info *record);
// 0, or -1 without a device.
int media_channel_start(media_channel *channel);
int media_channel_stop(media_channel *channel);
void media_channel_release(media_channel *channel);

media_channel *media_session_find_channel(media_session *session, uint32_t id);
rtp_session *media_session_find_rtp(media_session *session, const channel_info *record);
rtp_session *media_session_new_rtp(media_session *session, uint32_t number);
// Attaches the session's cipher to `rtp` (mode 2) or detaches it (mode 0):
// 0, or -1 when a cipher cannot be made (the RTP session stays as it was).
int media_session_apply_crypt(media_session *session, rtp_session *rtp);
// Sets crypt mode `mode` on every RTP session of the session, or on none
// when one of them cannot take it: 0 or -1.
int media_session_set_crypt_mode(media_session *session, int mode);
// RFC 2833 keys on channel `id`: the first data byte is the payload type,
// each further byte a key. The keys are queued behind any still being
// sent; each key's packets then leave one per media packet interval, its
// first at once. 0, or -1 (keys before a character without an event code
// are still sent).
int media_session_send_dtmf(media_session *session, uint32_t id, const uint8_t *data, int length);
// Releases the session's channels and destroys its RTP sessions.
void media_session_release_media(media_session *session);

// Data paths.
int media_channel_read_dev(void *channel, media_device *dev, int events, uint32_t timestamp);
int media_channel_write_dev(void *channel, media_device *dev, int events, uint32_t playout_timestamp);
void media_channel_do_rtcp(void *channel);
