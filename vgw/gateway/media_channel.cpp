/*
 * Joins a media device to an RTP session for one direction or both, and runs that channel from
 * open to release. Outgoing, the device's readable callback reads a packet and sends it. Incoming,
 * the session's readable callback hands packets straight to a device with its own jitter buffer,
 * else to the channel's jitter buffer, which the device's write callback empties. Channels may
 * share an RTP session, so stopping one passes that callback on. RTP sessions belong to the media
 * session and outlive their channels. Timers drive the RTCP reports and the queued DTMF keys.
 */
#include "media_channel.h"

#include "media_gw.h"
#include "media_session.h"

#include "jitter_buffer.h"
#include "media_device.h"
#include "rfc2833.h"
#include "rtp_session.h"

#include "options.h"
#include "timer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int jitter_min_ms = 30;
constexpr int jitter_max_ms = 250;
constexpr int jitter_slot_bytes = 1000;

media_format to_device_format(const media_fmt &f)
{
    media_format d;
    d.name = f.name ? f.name : "";
    d.payload_type = f.payload_type;
    d.bit_rate = f.bitrate;
    d.clock_rate = f.clock_rate;
    d.frame_bytes = f.frame_bytes;
    d.frame_samples = f.frame_samples;
    d.frames_per_packet = f.frames_per_packet;
    d.frame_ms = f.frame_ms;
    return d;
}

// Replaces `slot` with a copy of `d` in the codec's form.
void store_format(media_fmt *&slot, const media_format &d)
{
    if (slot) {
        media_fmt_free(slot);
        free(slot);
    }
    slot = new_media_fmt(d);
}

void store_address(sockaddr_in *&slot, const sockaddr_in &a)
{
    if (!slot)
        slot = static_cast<sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
    if (slot)
        *slot = a;
}

bool is_event_format(const std::string &name) { return name == "rfc2833" || name == "rfc3389"; }

uint32_t rtp_flags_of(const media_channel *ch)
{
    uint32_t mode = ch->info.mode & 3;
    // 1 sends, 2 receives, 3 does both. The raw flag depends on ch->dev, so a device chosen later
    // does not show in flags taken now.
    uint32_t flags = mode == 1 ? RTP_MODE_SEND : mode == 2 ? RTP_MODE_RECV : mode == 3 ? 3 : 0;
    if (ch->dev && ch->dev->data)
        flags |= RTP_MODE_RAW;
    const char *symmetric = app_getopt("symmetric-rtp");
    if (symmetric && !strcmp(symmetric, "1"))
        flags |= RTP_MODE_SYMMETRIC;
    return flags;
}

void refresh_local_addresses(media_channel *ch, int &result)
{
    sockaddr_in rtp{}, rtcp{};
    result = rtp_session_get_local_addr(ch->rtp, &rtp, &rtcp);
    if (result < 0)
        return;
    store_address(ch->info.local_rtp, rtp);
    store_address(ch->info.local_rtcp, rtcp);
}

// The address word as it lies in memory, read as a host number.
unsigned long address_word(const sockaddr_in *a)
{
    return a && a->sin_family == AF_INET ? a->sin_addr.s_addr : 0;
}
int address_port(const sockaddr_in *a)
{
    return a && a->sin_family == AF_INET ? ntohs(a->sin_port) : 0;
}

void send_info(media_channel *ch, const char *text)
{
    media_gw *gw = ch->session->gw;
    if (!gw || !gw->has_info_addr || gw->info_fd < 0)
        return;
    // Sent without blocking and with the result ignored: a notice may be lost, but media handling
    // does not wait for it.
    sendto(gw->info_fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&gw->info_addr),
           sizeof gw->info_addr);
}

const char *format_name(const media_channel *ch)
{
    return ch->info.fmt && ch->info.fmt->name ? ch->info.fmt->name : "";
}

void send_start_info(media_channel *ch)
{
    uint32_t mode = ch->info.mode;
    char text[256];
    snprintf(text, sizeof text, "start %s %c %08lx:%d %08lx:%d", format_name(ch),
             mode == 2 ? 'r' : mode == 1 ? 'f' : 'b', address_word(ch->info.local_rtp),
             address_port(ch->info.local_rtp), address_word(ch->info.remote_rtp), address_port(ch->info.remote_rtp));
    send_info(ch, text);
}

