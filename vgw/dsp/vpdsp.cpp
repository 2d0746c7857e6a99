/*
 * Turns RTP packets into frames for a voice DSP and its frames back into packets, behind the
 * media_device operations. Channels meet in one record per DSP, where they claim the reading or
 * the playing side, and `owner` keeps the audio and fax devices of a record apart. Captured frames
 * gather in the record until a callback tells the reader to fetch them; playback is paced by a
 * timer unless the device buffers by itself. vpdsp_init must precede vpdsp_t38fax_init for the
 * same index, and vpdsp_driver_reset comes last.
 */
#include "vpdsp.h"

#include "vpdsp_codec.h"

#include "clock.h"
#include "device.h"
#include "loop.h"
#include "options.h"
#include "sysaction.h"
#include "timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

constexpr int audio_slots = 32;
constexpr int data_slots = 2;
constexpr int rtp_header = 12;
constexpr int mode_retries = 50;  // EAGAIN from request 9 is retried this often

struct driver_table {
    vpdsp_record records[VPDSP_RECORDS];
};

std::unique_ptr<driver_table> driver;

// The table is built once and kept until vpdsp_driver_reset. Failing to get round-robin scheduling
// is only logged, and start-up goes on.
bool create_driver()
{
    if (driver)
        return true;
    driver = std::make_unique<driver_table>();
    for (int i = 0; i < VPDSP_CONNECTABLE; i++)
        driver->records[i].connectable = true;
    sched_param param{};
    param.sched_priority = 80;
    if (sysaction_sched_setscheduler(0, SCHED_RR, &param) < 0)
        fprintf(stderr, "vpdsp: cannot set real-time priority: %s\n", strerror(errno));
    return true;
}

vpdsp_chan *channel(media_device *dev, int handle)
{
    if (handle < 0 || handle >= static_cast<int>(dev->slots.size()))
        return nullptr;
    return dev->slots[size_t(handle)];
}

bool is_supported_chip(const char *chip)
{
    return !strcmp(chip, "140") || !strcmp(chip, "101BQC") || !strcmp(chip, "101CQC");
}

// The RTP header's length (with CSRCs and an extension), or -1 when the
// packet is shorter than its header says or carries no payload.
int header_length(const uint8_t *packet, int length)
{
    if (length <= rtp_header || (packet[0] >> 6) != 2)
        return -1;
    int len = rtp_header + 4 * (packet[0] & 0x0f);
    if (packet[0] & 0x10) {
        if (length < len + 4)
            return -1;
        // The extension gives its length in 32-bit words, without its own 4 bytes. With 2 CSRCs
        // and a 1-word extension the header is 12 + 8 + 4 + 4 = 28 bytes, so a packet of just 28
        // is refused.
        len += 4 + 4 * (packet[len + 2] << 8 | packet[len + 3]);
    }
    return length > len ? len : -1;
}

uint32_t packet_timestamp(const uint8_t *packet)
{
    return uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
}

int tone_code(int event)
{
    if (event == 0)
        return 11;
    if (event <= 10)
        return event;  // 1-9, and 10 '*'
    return event + 1;  // 11 '#' -> 12, 12-15 'A'-'D' -> 13-16
}

// Senders repeat an event with the same timestamp and a growing duration, and repeats must not
// sound again. Event 5 at 8000 with duration 160 plays and sets the end to 8160; a repeat at 8000
// with 320 only moves the end to 8320, while event 5 at 9600 sounds anew. Signed differences
// survive a timestamp wrap.
int play_events(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts)
{
    for (int pos = 0; len - pos >= 4; pos += 4) {
        int event = payload[pos];
        uint32_t duration = uint32_t(payload[pos + 2]) << 8 | payload[pos + 3];
        if (event >= 16)
            continue;
        if (event == rec->last_event && int32_t(ts - rec->event_end) <= 0) {
            if (int32_t(ts + duration - rec->event_end) > 0)
                rec->event_end = ts + duration;
            continue;
        }
        vpdsp_ioctl(rec, VPDSP_IOC_DTMF, 0x8100 + tone_code(event));
        rec->last_event = event;
        rec->event_end = ts + duration;
    }
    return 0;
}

