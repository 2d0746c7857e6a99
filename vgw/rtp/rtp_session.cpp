/*
 * Runs one RTP stream and its RTCP reports over a transport, with an optional cipher in between.
 * On the way out rtp_send stamps sequence number and SSRC, encrypts and sends; on the way in
 * rtp_recv decrypts, strips padding and extension, picks the remote source and updates its
 * statistics. The session's rtp_source joins the two directions: received packets and sender
 * reports feed it, and the next report is built from it. Opens are counted, so the transport opens
 * with the first and closes with the last. Timing assumes 8000 timestamp units per second.
 */
#include "rtp_session.h"

#include "clock.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t max_dropout = 3000;
constexpr uint32_t max_misorder = 100;
constexpr uint32_t seq_mod = 1 << 16;
constexpr uint32_t min_sequential = 2;
constexpr uint32_t ntp_offset = 2208988800u;
constexpr int sr_size = 28;
constexpr int report_block_size = 24;
constexpr int bye_size = 8;

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

int header_size(const uint8_t *packet) { return 12 + 4 * (packet[0] & 0x0f); }

// max_seq is the packet's own number, so update_seq takes the first packet as out of sequence and
// sets probation to 1; the next in order ends it. bad_seq starts above 65535, which no 16-bit
// number matches.
void reset_source(rtp_source &src, uint32_t ssrc, uint16_t seq)
{
    src = rtp_source{};
    src.ssrc = ssrc;
    src.max_seq = seq;
    src.bad_seq = seq_mod + 1;
    src.probation = min_sequential;
}

void init_seq(rtp_source &src, uint16_t seq)
{
    src.base_seq = seq;
    src.max_seq = seq;
    src.bad_seq = seq_mod + 1;
    src.cycles = 0;
    src.received = 0;
    src.received_prior = 0;
    src.expected_prior = 0;
}

// RFC 3550 A.1: true when the packet is played. The packets of a source
// in probation are played too (a jitter buffer orders them), so a stream
// is heard from its first packet; they count in the statistics only from
// the packet that ends the probation.
bool update_seq(rtp_source &src, uint16_t seq)
{
    uint16_t udelta = uint16_t(seq - src.max_seq);
    if (src.probation) {
        if (seq == uint16_t(src.max_seq + 1)) {
            src.probation--;
            src.max_seq = seq;
            if (src.probation == 0) {
                // Packet 100 leaves probation at 1 and packet 101 ends it, so base_seq is 101,
                // received is 1 and the expected count is 101 - 101 + 1 = 1.
                init_seq(src, seq);
                src.received++;
            }
        } else {
            src.probation = min_sequential - 1;
            src.max_seq = seq;
        }
        return true;
    }
    // The unsigned 16-bit difference sorts the cases. After 65534, packet 1 gives 3, a step
    // forward, and being the smaller number it adds a cycle of 65536. A packet 5 behind gives
    // 65531, above 65436, so it counts as received without moving max_seq. A duplicate gives 0 and
    // counts too.
    if (udelta < max_dropout) {
        if (seq < src.max_seq)
            src.cycles += seq_mod;
        src.max_seq = seq;
    } else if (udelta <= seq_mod - max_misorder) {
        // A packet after a large jump is refused, but when the number following it arrives, the
        // sender is taken to have restarted and counting begins anew from there.
        if (seq == src.bad_seq) {
            init_seq(src, seq);
        } else {
            src.bad_seq = (uint32_t(seq) + 1) & (seq_mod - 1);
            return false;
        }
    }
    src.received++;
    return true;
}

// Times are in units of 125 microseconds, one 8000 Hz sample. Packets 30 ms apart whose timestamps
// differ by 160 give 240 - 160 = 80; from 0, jitter becomes 80, which stands for 80 / 16 = 5
// units. In probation only the reference times are set.
void update_jitter(rtp_source &src, uint32_t timestamp)
{
    int64_t now = app_clock_us();
    if (src.probation == 0) {
        int64_t arrival_units = (now - src.last_arrival_us) / 125;
        int64_t d = arrival_units - int64_t(int32_t(timestamp - src.last_timestamp));
        uint32_t abs_d = uint32_t(d < 0 ? -d : d);
        if (abs_d > src.max_d)
            src.max_d = abs_d;
        if (abs_d > src.interval_max_d)
            src.interval_max_d = abs_d;
        src.sum_d += abs_d;
        src.jitter += abs_d - ((src.jitter + 8) >> 4);
    }
    src.last_arrival_us = now;
    src.last_timestamp = timestamp;
}