void send_statistics(media_channel *ch, const rtp_statistics &st)
{
    char text[256];
    snprintf(text, sizeof text, "rtpstat %s %d %d %d %d %d %d %d %d %08lx", format_name(ch),
             int(st.cumulative_expected), int(st.cumulative_received), int(st.interval_expected),
             int(st.interval_received), int(st.mean_d_ms), int(st.max_d_ms), int(st.interval_max_d_ms),
             int(st.octets), address_word(&ch->rtp->transport->remote_rtp));
    send_info(ch, text);
}

void arm_rtcp_timer(media_channel *ch)
{
    if (!ch->rtcp_timer) {
        ch->rtcp_timer = _create_timer(0, ch, media_channel_do_rtcp, "media_channel_do_rtcp");
        if (!ch->rtcp_timer)
            return;
        // The first report falls 500 to 2547 ms after the start, at random, which spreads the
        // reports of channels started together. An existing timer keeps its interval and is only
        // started again, as when a channel both sends and receives.
        set_timer_interval(ch->rtcp_timer, uint32_t(500 + (rand() & 2047)));
    }
    start_timer(ch->rtcp_timer, 1);
}

void rtp_to_dev(void *context, rtp_transport *, int)
{
    auto *ch = static_cast<media_channel *>(context);
    int n = rtp_recv(ch->rtp, ch->packet, sizeof ch->packet);
    if (n > 0)
        ch->dev->ops->write(ch->dev, ch->handle, ch->packet, n);
}

void rtp_to_jitter(void *context, rtp_transport *, int)
{
    auto *ch = static_cast<media_channel *>(context);
    jitter_slot *slot = jitter_buffer_input(ch->jitter);
    int n = rtp_recv(ch->rtp, slot->data, slot->capacity);
    // The slot enters the buffer only through jitter_buffer_insert_current, so a failed or empty
    // read queues nothing. Sequence number and timestamp come from bytes 2-3 and 4-7 of the RTP
    // header, high byte first.
    if (n <= 0)
        return;
    slot->length = uint16_t(n);
    slot->seq = uint16_t(slot->data[2] << 8 | slot->data[3]);
    slot->timestamp = uint32_t(slot->data[4]) << 24 | uint32_t(slot->data[5]) << 16 | uint32_t(slot->data[6]) << 8 |
                      slot->data[7];
    jitter_buffer_insert_current(ch->jitter);
}

// Reads and drops what arrives for a session no started channel receives.
void drain_rtp(void *context, rtp_transport *, int)
{
    // The context is the session and not a channel, as the channel that left may be deleted by the
    // time a packet arrives. The shared scratch buffer is never read.
    static uint8_t scratch[RTP_RECV_BUFFER];
    rtp_recv(static_cast<rtp_session *>(context), scratch, sizeof scratch);
}

bool receives(const media_channel *ch) { return ch->started && (ch->info.mode & 2) && ch->dev; }

void take_rtp_readable(media_channel *ch)
{
    rtp_session_poll(ch->rtp, RTP_POLL_RTP_READ, ch, ch->dev->hw_jitter ? rtp_to_dev : rtp_to_jitter);
}

// The RTP readable callback passes from `leaving` to another started
// receiving channel of the session, else to the drain.
void hand_over_rtp_readable(media_channel *leaving)
{
    rtp_transport *t = leaving->rtp->transport;
    // Entry 0 is the RTP readable callback. Another channel may have taken it since, and then it
    // must not be touched.
    if (t->poll_table[0].context != leaving)
        return;
    for (media_channel *other : leaving->session->channels) {
        if (other != leaving && other->rtp == leaving->rtp && receives(other)) {
            take_rtp_readable(other);
            return;
        }
    }
    rtp_session_poll(leaving->rtp, RTP_POLL_RTP_READ, leaving->rtp, drain_rtp);
}