// The packet's own payload is not used: a two-byte G.729 frame is built from last_g729. For other
// codecs, or a DSP that handles RTP itself, nothing is written and the result is 0.
int play_comfort_noise(vpdsp_record *rec, int length, uint32_t ts)
{
    if (rec->dsp_rtp || rec->frame_type != VPDSP_FRAME_G729)
        return 0;
    uint8_t b0 = rec->last_g729[0], b1 = rec->last_g729[1];
    uint16_t word = static_cast<uint16_t>(((b0 << 7) & 0x3e00) | ((b1 >> 3) << 5));
    if (b0 & 0x80)
        word |= 0x8000;
    // The frame writer swaps pairs: give the word's bytes high first so the
    // frame holds it in host order.
    uint8_t bytes[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    vpdsp_write_frame(rec, VPDSP_FRAME_G729, bytes, 2, ts);
    rec->playout_ts = ts;
    return length;
}

// Step 1 of every write: the channel claims the playing side, or is refused.
vpdsp_chan *writing_channel(media_device *dev, int handle)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan)
        return nullptr;
    vpdsp_record *rec = chan->record;
    if (rec->writer && rec->writer != chan)
        return nullptr;
    // A first write claims the side even without dev_poll; the claim lasts until the channel is
    // closed or polled off.
    if (!rec->writer) {
        rec->writer = chan;
        rec->playout_ts = 0;
    }
    return chan;
}

int write_other(vpdsp_chan *chan, int pt, const uint8_t *packet, int length, int hdr)
{
    vpdsp_record *rec = chan->record;
    uint32_t ts = packet_timestamp(packet);
    if (pt == 101 || pt == 96 || pt == chan->te_payload_type)
        return play_events(rec, packet + hdr, length - hdr, ts);
    if (pt == chan->cn_payload_type)
        return play_comfort_noise(rec, length, ts);
    return -1;
}

int dev_write(media_device *dev, int handle, const uint8_t *packet, int length)
{
    vpdsp_chan *chan = writing_channel(dev, handle);
    if (!chan)
        return -1;
    if (!packet) {
        vpdsp_record *rec = chan->record;
        return rec->row ? rec->row->write(rec, nullptr, 0, rec->playout_ts) : 0;
    }
    int hdr = header_length(packet, length);
    if (hdr < 0)
        return -1;
    int pt = packet[1] & 0x7f;
    // The channel's own format is tested first, so a codec negotiated as 96 or 101 reaches the
    // codec row and not the telephone events of write_other.
    if (chan->has_fmt && pt == chan->fmt.payload_type) {
        vpdsp_record *rec = chan->record;
        if (!rec->row)
            return -1;
        int r = rec->row->write(rec, packet + hdr, length - hdr, packet_timestamp(packet));
        return r < 0 ? r : length;
    }
    return write_other(chan, pt, packet, length, hdr);
}

int rtpdata_write(media_device *dev, int handle, const uint8_t *packet, int length)
{
    vpdsp_chan *chan = writing_channel(dev, handle);
    if (!chan || !packet)
        return -1;
    int hdr = header_length(packet, length);
    if (hdr < 0)
        return -1;
    int pt = packet[1] & 0x7f;
    if (chan->has_fmt && pt == chan->fmt.payload_type) {
        if (device_write(chan->record->fd, packet, size_t(length)) != length)
            return -1;
        // The playout time follows what was played.
        chan->record->playout_ts = packet_timestamp(packet);
        return length;
    }
    return write_other(chan, pt, packet, length, hdr);
}

int t38fax_write(media_device *dev, int handle, const uint8_t *data, int length)
{
    vpdsp_chan *chan = writing_channel(dev, handle);
    if (!chan || !chan->record->row)
        return -1;
    return chan->record->row->write(chan->record, data, length, 0);
}

void clear_packet(vpdsp_record *rec)
{
    rec->packet_len = 0;
    rec->coded_len = 0;
    rec->frame_count = 0;
}