// Drops padding and the header extension: the packet's length, or -5.
int strip_packet(uint8_t *packet, int length)
{
    if (length < 12 || (packet[0] >> 6) != 2)
        return -EIO;
    int header = header_size(packet);
    int payload_at = header;
    if (packet[0] & 0x10) {
        if (length < header + 4)
            return -EIO;
        // The extension gives its length in words after its own 4 bytes: with a 12-byte header and
        // a count of 2, the payload starts at 12 + 4 + 8 = 24.
        payload_at = header + 4 + 4 * be16(packet + header + 2);
    }
    if (length < payload_at)
        return -EIO;
    if (packet[0] & 0x20) {
        int pad = packet[length - 1];
        // The last byte counts itself, so 0 is malformed, and the padding may not reach back into
        // the headers.
        if (pad == 0 || pad > length - payload_at)
            return -EIO;
        length -= pad;
        packet[0] &= uint8_t(~0x20);
    }
    if (payload_at != header) {
        memmove(packet + header, packet + payload_at, size_t(length - payload_at));
        length -= payload_at - header;
        packet[0] &= uint8_t(~0x10);
    }
    return length;
}

bool payload_type_accepted(const rtp_session *s, int pt)
{
    // One bit per type in two 64-bit words: type 101 is bit 37 of word 1. pt must be below 128.
    return (s->payload_types[pt >> 6] >> (pt & 63)) & 1;
}

void ntp_now(uint32_t &seconds, uint32_t &fraction)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    seconds = uint32_t(tv.tv_sec) + ntp_offset;
    fraction = uint32_t((uint64_t(tv.tv_usec) << 32) / 1000000);
}

uint32_t units_to_ms(uint64_t units) { return uint32_t(units * 1000 / 8000); }

// The report block of the source at `p`; fills `stats` when given.
void write_report_block(rtp_session *s, uint8_t *p, rtp_statistics *stats)
{
    rtp_source &src = s->source;
    uint32_t extended_max = src.cycles + src.max_seq;
    // With base 101 and highest 150, 50 packets were expected. The loss may come out negative, as
    // duplicates count as received.
    uint32_t expected = extended_max - src.base_seq + 1;
    int64_t lost = int64_t(expected) - int64_t(src.received);
    // The interval runs from the previous report block, so writing a block has a side effect: it
    // starts a new interval.
    uint32_t expected_interval = expected - src.expected_prior;
    uint32_t received_interval = src.received - src.received_prior;
    src.expected_prior = expected;
    src.received_prior = src.received;
    int64_t lost_interval = int64_t(expected_interval) - int64_t(received_interval);
    // In 256ths: 5 lost of 50 give 1280 / 50 = 25. An interval with more received than expected
    // reports 0.
    uint32_t fraction = expected_interval == 0 || lost_interval <= 0
                            ? 0
                            : uint32_t((lost_interval << 8) / expected_interval);
    src.cumulative_expected += expected_interval;
    src.cumulative_received += received_interval;
    if (lost > 0x7fffff)
        lost = 0x7fffff;
    if (lost < -0x800000)
        lost = -0x800000;

    put32(p, src.ssrc);
    put32(p + 4, (fraction & 0xff) << 24 | (uint32_t(lost) & 0xffffff));
    put32(p + 8, extended_max);
    put32(p + 12, src.jitter >> 4);
    uint32_t lsr = 0, dlsr = 0;
    if (src.has_sr) {
        int64_t since = app_clock_us() - src.last_sr_arrival_us;
        lsr = src.last_sr_ntp;
        // In 1/65536 seconds: 1.5 s gives 65536 + 32768 = 98304.
        dlsr = uint32_t((since / 1000000) << 16) + uint32_t(((since % 1000000) << 16) / 1000000);
    }
    put32(p + 16, lsr);
    put32(p + 20, dlsr);

    if (stats) {
        stats->cumulative_expected = src.cumulative_expected;
        stats->cumulative_received = src.cumulative_received;
        stats->interval_expected = expected_interval;
        stats->interval_received = received_interval;
        stats->mean_d_ms = src.cumulative_received ? units_to_ms(src.sum_d / src.cumulative_received) : 0;
        stats->max_d_ms = units_to_ms(src.max_d);
        stats->interval_max_d_ms = units_to_ms(src.interval_max_d);
        stats->octets = src.octets;
    }
    src.interval_max_d = 0;
}