bool open_on_a_device(media_channel *ch, media_format &f)
{
    media_session *s = ch->session;
    // The first device in list order that accepts the format wins. The raw flag is set here as
    // well because a format may come after the session was opened, when rtp_flags_of is no longer
    // asked.
    for (media_device *dev : s->gw->devices) {
        int handle = dev->ops->open(dev, &f, s->fd, int(ch->info.mode & 3));
        if (handle >= 0) {
            ch->dev = dev;
            ch->handle = handle;
            if (dev->data)
                ch->rtp->flags |= RTP_MODE_RAW;
            return true;
        }
    }
    return false;
}

// The channel's media packet interval: its frames per packet times the
// frame's length (20 ms when the device does not say).
uint32_t packet_interval_ms(const media_channel *ch)
{
    const media_format *f = ch->dev && ch->dev->ops->getfmt ? ch->dev->ops->getfmt(ch->dev, ch->handle) : nullptr;
    // G.729 with 2 frames of 10 ms gives 20; a format with frame length 0, such as T.38, falls
    // back to 20 too. Other results are kept within 10 to 200.
    uint32_t ms = f ? uint32_t(f->frame_ms) * f->frames_per_packet : 0;
    return ms ? std::clamp(ms, 10u, 200u) : 20;
}

// The sounding key's next packet: 1 sent, 0 none left, -1 the send failed.
int send_dtmf_packet(media_channel *ch)
{
    uint8_t packet[12 + RFC2833_PAYLOAD_SIZE];
    rtp_header_init(ch->rtp, packet, sizeof packet);
    // Read before rfc2833_fill_buffer moves the event on. The first packet carries the marker bit,
    // and all packets of a key repeat the timestamp at which it began, by which RFC 2833 receivers
    // know them as one event.
    bool first = ch->dtmf_event->written == 0;
    int payload_length = 0;
    if (rfc2833_fill_buffer(ch->dtmf_event, packet + 12, &payload_length) < 0)
        return 0;
    uint32_t ts = ch->dtmf_timestamp;
    packet[1] = uint8_t(ch->dtmf_pt | (first ? 0x80 : 0));
    packet[4] = uint8_t(ts >> 24);
    packet[5] = uint8_t(ts >> 16);
    packet[6] = uint8_t(ts >> 8);
    packet[7] = uint8_t(ts);
    int r = first ? rtp_send(ch->rtp, packet, 12 + payload_length)
                  : rtp_send_update(ch->rtp, packet, 12 + payload_length);
    return r < 0 ? -1 : 1;
}

void end_dtmf_key(media_channel *ch)
{
    if (ch->dtmf_event)
        rfc2833_destroy(ch->dtmf_event);
    ch->dtmf_event = nullptr;
}

// The next queued key starts now, at the current timestamp, with its first
// packet. False when none is queued, or when it cannot be sent (the queue
// is then dropped).
bool start_dtmf_key(media_channel *ch)
{
    if (ch->dtmf_keys.empty())
        return false;
    // The key leaves the queue before it is tried, so it is not repeated. The timer is not touched
    // here; the callers start or stop it by the result.
    media_dtmf_key next = ch->dtmf_keys.front();
    ch->dtmf_keys.erase(ch->dtmf_keys.begin());
    ch->dtmf_event = rfc2833_create_event(next.key);
    ch->dtmf_pt = next.payload_type;
    ch->dtmf_timestamp = rtp_session_get_current_timestamp(ch->rtp);
    if (ch->dtmf_event && send_dtmf_packet(ch) > 0)
        return true;
    end_dtmf_key(ch);
    ch->dtmf_keys.clear();
    return false;
}

// Every packet interval while keys are under way: the key's next packet,
// or, once its last has gone, the next key.
void dtmf_tick(void *context)
{
    auto *ch = static_cast<media_channel *>(context);
    // When a key has sent its last packet, the next begins in the same tick, with no empty
    // interval between. A failed send empties the queue, so start_dtmf_key returns false and the
    // timer stops.
    int r = ch->dtmf_event ? send_dtmf_packet(ch) : 0;
    if (r > 0)
        return;
    end_dtmf_key(ch);
    if (r < 0)
        ch->dtmf_keys.clear();
    if (!start_dtmf_key(ch))
        stop_timer(ch->dtmf_timer);
}

}  // namespace