// The callback must fetch the packet with the device's read before it returns: the packet is
// emptied right after, even when nobody took it.
void deliver(vpdsp_record *rec)
{
    vpdsp_chan *reader = rec->reader;
    if (reader && reader->capture_cb)
        reader->capture_cb(reader->capture_ctx, reader->dev, MEDIA_EVENT_READ, rec->packet_ts);
    clear_packet(rec);
}

// Bytes a frame adds to the packet buffer at most.
int frame_bytes(const uint8_t *frame)
{
    // Byte 2 counts 16-bit words, as vpdsp_write_frame fills it; 5 words are 10 bytes.
    return frame[2] * 2;
}

int dev_read(media_device *dev, int handle, uint8_t *buffer, int size)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan || chan->record->reader != chan)
        return -1;
    vpdsp_record *rec = chan->record;
    if (rec->packet_len == 0)
        return 0;
    // The caller's header may list CSRCs, so the payload starts 4 bytes later for each. Sequence
    // number and SSRC stay as the caller wrote them; payload type, timestamp and marker are filled
    // in below.
    int hdr = rtp_header + 4 * (buffer[0] & 0x0f);
    if (hdr + rec->packet_len > size)
        return -1;
    memcpy(buffer + hdr, rec->packet, size_t(rec->packet_len));
    buffer[1] = static_cast<uint8_t>((buffer[1] & 0x80) | (chan->fmt.payload_type & 0x7f));
    uint32_t ts = rec->packet_ts;
    buffer[4] = uint8_t(ts >> 24);
    buffer[5] = uint8_t(ts >> 16);
    buffer[6] = uint8_t(ts >> 8);
    buffer[7] = uint8_t(ts);
    if (chan->marker_pending) {
        buffer[1] |= 0x80;
        chan->marker_pending = false;
    }
    return hdr + rec->packet_len;
}

int rtpdata_read(media_device *dev, int handle, uint8_t *buffer, int size)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan || chan->record->reader != chan)
        return -1;
    // The device delivers a packet with its RTP header, which replaces the caller's; just the
    // payload type and a pending marker are then patched in.
    ssize_t n = device_read(chan->record->fd, buffer, size_t(size));
    if (n < 0)
        return -1;
    if (n < rtp_header)
        return 0;
    buffer[1] = static_cast<uint8_t>((buffer[1] & 0x80) | (chan->fmt.payload_type & 0x7f));
    if (chan->marker_pending) {
        buffer[1] |= 0x80;
        chan->marker_pending = false;
    }
    return int(n);
}

int t38fax_read(media_device *dev, int handle, uint8_t *buffer, int size)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan || chan->record->reader != chan)
        return -1;
    vpdsp_record *rec = chan->record;
    if (rec->packet_len > size)
        return -1;
    memcpy(buffer, rec->packet, size_t(rec->packet_len));
    return rec->packet_len;
}

void stop_dsp(vpdsp_record *rec)
{
    vpdsp_ioctl(rec, VPDSP_IOC_MODE, int(VPDSP_MODE_STOP));
    rec->mode = VPDSP_MODE_STOP;
}

// After a side was given up: a record with neither side stops.
void stop_when_idle(vpdsp_record *rec)
{
    if (rec->reader || rec->writer)
        return;
    stop_dsp(rec);
    // A connection still counted in conn_refs keeps the owner, so another device on the same
    // record cannot take the DSP meanwhile.
    if (rec->conn_refs == 0)
        rec->owner = nullptr;
}

constexpr uint32_t play_period_ms = 10;
// 80 units per 10 ms make 8000 a second, the timestamp rate of 8 kHz audio.
constexpr uint32_t play_period_units = 80;

constexpr int64_t play_catch_up_ms = 30;