// A report block is added only for a source past probation; otherwise stats stays untouched. The
// length field counts words less one: 52 bytes give 12.
int write_sr(rtp_session *s, uint8_t *p, rtp_statistics *stats)
{
    bool report = s->has_source && s->source.probation == 0;
    int size = sr_size + (report ? report_block_size : 0);
    uint32_t seconds, fraction;
    ntp_now(seconds, fraction);
    p[0] = uint8_t(0x80 | (report ? 1 : 0));
    p[1] = 200;
    put16(p + 2, uint16_t(size / 4 - 1));
    put32(p + 4, s->ssrc);
    put32(p + 8, seconds);
    put32(p + 12, fraction);
    put32(p + 16, rtp_session_get_current_timestamp(s));
    put32(p + 20, s->packets_sent);
    put32(p + 24, s->octets_sent);
    if (report)
        write_report_block(s, p + sr_size, stats);
    return size;
}

int write_sdes(const rtp_session *s, uint8_t *p)
{
    p[0] = 0x81;
    p[1] = 202;
    put32(p + 4, s->ssrc);
    int at = 8;
    for (int type = 1; type <= 7; type++) {
        const std::string &text = s->sdes[type - 1];
        if (text.empty())
            continue;
        p[at++] = uint8_t(type);
        p[at++] = uint8_t(text.size());
        memcpy(p + at, text.data(), text.size());
        at += int(text.size());
    }
    // At least one zero ends the list, then zeros fill the word: a lone item of 3 characters ends
    // at 8 + 2 + 3 = 13 and the chunk at 16.
    p[at++] = 0;
    while (at % 4)
        p[at++] = 0;
    put16(p + 2, uint16_t(at / 4 - 1));
    return at;
}

// SR and SDES, and with `bye` the BYE of the session's source.
int send_report(rtp_session *s, rtp_statistics *stats, bool bye)
{
    // Has room for seven SDES items of 2 + 255 bytes each, which is enough because
    // rtp_session_set_sdes cuts texts at 255.
    uint8_t packet[sr_size + report_block_size + 8 + 7 * 257 + 4 + bye_size];
    int length = write_sr(s, packet, stats);
    length += write_sdes(s, packet + length);
    if (bye) {
        uint8_t *p = packet + length;
        p[0] = 0x81;
        p[1] = 203;
        put16(p + 2, uint16_t(bye_size / 4 - 1));
        put32(p + 4, s->ssrc);
        length += bye_size;
    }
    uint8_t *out = packet;
    if (s->cipher && s->cipher->ops->encrypt_rtcp) {
        length = s->cipher->ops->encrypt_rtcp(s->cipher, out, length);
        if (length < 0)
            return -1;
    }
    return s->transport->ops->send_rtcp(s->transport, out, length);
}

}  // namespace

rtp_session *rtp_session_create(uint32_t number)
{
    rtp_transport *t = rtp_transport_factory ? rtp_transport_factory() : nullptr;
    if (!t)
        return nullptr;
    auto *s = new (std::nothrow) rtp_session;
    if (!s) {
        t->ops->release(t);
        return nullptr;
    }
    s->number = number;
    s->ssrc = uint32_t(rand());
    s->next_seq = uint16_t(rand());
    s->source.probation = min_sequential;
    s->last_send_us = app_clock_us();
    s->transport = t;
    return s;
}

void rtp_session_destroy(rtp_session *s)
{
    if (!s)
        return;
    if (s->transport)
        s->transport->ops->release(s->transport);
    rtp_set_crypt(s, nullptr);
    delete s;
}

int rtp_session_open(rtp_session *s, uint32_t flags)
{
    rtp_transport *t = s->transport;
    if (!t)
        return -EFAULT;
    // Only the first open reaches the transport, with its flags; later ones merge theirs into the
    // session. -EINPROGRESS counts as opened, while other errors leave open_count at 0.
    if (s->open_count == 0) {
        int r = t->ops->open(t, flags);
        if (r < 0 && r != -EINPROGRESS)
            return r;
        t->ops->poll(t, RTP_POLL_RTCP_READ, s, rtcp_recv);
    }
    s->flags |= flags;
    s->open_count++;
    return 0;
}