media_channel *media_session_find_channel(media_session *s, uint32_t id)
{
    for (media_channel *ch : s->channels) {
        if (ch->id == id)
            return ch;
    }
    return nullptr;
}

rtp_session *media_session_find_rtp(media_session *s, const channel_info *record)
{
    for (rtp_session *rtp : s->rtp_sessions) {
        if (rtp->number == record->rtp_session)
            return rtp;
    }
    return nullptr;
}

rtp_session *media_session_new_rtp(media_session *s, uint32_t number)
{
    rtp_session *rtp = rtp_session_create(number);
    if (!rtp)
        return nullptr;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string cname(16, '\0');
    // Session 12 gives "s0012@", followed by the host name. Even the longest int, as in
    // "s-2147483648@", takes 13 characters and fits the 16 of the buffer.
    cname.resize(size_t(snprintf(cname.data(), cname.size(), "s%.04d@", int(number))));
    cname += host;
    rtp_session_set_sdes(rtp, RTP_SDES_CNAME, cname.c_str());
    media_session_apply_crypt(s, rtp);
    s->rtp_sessions.push_back(rtp);
    return rtp;
}

int media_session_apply_crypt(media_session *s, rtp_session *rtp)
{
    if (s->crypt_mode != 2)
        return rtp_set_crypt(rtp, nullptr);
    rtp_crypt *c = create_fast_crypt();
    if (!c)
        return -1;
    return rtp_set_crypt(rtp, c);
}

int media_session_set_crypt_mode(media_session *s, int mode)
{
    // All ciphers are made before any is set: if one cannot be made, the earlier ones are
    // released, and sessions and mode stay as they were. Once given to a session, a cipher is no
    // longer released here.
    std::vector<rtp_crypt *> ciphers;
    if (mode == 2) {
        for (size_t i = 0; i < s->rtp_sessions.size(); i++) {
            rtp_crypt *c = create_fast_crypt();
            if (!c) {
                for (rtp_crypt *made : ciphers)
                    made->ops->release(made);
                return -1;
            }
            ciphers.push_back(c);
        }
    }
    for (size_t i = 0; i < s->rtp_sessions.size(); i++)
        rtp_set_crypt(s->rtp_sessions[i], mode == 2 ? ciphers[i] : nullptr);
    s->crypt_mode = mode;
    return 0;
}

media_channel *media_channel_open(media_session *s, const channel_info *record)
{
    // Session number 0 asks for a new RTP session; another number joins the session that bears it,
    // or creates it.
    rtp_session *rtp = record->rtp_session ? media_session_find_rtp(s, record) : nullptr;
    if (!rtp)
        rtp = media_session_new_rtp(s, record->rtp_session);
    if (!rtp)
        return nullptr;
    auto *ch = new media_channel;
    ch->session = s;
    ch->id = record->id;
    ch->rtp = rtp;
    ch->info.id = record->id;
    ch->info.mode = record->mode;
    ch->info.rtp_session = rtp->number;
    // The channel is listed before the steps that can fail below, so media_channel_release can
    // undo each of them alike. An RTP session made above stays in the media session's list even
    // then.
    s->channels.push_back(ch);
    // The order matters: media_channel_set_info picks the device, on which rtp_flags_of depends.
    if (media_channel_set_info(ch, record) < 0 || rtp_session_open(rtp, rtp_flags_of(ch)) < 0) {
        media_channel_release(ch);
        return nullptr;
    }
    ch->rtp_opened = true;
    int r;
    refresh_local_addresses(ch, r);
    if (r < 0) {
        media_channel_release(ch);
        return nullptr;
    }
    return ch;
}