// The playing side's pace is the tick's on the clock, whenever the timer
// happens to run: each 10 ms step due plays what its playout time asks
// for, a late run catches up a few steps, a longer delay is not made up.
void play_tick(void *context)
{
    auto *rec = static_cast<vpdsp_record *>(context);
    vpdsp_chan *writer = rec->writer;
    int64_t now = app_clock_ms();
    // With next_write at 1000 and now at 1025, the steps due at 1000, 1010 and 1020 are played and
    // the next is due at 1030. At 1031 the lag exceeds 30 ms, so the schedule restarts from now
    // with one step.
    if (now - rec->next_write > play_catch_up_ms)
        rec->next_write = now;
    while (writer && writer->play_cb && rec->writer == writer && rec->next_write <= now) {
        rec->next_write += play_period_ms;
        rec->playout_ts += play_period_units;
        writer->play_cb(writer->play_ctx, writer->dev, MEDIA_EVENT_WRITE, rec->playout_ts);
    }
}

// A device with its own jitter buffer gets no tick. The timer is made on first use, merely stopped
// when not wanted, and destroyed by vpdsp_driver_reset.
void update_play_timer(vpdsp_record *rec)
{
    bool wanted = rec->writer && rec->writer->play_cb && !rec->writer->dev->hw_jitter;
    if (!wanted) {
        if (rec->play_timer)
            stop_timer(rec->play_timer);
        return;
    }
    if (!rec->play_timer)
        rec->play_timer = _create_timer(play_period_ms, rec, play_tick, "vpdsp_play");
    if (rec->play_timer)
        start_timer(rec->play_timer, 0);
}

// Takes one event per call and refuses both combined. The channel needs a format first, and a side
// held by another channel is refused. Disabling a side that nobody holds succeeds.
int dev_poll(media_device *dev, int handle, int events, void *context, media_device_callback callback)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan || !chan->has_fmt)
        return -1;
    vpdsp_record *rec = chan->record;
    if (rec->owner && rec->owner != dev)
        return -1;
    bool enable = context || callback;
    if (events == MEDIA_EVENT_READ) {
        if (rec->reader && rec->reader != chan)
            return -1;
        if (enable) {
            // The DSP is started before the record's sides change, so a refused start leaves them
            // as they were.
            if (vpdsp_chan_start(rec, chan) < 0)
                return -1;
            chan->capture_cb = callback;
            chan->capture_ctx = context;
            clear_packet(rec);
            rec->reader = chan;
            rec->fpp = chan->fmt.frames_per_packet;
            rec->owner = dev;
            register_sock(rec->fd, SOCK_EVENT_READ, rec, vpdsp_dev_read_frames);
        } else if (rec->reader == chan) {
            chan->capture_cb = nullptr;
            chan->capture_ctx = nullptr;
            rec->reader = nullptr;
            unregister_sock(rec->fd, rec, vpdsp_dev_read_frames);
        }
    } else if (events == MEDIA_EVENT_WRITE) {
        if (rec->writer && rec->writer != chan)
            return -1;
        if (enable) {
            if (vpdsp_chan_start(rec, chan) < 0)
                return -1;
            chan->play_cb = callback;
            chan->play_ctx = context;
            rec->playout_ts = 0;
            rec->next_write = app_clock_ms();
            rec->g711_rest_len = 0;
            rec->writer = chan;
            rec->owner = dev;
        } else if (rec->writer == chan) {
            chan->play_cb = nullptr;
            chan->play_ctx = nullptr;
            rec->writer = nullptr;
            // Without this, the next stream's first key could be taken for a repeat and stay
            // silent.
            rec->last_event = -1;
        }
        update_play_timer(rec);
    } else {
        return -1;
    }
    if (!enable)
        stop_when_idle(rec);
    return 0;
}

int dev_open(media_device *dev, media_format *fmt, int owner, int)
{
    auto free_slot = std::find(dev->slots.begin(), dev->slots.end(), nullptr);
    if (free_slot == dev->slots.end())
        return -1;
    auto *chan = new vpdsp_chan;
    chan->dev = dev;
    chan->record = dev->record;
    chan->owner = owner;
    // The slot is filled only after the format is accepted, so a refused open uses up no handle. A
    // channel opened without a format needs dev_setfmt before dev_poll.
    if (fmt && vpdsp_chan_set_format(chan, fmt) < 0) {
        delete chan;
        return -1;
    }
    *free_slot = chan;
    return int(free_slot - dev->slots.begin());
}

int dev_ctrl(media_device *dev, int handle, int value);

