// The VoicePump DSP driver: one audio device (and with fax, one data device)
// per DSP device node "/dev/vpdsp<N>". Frames of 128 bytes move between the
// node and the channels; the codecs' packers are in vpdsp_codec.h.
#pragma once

#include "media_device.h"

#include <cstdint>

struct gsm_state;
struct timer;

// ioctl requests of the DSP node (type 'V', one 32-bit integer).
enum : unsigned long {
    VPDSP_IOC_DTMF = 0x40045603,
    VPDSP_IOC_CHIP = 0x80045608,
    VPDSP_IOC_MODE = 0x40045609,
    VPDSP_IOC_CONNECT = 0x4004561a,
    VPDSP_IOC_VAD = 0x4004561e,
    VPDSP_IOC_CAPS = 0x80045650,
    VPDSP_IOC_PERIOD = 0x40045651,
};

constexpr uint32_t VPDSP_MODE_STOP = 0xff0000;
constexpr int VPDSP_FRAME_SIZE = 128;
constexpr int VPDSP_PACKET_MAX = 1024;
constexpr int VPDSP_RECORDS = 16;
constexpr int VPDSP_CONNECTABLE = 4;  // records searched for connections

// Frame types (bytes 0-1 of a frame).
enum {
    VPDSP_FRAME_ULAW = 0,
    VPDSP_FRAME_ALAW = 1,
    VPDSP_FRAME_G729 = 16,
    VPDSP_FRAME_G723 = 20,
    VPDSP_FRAME_T38 = 149,
};

// One DSP device, shared by its audio and data devices.
struct vpdsp_record {
    int fd = -1;
    bool connectable = false;
    bool dsp_rtp = false;  // the DSP carries whole RTP packets itself
    uint32_t mode = VPDSP_MODE_STOP;
    int frame_type = 0;
    const vpdsp_codec_row *row = nullptr;  // of the running codec

    // capture
    vpdsp_chan *reader = nullptr;
    uint16_t last_ts = 0;
    uint32_t wraps = 0;
    uint8_t packet[VPDSP_PACKET_MAX];
    int packet_len = 0;
    int coded_len = 0;  // GSM: bytes of coded frames before the raw µ-law
    int frame_count = 0;
    int fpp = 0;
    uint32_t packet_ts = 0;

    // playing
    vpdsp_chan *writer = nullptr;
    uint32_t playout_ts = 0;
    int64_t next_write = 0;  // ms on the tick clock
    // Without a hardware jitter buffer: every 10 ms while there is a
    // writer, the writer's callback plays what its buffer holds for the
    // playout time.
    timer *play_timer = nullptr;
    uint8_t seq = 0;
    uint8_t last_g729[2] = {0, 0};
    uint8_t g711_rest[80];  // a G.711 tail shorter than one frame, for the next packet
    int g711_rest_len = 0;

    // DTMF
    int last_event = -1;
    uint32_t event_end = 0;

    // connection
    int conn_value = 0;
    int conn_owner = -1;
    int conn_refs = 0;
    media_device *owner = nullptr;  // the device that runs the DSP now
};

// One open handle of a device.
struct vpdsp_chan {
    media_device *dev = nullptr;
    vpdsp_record *record = nullptr;  // its device's, or a connected one
    int te_payload_type = -1;        // telephone events (96 and 101 always)
    int cn_payload_type = 13;        // comfort noise
    media_device_callback capture_cb = nullptr;
    void *capture_ctx = nullptr;
    media_device_callback play_cb = nullptr;
    void *play_ctx = nullptr;
    bool marker_pending = true;
    bool talkspurt_ended = false;
    int owner = -1;
    bool has_fmt = false;
    media_format fmt;
    const vpdsp_codec_row *row = nullptr;
    gsm_state *gsm_enc = nullptr;
    gsm_state *gsm_dec = nullptr;
    int conn_value = 0;
};

// The audio device of DSP device `index`, or nullptr (no such device).
media_device *vpdsp_init(int index);
int vpdsp_dev_init(media_device *dev, int fd, int index);
// The data (T.38) device of DSP device `index`, or nullptr.
media_device *vpdsp_t38fax_init(int index);
// The record of DSP device `index` (tests).
vpdsp_record *vpdsp_get_record(int index);
// Closes every device node and forgets the driver table (tests).
void vpdsp_driver_reset();

// The descriptor's readable callback.
void vpdsp_dev_read_frames(void *record, int events, int fd);
int vpdsp_chan_start(vpdsp_record *rec, vpdsp_chan *chan);

// Writes one frame of `type` carrying `bytes` (pair-swapped on the way) with
// the record's next sequence number and `ts` / 2; false when the write fails.
bool vpdsp_write_frame(vpdsp_record *rec, int type, const uint8_t *bytes, int len, uint32_t ts);
// Issues a request with one integer; -1 with errno on failure.
int vpdsp_ioctl(vpdsp_record *rec, unsigned long request, int value);

extern const media_device_ops vpdsp_140_ops;
extern const media_device_ops vpdsp_rtpdata_ops;
extern const media_device_ops vpdsp_t38fax_dev_ops;