int media_channel_set_info(media_channel *ch, const channel_info *record)
{
    if (rtp_session_set_remote_addr(ch->rtp, record->remote_rtp, record->remote_rtcp) < 0)
        return -1;
    if (record->remote_rtp)
        store_address(ch->info.remote_rtp, *record->remote_rtp);
    if (record->remote_rtcp)
        store_address(ch->info.remote_rtcp, *record->remote_rtcp);
    if (record->fmt) {
        media_format f = to_device_format(*record->fmt);
        if (ch->dev) {
            if (ch->dev->ops->setfmt(ch->dev, ch->handle, &f) < 0)
                return -1;
            // An event format only adds its payload type to the codec's.
            if (!is_event_format(f.name))
                store_format(ch->info.fmt, to_device_format(*record->fmt));
        } else {
            if (!open_on_a_device(ch, f))
                return -1;
            store_format(ch->info.fmt, f);
        }
        // The payload types of the formats given may move the remote
        // address (symmetric RTP).
        rtp_session_accept_payload_type(ch->rtp, f.payload_type);
    }
    // The number belongs to the session, so this renames it for the other channels on it too, and
    // media_session_find_rtp goes by the new number.
    if (record->rtp_session != ch->info.rtp_session) {
        ch->info.rtp_session = record->rtp_session;
        ch->rtp->number = record->rtp_session;
    }
    if (record->id >= 1 && record->id != ch->id) {
        ch->id = record->id;
        ch->info.id = record->id;
    }
    // media_channel_open calls this function before it opens the session, so failing to get the
    // addresses is no error here.
    int ignored;
    refresh_local_addresses(ch, ignored);
    return 0;
}

int media_channel_start(media_channel *ch)
{
    if (!ch->dev)
        return -1;
    bool raw = ch->rtp->flags & RTP_MODE_RAW;
    if (ch->info.mode & 1) {
        ch->dev->ops->poll(ch->dev, ch->handle, MEDIA_EVENT_READ, ch, media_channel_read_dev);
        if (!raw)
            arm_rtcp_timer(ch);
    }
    if (ch->info.mode & 2) {
        if (ch->dev->hw_jitter) {
            take_rtp_readable(ch);
            ch->dev->ops->poll(ch->dev, ch->handle, MEDIA_EVENT_WRITE, ch, nullptr);
        } else {
            // The buffer must exist before rtp_to_jitter can run. It is kept over a stop, so a
            // restart flushes it and does not play old packets.
            if (!ch->jitter)
                ch->jitter = jitter_buffer_create(jitter_min_ms, jitter_max_ms, jitter_slot_bytes);
            if (ch->jitter) {
                take_rtp_readable(ch);
                ch->dev->ops->poll(ch->dev, ch->handle, MEDIA_EVENT_WRITE, ch, media_channel_write_dev);
                jitter_buffer_flush(ch->jitter);
            }
        }
        if (!raw)
            arm_rtcp_timer(ch);
    }
    ch->started = true;
    send_start_info(ch);
    return 0;
}

int media_channel_stop(media_channel *ch)
{
    if (!ch->started)
        return 0;
    if (ch->info.mode & 1)
        ch->dev->ops->poll(ch->dev, ch->handle, MEDIA_EVENT_READ, nullptr, nullptr);
    ch->started = false;
    if (ch->info.mode & 2) {
        ch->dev->ops->poll(ch->dev, ch->handle, MEDIA_EVENT_WRITE, nullptr, nullptr);
        hand_over_rtp_readable(ch);
    }
    return 0;
}

void media_channel_release(media_channel *ch)
{
    // Stopping comes first, while device and session are still there. It passes the RTP callback
    // on, and the loop below then clears any entry that still points to this channel, which would
    // otherwise be called after the delete.
    media_channel_stop(ch);
    if (ch->rtp) {
        rtp_transport *t = ch->rtp->transport;
        for (int bit = 0; bit < 4; bit++) {
            if (t->poll_table[bit].context == ch)
                rtp_session_poll(ch->rtp, 1 << bit, nullptr, nullptr);
        }
        if (ch->rtp_opened)
            rtp_session_close(ch->rtp);
    }
    if (ch->dev)
        ch->dev->ops->close(ch->dev, ch->handle);
    channel_info_free(&ch->info);
    jitter_buffer_destroy(ch->jitter);
    if (ch->rtcp_timer)
        destroy_timer(ch->rtcp_timer);
    if (ch->dtmf_timer)
        destroy_timer(ch->dtmf_timer);
    end_dtmf_key(ch);
    auto &list = ch->session->channels;
    list.erase(std::remove(list.begin(), list.end(), ch), list.end());
    delete ch;
}