// The order matters: the sides are given up first, because dev_ctrl refuses a channel that still
// reads or writes, and the slot is cleared after it, because dev_ctrl finds the channel through
// the slot.
void dev_close(media_device *dev, int handle)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan)
        return;
    vpdsp_record *rec = chan->record;
    bool had_side = rec->reader == chan || rec->writer == chan;
    if (rec->reader == chan) {
        rec->reader = nullptr;
        unregister_sock(rec->fd, rec, vpdsp_dev_read_frames);
    }
    if (rec->writer == chan) {
        rec->writer = nullptr;
        rec->last_event = -1;
        update_play_timer(rec);
    }
    vpdsp_chan_close_codec(chan);
    if (had_side)
        stop_when_idle(rec);
    if (chan->conn_value)
        dev_ctrl(dev, handle, 0);
    dev->slots[size_t(handle)] = nullptr;
    delete chan;
}

int dev_setfmt(media_device *dev, int handle, media_format *fmt)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan || !fmt)
        return -1;
    return vpdsp_chan_set_format(chan, fmt) < 0 ? -1 : 0;
}

const media_format *dev_getfmt(media_device *dev, int handle)
{
    vpdsp_chan *chan = channel(dev, handle);
    return chan && chan->has_fmt ? &chan->fmt : nullptr;
}

int dev_skip(media_device *dev, int handle, const uint8_t *packet, int length)
{
    int r = dev->ops->write(dev, handle, packet, length);
    if (vpdsp_chan *chan = channel(dev, handle)) {
        vpdsp_record *rec = chan->record;
        int64_t now = app_clock_ms();
        // Cuts the wait for the next play step to a quarter: with next_write 8 ms ahead, the step
        // comes due in 2 ms. This happens even when the write failed.
        rec->next_write = now + (rec->next_write - now) / 4;
    }
    return r;
}