int rtp_session_close(rtp_session *s)
{
    rtp_transport *t = s->transport;
    if (!t)
        return -EFAULT;
    if (s->open_count > 0 && --s->open_count == 0) {
        // A source that sent leaves the session with a BYE.
        if (s->packets_sent > 0 && !(s->flags & RTP_MODE_RAW))
            send_report(s, nullptr, true);
        t->ops->close(t);
    }
    return 0;
}

int rtp_session_poll(rtp_session *s, int bits, void *context, rtp_transport_callback callback)
{
    return s->transport->ops->poll(s->transport, bits, context, callback);
}

int rtp_session_get_local_addr(rtp_session *s, sockaddr_in *rtp, sockaddr_in *rtcp)
{
    return s->transport->ops->get_local_addr(s->transport, rtp, rtcp);
}

int rtp_session_set_remote_addr(rtp_session *s, const sockaddr_in *rtp, const sockaddr_in *rtcp)
{
    return s->transport->ops->set_remote_addr(s->transport, rtp, rtcp);
}

int rtp_session_get_rtp_socket(rtp_session *s) { return s->transport->ops->get_rtp_socket(s->transport); }
int rtp_session_get_rtcp_socket(rtp_session *s) { return s->transport->ops->get_rtcp_socket(s->transport); }

// SDES gives an item's length in one byte, hence the cut at 255. A null text clears the item, and
// write_sdes then leaves it out.
int rtp_session_set_sdes(rtp_session *s, int type, const char *text)
{
    if (type < RTP_SDES_CNAME || type > RTP_SDES_NOTE)
        return -EINVAL;
    s->sdes[type - 1].assign(text ? text : "", text ? strnlen(text, 255) : 0);
    return 0;
}

int rtp_set_crypt(rtp_session *s, rtp_crypt *cipher)
{
    if (s->cipher && s->cipher->ops->release)
        s->cipher->ops->release(s->cipher);
    s->cipher = cipher;
    return 0;
}

void rtp_session_accept_payload_type(rtp_session *s, int type)
{
    if (type >= 0 && type < 128)
        s->payload_types[type >> 6] |= uint64_t(1) << (type & 63);
}

void rtp_session_clear_payload_types(rtp_session *s)
{
    s->payload_types[0] = s->payload_types[1] = 0;
}

// Sequence number, timestamp and payload type are left 0. rtp_send fills in the sequence number;
// the other two are the caller's to set.
int rtp_header_init(rtp_session *s, uint8_t *buffer, int size)
{
    if (size < 12)
        return -1;
    memset(buffer, 0, 12);
    buffer[0] = 0x80;
    put32(buffer + 8, s->ssrc);
    return 12;
}

// Carries the last sent timestamp on with the clock: 40 ms after a packet with 1600 it returns
// 1920. Sender reports pair this value with wall time.
uint32_t rtp_session_get_current_timestamp(rtp_session *s)
{
    return s->last_send_timestamp + uint32_t((app_clock_us() - s->last_send_us) / 125);
}

int rtp_send(rtp_session *s, uint8_t *packet, int length)
{
    rtp_transport *t = s->transport;
    bool raw = s->flags & RTP_MODE_RAW;
    int payload = 0;
    if (!raw) {
        if (length < 12 || length < header_size(packet))
            return -EINVAL;
        s->last_send_us = app_clock_us();
        s->last_send_timestamp = be32(packet + 4);
        packet[0] = uint8_t((packet[0] & 0x3f) | 0x80);
        put16(packet + 2, s->next_seq++);
        put32(packet + 8, s->ssrc);
        payload = length - header_size(packet);
    }
    // The cipher may point out at a buffer of its own. payload was measured before, so padding
    // added by the cipher is not in octets_sent.
    uint8_t *out = packet;
    int out_length = length;
    if (s->cipher && s->cipher->ops->encrypt_rtp) {
        out_length = s->cipher->ops->encrypt_rtp(s->cipher, out, length);
        if (out_length < 0)
            return -1;
    }
    int r = t->ops->send_rtp(t, out, out_length);
    if (r < 0)
        return r;
    if (!raw) {
        s->packets_sent++;
        s->octets_sent += uint32_t(payload);
    }
    return r;
}

