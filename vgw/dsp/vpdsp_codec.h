// The codecs of the DSP: built-in formats, codec rows (DSP mode and packing
// functions), codec choice for a channel, the device's format list, and the
// packers between RTP payloads and DSP frames.
#pragma once

#include "vpdsp.h"

// Writes an RTP payload (or nothing: one frame's time passes) as DSP frames
// starting at RTP timestamp `ts`; the bytes taken, or -1.
typedef int (*vpdsp_write_fn)(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts);
// Adds one DSP frame to the packet being built: 1 the packet goes on, 0 it
// ends (a silence descriptor, the end of a T.38 message).
typedef int (*vpdsp_read_fn)(vpdsp_record *rec, const uint8_t *frame);

struct vpdsp_codec_row {
    const media_format *fmt;
    uint32_t kind;  // frame type << 16 | DSP codec mode
    int def_fpp, min_fpp, max_fpp;
    vpdsp_write_fn write;
    vpdsp_read_fn read;
    int (*open)(vpdsp_chan *chan);
    void (*close)(vpdsp_chan *chan);
};

extern const vpdsp_codec_row vpdsp_voice_rows[];
extern const int vpdsp_voice_row_count;
extern const vpdsp_codec_row vpdsp_t38_row;

// The built-in formats by name, or nullptr.
const media_format *vpdsp_builtin_format(const std::string &name);

// 1 for "rfc2833"/"rfc3389" (payload types only), 0 when a codec row was
// chosen (`fmt` is completed), -1 otherwise.
int vpdsp_chan_set_format(vpdsp_chan *chan, media_format *fmt);
int get_default_fpp(const vpdsp_codec_row *row);
// Closes the channel's codec state.
void vpdsp_chan_close_codec(vpdsp_chan *chan);
void vpdsp_build_fmt_list(media_device *dev, const char *name, int index);
// The DSP mode word for the channel's codec (without bit 31).
uint32_t vpdsp_chan_mode(const vpdsp_chan *chan);

int vpdsp_g711_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts);
int vpdsp_g729_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts);
int vpdsp_g723_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts);
int vpdsp_gsm_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts);
int vpdsp_t38_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts);
int vpdsp_g711_read(vpdsp_record *rec, const uint8_t *frame);
int vpdsp_g729_read(vpdsp_record *rec, const uint8_t *frame);
int vpdsp_g723_read(vpdsp_record *rec, const uint8_t *frame);
int vpdsp_gsm_read(vpdsp_record *rec, const uint8_t *frame);
int vpdsp_t38_read(vpdsp_record *rec, const uint8_t *frame);
int vpdsp_gsm_open(vpdsp_chan *chan);
void vpdsp_gsm_close(vpdsp_chan *chan);