int connect_request(vpdsp_record *rec, int value)
{
    for (;;) {
        if (device_ioctl(rec->fd, VPDSP_IOC_CONNECT, &value, sizeof value) >= 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Looks for a record in this order: the channel's own if nothing is connected on it, one already
// connected for the same value, device and control connection, then a free one. If a connectable
// record serves value 1, a second channel asking for 1 joins it and conn_refs becomes 2, while
// asking for 2 needs a free record. A channel connected for another value must disconnect first.
int connect(media_device *dev, vpdsp_chan *chan, int value)
{
    if (chan->conn_value)
        return chan->conn_value == value ? 0 : -1;
    vpdsp_record *own = chan->record;
    if (own->owner && own->owner != dev)
        return -1;
    vpdsp_record *chosen = nullptr;
    if (own->conn_refs == 0) {
        chosen = own;
    } else {
        for (int i = 0; i < VPDSP_CONNECTABLE; i++) {
            vpdsp_record *r = &driver->records[i];
            if (r->conn_refs && r->conn_value == value && r->owner == dev && r->conn_owner == chan->owner) {
                r->conn_refs++;
                chan->conn_value = value;
                chan->record = r;
                return 0;
            }
        }
        for (int i = 0; i < VPDSP_CONNECTABLE && !chosen; i++) {
            vpdsp_record *r = &driver->records[i];
            if (r->fd >= 0 && r->connectable && !r->owner && !r->conn_refs)
                chosen = r;
        }
        if (!chosen)
            return -1;
    }
    // The DSP gets 1 whatever the value is; the value stays in the record to match later channels.
    // Fields change only after success.
    if (connect_request(chosen, 1) < 0)
        return -1;
    chosen->conn_value = value;
    chosen->conn_owner = chan->owner;
    chosen->conn_refs = 1;
    chosen->owner = dev;
    chan->conn_value = value;
    chan->record = chosen;
    return 0;
}

// The channel returns to its device's record at once, but the connection lasts until its last user
// leaves: going from 2 users to 1 sends no request.
void disconnect(media_device *dev, vpdsp_chan *chan)
{
    vpdsp_record *rec = chan->record;
    chan->record = dev->record;
    chan->conn_value = 0;
    if (--rec->conn_refs > 0)
        return;
    rec->conn_refs = 0;
    rec->conn_value = 0;
    rec->conn_owner = -1;
    if (!rec->reader && !rec->writer)
        rec->owner = nullptr;
    connect_request(rec, 0);
}

int dev_ctrl(media_device *dev, int handle, int value)
{
    vpdsp_chan *chan = channel(dev, handle);
    if (!chan)
        return -1;
    // A connection change can replace chan->record, and the old record would still name this
    // channel as reader or writer, so both sides must be off.
    if (chan->record->reader == chan || chan->record->writer == chan)
        return -1;
    if (value)
        return connect(dev, chan, value);
    if (chan->conn_value)
        disconnect(dev, chan);
    return 0;
}

// Closes the channels but not the DSP's descriptor, which belongs to the record and is closed by
// vpdsp_driver_reset.
void dev_release(media_device *dev)
{
    for (size_t i = 0; i < dev->slots.size(); i++)
        if (dev->slots[i])
            dev_close(dev, int(i));
    delete dev;
}

media_device *new_device(const media_device_ops *ops, int index, int slots)
{
    auto *dev = new media_device;
    dev->ops = ops;
    dev->index = index;
    dev->record = &driver->records[index];
    dev->slots.assign(size_t(slots), nullptr);
    return dev;
}

int open_node(int index, std::string &path)
{
    const char *prefix = app_getopt("vpdsp-device");
    if (!prefix)
        prefix = "/dev/vpdsp";
    path = std::string(prefix) + std::to_string(index);
    int fd = device_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0 && index == 0) {
        path = prefix;
        fd = device_open(path.c_str(), O_RDWR | O_NONBLOCK);
    }
    return fd;
}

} // namespace

const media_device_ops vpdsp_140_ops = {dev_release, dev_open, dev_close, dev_setfmt, dev_getfmt,
                                        dev_write,   dev_read, dev_poll,  dev_skip,   dev_ctrl};
const media_device_ops vpdsp_rtpdata_ops = {dev_release,  dev_open, dev_close, dev_setfmt, dev_getfmt,
                                            rtpdata_write, rtpdata_read, dev_poll, dev_skip, dev_ctrl};
const media_device_ops vpdsp_t38fax_dev_ops = {dev_release,  dev_open,    dev_close, dev_setfmt, dev_getfmt,
                                               t38fax_write, t38fax_read, dev_poll,  dev_skip,   dev_ctrl};

int vpdsp_ioctl(vpdsp_record *rec, unsigned long request, int value)
{
    // The request gets the address of a local copy, so anything written back is lost; queries such
    // as VPDSP_IOC_CAPS call device_ioctl directly.
    return device_ioctl(rec->fd, request, &value, sizeof value);
}

// Builds a fixed-size frame: type in bytes 0-1, word count in 2, sequence in 3, half the timestamp
// in 4-5, then the payload with each byte pair swapped. Three bytes AA BB CC give count 2 and BB
// AA 00 CC. Bytes beyond the frame's room are dropped.
bool vpdsp_write_frame(vpdsp_record *rec, int type, const uint8_t *bytes, int len, uint32_t ts)
{
    uint8_t frame[VPDSP_FRAME_SIZE] = {};
    len = std::min(len, VPDSP_FRAME_SIZE - 6);
    uint16_t t = static_cast<uint16_t>(type);
    memcpy(frame, &t, sizeof t);
    frame[2] = static_cast<uint8_t>((len + 1) / 2);
    frame[3] = rec->seq++;
    uint16_t half = static_cast<uint16_t>(ts >> 1);
    memcpy(frame + 4, &half, sizeof half);
    for (int i = 0; i < len; i += 2) {
        frame[6 + i] = i + 1 < len ? bytes[i + 1] : 0;
        frame[6 + i + 1] = bytes[i];
    }
    return device_write(rec->fd, frame, sizeof frame) == sizeof frame;
}

int vpdsp_chan_start(vpdsp_record *rec, vpdsp_chan *chan)
{
    if (!chan->row)
        return -1;
    uint32_t mode = vpdsp_chan_mode(chan);
    bool t38 = chan->row == &vpdsp_t38_row;
    bool vad = mode == 0x10001a || mode == 0x140036;
    vpdsp_ioctl(rec, VPDSP_IOC_VAD, vad ? 1 : 0);
    if (rec->dsp_rtp && !t38) {
        // A frames_per_packet of 3 gives 60 for gsm; 160 gives 16 under codec 0x50 and 32 under
        // 0x28; other codecs pass it unchanged. A refused period ends the start before the mode is
        // sent.
        int period = chan->fmt.frames_per_packet;
        if (chan->fmt.name == "gsm")
            period *= 20;
        uint32_t codec = mode & 0xffffff;
        if (codec == 0x50 || codec == 0x10050)
            period /= 10;
        else if (codec == 0x28 || codec == 0x10028)
            period /= 5;
        if (vpdsp_ioctl(rec, VPDSP_IOC_PERIOD, period) < 0)
            return -1;
        mode |= 1u << 30;
    }
    int word = int(mode | 1u << 31);
    for (int tries = 0;; tries++) {
        if (vpdsp_ioctl(rec, VPDSP_IOC_MODE, word) >= 0)
            break;
        // An interrupted request is repeated without limit, a busy DSP for 50 tries; interrupted
        // tries count towards those 50 too.
        if (errno != EINTR && !(errno == EAGAIN && tries < mode_retries))
            return -1;
    }
    // Reader and writer of a record share these fields, so the side started last sets the codec
    // row for both.
    rec->mode = chan->row->kind;
    rec->frame_type = int(chan->row->kind >> 16 & 0xff);
    rec->row = chan->row;
    return 0;
}

void vpdsp_dev_read_frames(void *context, int, int)
{
    auto *rec = static_cast<vpdsp_record *>(context);
    if (!rec->reader || !rec->row)
        return;
    // Here the packet is still in the device: the callback fetches it through rtpdata_read, and
    // the timestamp passed is 0 because nothing has been read yet. T.38 frames take the path
    // below.
    if (rec->dsp_rtp && rec->frame_type != VPDSP_FRAME_T38) {
        vpdsp_chan *reader = rec->reader;
        if (reader->capture_cb)
            reader->capture_cb(reader->capture_ctx, reader->dev, MEDIA_EVENT_READ, 0);
        clear_packet(rec);
        return;
    }
    uint8_t frame[VPDSP_FRAME_SIZE];
    while (rec->reader) {
        ssize_t n = device_read(rec->fd, frame, sizeof frame);
        // An error, or less than the 6-byte frame header, ends the round. A short payload is
        // padded with zeros below, so the row sees a whole frame.
        if (n < 6)
            return;
        if (n < VPDSP_FRAME_SIZE)
            memset(frame + n, 0, size_t(VPDSP_FRAME_SIZE - n));
        if (rec->packet_len == 0) {
            uint16_t ts;
            memcpy(&ts, frame + 4, sizeof ts);
            // The frame holds 16 bits of the halved timestamp, so each wrap adds 2^17 units. After
            // 65000, a value of 100 raises wraps from 0 to 1 and gives 131072 + 200 = 131272.
            if (ts < rec->last_ts)
                rec->wraps++;
            rec->last_ts = ts;
            rec->packet_ts = rec->wraps << 17 | uint32_t(ts) << 1;
        }
        // A full buffer goes out before the frame that would not fit.
        if (rec->packet_len + frame_bytes(frame) > VPDSP_PACKET_MAX)
            deliver(rec);
        // Non-zero means the talk spurt goes on. Zero sends out what has gathered and marks the
        // spurt as ended, so that the next spurt's first packet carries the RTP marker set by
        // dev_read.
        int more = rec->row->read(rec, frame);
        vpdsp_chan *reader = rec->reader;
        if (more) {
            if (reader->talkspurt_ended) {
                reader->talkspurt_ended = false;
                reader->marker_pending = true;
            }
            // This comes after the marker is set, because the callback reads the packet during
            // delivery. An fpp of 0 sets no frame limit.
            if (rec->fpp > 0 && rec->frame_count >= rec->fpp)
                deliver(rec);
            continue;
        }
        deliver(rec);
        if (rec->reader)
            rec->reader->talkspurt_ended = true;
        return;
    }
}

int vpdsp_dev_init(media_device *dev, int fd, int index)
{
    vpdsp_record *rec = dev->record;
    int caps = 0;
    if (device_ioctl(fd, VPDSP_IOC_CAPS, &caps, sizeof caps) < 0)
        caps = 0;
    rec->dsp_rtp = caps & 1;
    char chip[48] = {};
    if (device_ioctl(fd, VPDSP_IOC_CHIP, chip, sizeof chip) < 0) {
        // Without a chip name the device's major number serves as one, so major 140 passes as
        // "140"; anything but a character device is refused.
        struct stat st;
        if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode))
            return -1;
        snprintf(chip, sizeof chip, "%u", major(st.st_rdev));
    }
    chip[sizeof chip - 1] = '\0';
    bool supported = is_supported_chip(chip);
    // An unlisted chip is accepted if it handles RTP itself; hw_jitter is then false and play_tick
    // paces playback.
    if (!supported && !rec->dsp_rtp)
        return -1;
    dev->ops = rec->dsp_rtp ? &vpdsp_rtpdata_ops : &vpdsp_140_ops;
    dev->hw_jitter = supported;
    dev->rows = vpdsp_voice_rows;
    dev->row_count = vpdsp_voice_row_count;
    dev->slots.assign(audio_slots, nullptr);
    vpdsp_build_fmt_list(dev, "vpdsp", index);
    return 0;
}