// Sends without moving the point that rtp_session_get_current_timestamp counts from, so this
// packet's timestamp does not shift the running clock. Sequence number and send counts advance as
// usual.
int rtp_send_update(rtp_session *s, uint8_t *packet, int length)
{
    int64_t us = s->last_send_us;
    uint32_t timestamp = s->last_send_timestamp;
    int r = rtp_send(s, packet, length);
    s->last_send_us = us;
    s->last_send_timestamp = timestamp;
    return r;
}

// Returns the length of a packet to play, 0 when there is nothing to play, or a negative error. In
// raw mode the decrypted data is returned unparsed.
int rtp_recv(rtp_session *s, uint8_t *buffer, int size)
{
    rtp_transport *t = s->transport;
    int n = t->ops->recv_rtp(t, buffer, size);
    if (n < 1)
        return n;
    if (s->cipher && s->cipher->ops->decrypt_rtp) {
        uint8_t *p = buffer;
        n = s->cipher->ops->decrypt_rtp(s->cipher, p, n);
        if (n < 0 || n > size)
            return -1;
        if (p != buffer)
            memmove(buffer, p, size_t(n));
    }
    if (s->flags & RTP_MODE_RAW)
        return n;
    n = strip_packet(buffer, n);
    if (n < 0)
        return n;

    uint32_t ssrc = be32(buffer + 8);
    uint16_t seq = be16(buffer + 2);
    if (!s->has_source) {
        reset_source(s->source, ssrc, seq);
        s->has_source = true;
    } else if (ssrc != s->source.ssrc) {
        // Another source takes over only when it sends two packets in a row.
        bool twice = s->previous_ssrc == ssrc;
        // With A current, the order B, B switches at the second B, while B, A, B does not, since A
        // sets previous_ssrc back. The first B is dropped.
        s->previous_ssrc = ssrc;
        if (!twice)
            return 0;
        reset_source(s->source, ssrc, seq);
    }
    s->previous_ssrc = ssrc;

    // Comes before update_seq so that the packet that ends probation still only sets the reference
    // times; the one after it is the first measured.
    update_jitter(s->source, be32(buffer + 4));
    if (!update_seq(s->source, seq))
        return 0;
    // A source still in probation neither counts nor moves the remote end.
    if (s->source.probation)
        return n;
    s->source.octets += uint32_t(n);
    if (((s->flags & RTP_MODE_SYMMETRIC) || t->always_latch) && payload_type_accepted(s, buffer[1] & 0x7f))
        rtp_transport_latch_sender(t);
    return n;
}

int rtcp_send(rtp_session *s, rtp_statistics *stats)
{
    return send_report(s, stats, false);
}

int rtcp_receive(rtp_session *s)
{
    rtp_transport *t = s->transport;
    uint8_t *p = s->rtcp_buffer;
    int n = t->ops->recv_rtcp(t, p, sizeof s->rtcp_buffer);
    if (n < 0)
        return n;
    if (s->cipher && s->cipher->ops->decrypt_rtcp) {
        n = s->cipher->ops->decrypt_rtcp(s->cipher, p, n);
        if (n < 0)
            return -1;
    }
    if (n < 8 || (p[0] >> 6) != 2)
        return -EIO;
    for (int at = 0; at + 4 <= n;) {
        // The length field counts words less one, so size is at least 4 and the walk moves forward
        // even when the field is 0.
        int size = (be16(p + at + 2) + 1) * 4;
        if (at + size > n)
            break;
        if (p[at + 1] == 200 && size >= sr_size && s->has_source && be32(p + at + 4) == s->source.ssrc) {
            s->source.has_sr = true;
            s->source.last_sr_arrival_us = app_clock_us();
            // The middle 32 bits of the 64-bit NTP time at offset 8: the low half of the seconds
            // and the high half of the fraction. write_report_block sends them back and adds the
            // delay since the arrival time stored above.
            s->source.last_sr_ntp = be32(p + at + 10);
        }
        at += size;
    }
    return n;
}

void rtcp_recv(void *session, rtp_transport *, int)
{
    rtcp_receive(static_cast<rtp_session *>(session));
}

int rtp_session_get_rtcp_timeout(rtp_session *, timeval *out)
{
    if (out)
        *out = timeval{};
    return 0;
}

void rtcp_print_rr(rtp_session *) {}