void media_session_release_media(media_session *s)
{
    // Each release takes its channel off the list, which ends the loop. Sessions go last because
    // releasing a channel still uses its session.
    while (!s->channels.empty())
        media_channel_release(s->channels.back());
    for (rtp_session *rtp : s->rtp_sessions)
        rtp_session_destroy(rtp);
    s->rtp_sessions.clear();
}

int media_session_send_dtmf(media_session *s, uint32_t id, const uint8_t *data, int length)
{
    media_channel *ch = media_session_find_channel(s, id);
    if (!ch || !ch->rtp || length < 1)
        return -1;
    int result = 0;
    // data[0] is the payload type, the rest are keys. An invalid key gives -1 and drops itself and
    // what follows, but the keys before it are still queued.
    for (int k = 1; k < length; k++) {
        if (rfc2833_event_code(data[k]) < 0) {
            result = -1;
            break;
        }
        ch->dtmf_keys.push_back({uint8_t(data[0] & 0x7f), char(data[k])});
    }
    if (ch->dtmf_event || ch->dtmf_keys.empty())
        return result;
    if (!ch->dtmf_timer)
        ch->dtmf_timer = _create_timer(0, ch, dtmf_tick, "media_channel_dtmf");
    // The first packet goes out at once; the timer then brings the second after one packet
    // interval.
    if (!ch->dtmf_timer || !start_dtmf_key(ch)) {
        ch->dtmf_keys.clear();
        return -1;
    }
    set_timer_interval(ch->dtmf_timer, packet_interval_ms(ch));
    start_timer(ch->dtmf_timer, 0);
    return result;
}

int media_channel_read_dev(void *context, media_device *dev, int, uint32_t)
{
    auto *ch = static_cast<media_channel *>(context);
    // The header is filled in first because the device then gets the whole buffer; n counts the
    // header too, as rtp_send expects.
    rtp_header_init(ch->rtp, ch->packet, sizeof ch->packet);
    int n = dev->ops->read(dev, ch->handle, ch->packet, sizeof ch->packet);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    return rtp_send(ch->rtp, ch->packet, n);
}

int media_channel_write_dev(void *context, media_device *dev, int, uint32_t playout_timestamp)
{
    auto *ch = static_cast<media_channel *>(context);
    for (;;) {
        // With nothing due, the write without data still has to be made: the DSP's voice packers
        // take it as one frame's time passing.
        if (!ch->jitter || !jitter_buffer_load(ch->jitter, playout_timestamp)) {
            dev->ops->write(dev, ch->handle, nullptr, 0);
            return 0;
        }
        jitter_slot *slot = ch->jitter->output;
        // A result of 0 makes the loop try the next packet for the same playout time. It ends when
        // a packet is taken, a call fails, or none is left.
        int r = slot->late ? dev->ops->skip(dev, ch->handle, slot->data, slot->length)
                           : dev->ops->write(dev, ch->handle, slot->data, slot->length);
        if (r < 0)
            return -1;
        if (r > 0)
            return r;
    }
}

void media_channel_do_rtcp(void *context)
{
    auto *ch = static_cast<media_channel *>(context);
    media_gw *gw = ch->session->gw;
    // Statistics are asked for only when there is somewhere to send them. Below, the function
    // starts its own timer again, with the regular interval in place of the random first one.
    if (gw && gw->has_info_addr) {
        rtp_statistics stats{};
        rtcp_send(ch->rtp, &stats);
        send_statistics(ch, stats);
    } else {
        rtcp_send(ch->rtp, nullptr);
    }
    set_timer_interval(ch->rtcp_timer, uint32_t(rtp_report_interval) * 1000);
    start_timer(ch->rtcp_timer, 1);
}