media_device *vpdsp_init(int index)
{
    if (index < 0 || index >= VPDSP_RECORDS)
        return nullptr;
    std::string path;
    int fd = open_node(index, path);
    if (fd < 0)
        return nullptr;
    create_driver();
    vpdsp_record *rec = &driver->records[index];
    rec->fd = fd;
    rec->mode = VPDSP_MODE_STOP;
    rec->last_event = -1;
    media_device *dev = new_device(&vpdsp_140_ops, index, audio_slots);
    if (vpdsp_dev_init(dev, fd, index) < 0) {
        delete dev;
        device_close(fd);
        // With -1 the record counts as having no DSP, both for vpdsp_t38fax_init and for the
        // search in connect.
        rec->fd = -1;
        return nullptr;
    }
    // A device without a hardware jitter buffer plays through the channel's
    // software buffer.
    if (dev->hw_jitter)
        fprintf(stderr, "using hardware jitter buffer\n");
    fprintf(stderr, "vpdsp_dev: %s init OK!\n", path.c_str());
    return dev;
}

media_device *vpdsp_t38fax_init(int index)
{
    // The fax device opens nothing itself: it uses the descriptor and record that vpdsp_init set
    // up for this index. Setting hw_jitter below keeps the play timer off.
    if (!driver || index < 0 || index >= VPDSP_RECORDS || driver->records[index].fd < 0)
        return nullptr;
    media_device *dev = new_device(&vpdsp_t38fax_dev_ops, index, data_slots);
    dev->info.type = "data";
    dev->info.name = "vpdsp";
    dev->info.formats.push_back(*vpdsp_t38_row.fmt);
    dev->hw_jitter = true;
    dev->data = true;
    dev->rows = &vpdsp_t38_row;
    dev->row_count = 1;
    return dev;
}

vpdsp_record *vpdsp_get_record(int index)
{
    return driver && index >= 0 && index < VPDSP_RECORDS ? &driver->records[index] : nullptr;
}

// Each descriptor is unregistered before it is closed, so the loop does not keep watching a closed
// one, and timers go before the table because their context is a record. Channels point into the
// table, so release the devices first.
void vpdsp_driver_reset()
{
    if (!driver)
        return;
    for (vpdsp_record &rec : driver->records) {
        if (rec.fd >= 0) {
            unregister_sock(rec.fd, &rec, vpdsp_dev_read_frames);
            device_close(rec.fd);
        }
        if (rec.play_timer)
            destroy_timer(rec.play_timer);
    }
    driver.reset();
}
