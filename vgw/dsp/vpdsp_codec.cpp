/*
 * Translates between RTP payloads and DSP frames, and settles which codec a channel runs.
 * vpdsp_chan_set_format picks a row of the device's table; its kind yields the DSP mode, and its
 * write and read functions do the packing. The voice writers cut a payload into frames for
 * vpdsp_write_frame and move the record's playout time on with each; T.38 leaves that clock alone.
 * The readers append one frame to the record's packet buffer and tell by their result whether the
 * packet ends.
 */
#include "vpdsp_codec.h"

#include "g711.h"
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <gsm.h>

namespace {

// G.711 is counted in units of 1 ms, 8 bytes each, so its frames per packet are milliseconds; the
// others count whole codec frames. The table must stay above vpdsp_voice_rows, whose initializers
// search it: within one source file, initialization follows the order of definition.
const media_format builtin[] = {
    {"ulaw", 0, 65536, 8000, 8, 8, 120, 1},     {"alaw", 8, 65536, 8000, 8, 8, 120, 1},
    {"g7231", 4, 6554, 8000, 24, 240, 1, 30},   {"g723l", 4, 6554, 8000, 20, 240, 1, 30},
    {"g723h", 4, 6554, 8000, 24, 240, 1, 30},   {"g729", 18, 8192, 8000, 10, 80, 2, 10},
    {"g729a", 18, 8192, 8000, 10, 80, 2, 10},   {"g729ab", 18, 8192, 8000, 10, 80, 2, 10},
    {"gsm", 3, 13200, 8000, 33, 160, 1, 20},
};
const media_format t38fax = {"t38fax", 0, 0, 0, 1024, 1024, 0, 0};

const media_format &fmt(const char *name)
{
    for (const media_format &f : builtin)
        if (f.name == name)
            return f;
    abort();
}

constexpr int g711_frame = 80;  // bytes of one 10 ms frame
constexpr int gsm_frame_bytes = 33;
constexpr int gsm_samples = 160;
constexpr int t38_fragment = 118;
constexpr uint16_t t38_last = 0x100;

vpdsp_chan *writer_of(vpdsp_record *rec)
{
    return rec->writer;
}

// Moves the caller's running timestamp, the record's playout time and the due time of the next
// write in step; at 8 kHz, 80 samples go with 10 ms.
void advance(vpdsp_record *rec, uint32_t &ts, int samples, int ms)
{
    ts += samples;
    rec->playout_ts = ts;
    rec->next_write += ms;
}

// One frame's time passes without a frame (nothing to play).
int idle_frame(vpdsp_record *rec, int samples, int ms)
{
    // The number is used up although no frame is written, so the next frame's sequence number
    // shows the gap.
    rec->seq++;
    uint32_t ts = rec->playout_ts;
    advance(rec, ts, samples, ms);
    return 0;
}

// Appends `len` bytes of a frame's payload (pair-swapped in the frame) to
// the packet buffer.
void append_swapped(vpdsp_record *rec, const uint8_t *payload, int len)
{
    len = std::min(len, VPDSP_PACKET_MAX - rec->packet_len);
    uint8_t *out = rec->packet + rec->packet_len;
    for (int i = 0; i + 1 < len; i += 2) {
        out[i] = payload[i + 1];
        out[i + 1] = payload[i];
    }
    if (len & 1)
        out[len - 1] = payload[len];
    rec->packet_len += len;
}

int frame_words(const uint8_t *frame)
{
    return frame[2];
}

bool is_name_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '!';
}

// The largest frames-per-packet value whose packet fits the packet buffer.
int buffer_fpp_limit(const vpdsp_codec_row *row)
{
    // For G.711 this is 1024 / 8 = 128, cut to 120 below because the DSP delivers 10 ms at a time.
    int limit = VPDSP_PACKET_MAX / std::max<int>(1, row->fmt->frame_bytes);
    if (row->fmt->frame_ms == 1)  // G.711 counts 1 ms units in 10 ms frames
        limit -= limit % 10;
    return limit;
}

} // namespace

// The high half of kind is the frame type, as 0x10 (16) for G.729 and 0x14 (20) for G.723. GSM has
// the kind of µ-law, since its coding is done in software and the DSP sees only plain µ-law
// frames.
const vpdsp_codec_row vpdsp_voice_rows[] = {
    {&fmt("ulaw"), 0x50, 20, 10, 160, vpdsp_g711_write, vpdsp_g711_read, nullptr, nullptr},
    {&fmt("alaw"), 0x10050, 20, 10, 160, vpdsp_g711_write, vpdsp_g711_read, nullptr, nullptr},
    {&fmt("g729a"), 0x10000a, 2, 1, 16, vpdsp_g729_write, vpdsp_g729_read, nullptr, nullptr},
    {&fmt("g729ab"), 0x10001a, 2, 1, 16, vpdsp_g729_write, vpdsp_g729_read, nullptr, nullptr},
    {&fmt("g729"), 0x10000a, 2, 1, 16, vpdsp_g729_write, vpdsp_g729_read, nullptr, nullptr},
    {&fmt("gsm"), 0x50, 1, 1, 16, vpdsp_gsm_write, vpdsp_gsm_read, vpdsp_gsm_open, vpdsp_gsm_close},
    {&fmt("g7231"), 0x140016, 1, 1, 16, vpdsp_g723_write, vpdsp_g723_read, nullptr, nullptr},
};
const int vpdsp_voice_row_count = sizeof vpdsp_voice_rows / sizeof vpdsp_voice_rows[0];
const vpdsp_codec_row vpdsp_t38_row = {&t38fax, 0x950000, 1, 1, 1, vpdsp_t38_write, vpdsp_t38_read, nullptr, nullptr};

const media_format *vpdsp_builtin_format(const std::string &name)
{
    for (const media_format &f : builtin)
        if (f.name == name)
            return &f;
    return name == t38fax.name ? &t38fax : nullptr;
}

int get_default_fpp(const vpdsp_codec_row *row)
{
    // The option is a time, kept within 20 to 200 ms and rounded to the nearest number of frames:
    // 20 ms gives (20 + 15) / 30 = 1 frame of G.723, 50 ms gives (50 + 5) / 10 = 5 of G.729.
    const char *period = app_getopt("packetize-period");
    if (!period)
        return row->def_fpp;
    int ms = std::clamp(atoi(period), 20, 200);
    int frame_ms = std::max<int>(1, row->fmt->frame_ms);
    return (ms + frame_ms / 2) / frame_ms;
}

void vpdsp_chan_close_codec(vpdsp_chan *chan)
{
    if (chan->row && chan->row->close)
        chan->row->close(chan);
}

int vpdsp_chan_set_format(vpdsp_chan *chan, media_format *given)
{
    if (!strcasecmp(given->name.c_str(), "rfc2833")) {
        chan->te_payload_type = given->payload_type;
        return 1;
    }
    if (!strcasecmp(given->name.c_str(), "rfc3389")) {
        chan->cn_payload_type = given->payload_type;
        return 1;
    }
    const media_device *dev = chan->dev;
    const vpdsp_codec_row *row = nullptr;
    for (int i = 0; i < dev->row_count && !row; i++)
        if (dev->rows[i].fmt->name == given->name)
            row = &dev->rows[i];
    if (!row)
        return -1;
    bool t38 = row->fmt->name == t38fax.name;
    // Bit 1 of bit_rate must agree with the row's; bit 0 is free and later goes into the mode word
    // in vpdsp_chan_mode.
    if (t38 && (given->payload_type != row->fmt->payload_type || (given->bit_rate & 2) != (row->fmt->bit_rate & 2)))
        return -1;

    int fpp = 0;
    // 0 asks for the default; an explicit value must lie in the row's range. Either is then cut to
    // what the packet buffer holds, so G.711 asked for 160 ms gets 120.
    if (!t38) {
        fpp = given->frames_per_packet;
        if (fpp == 0)
            fpp = get_default_fpp(row);
        else if (fpp < row->min_fpp || fpp > row->max_fpp)
            return -1;
        fpp = std::min(fpp, buffer_fpp_limit(row));
    }

    // The checks above come first so that a refused format leaves the old codec running. Past this
    // point only open can fail, and then the channel has no codec at all.
    vpdsp_chan_close_codec(chan);
    chan->row = nullptr;
    if (t38) {
        chan->fmt = *given;
        if (!chan->fmt.frame_bytes)
            chan->fmt.frame_bytes = row->fmt->frame_bytes;
        if (!chan->fmt.frames_per_packet)
            chan->fmt.frames_per_packet = row->fmt->frames_per_packet;
    } else {
        chan->fmt = *row->fmt;
        chan->fmt.frames_per_packet = static_cast<uint16_t>(fpp);
        if (given->payload_type != 0)
            chan->fmt.payload_type = given->payload_type;
        *given = chan->fmt;
    }
    chan->has_fmt = true;
    chan->row = row;
    if (row->open && row->open(chan) < 0) {
        chan->row = nullptr;
        chan->has_fmt = false;
        return -1;
    }
    return 0;
}

uint32_t vpdsp_chan_mode(const vpdsp_chan *chan)
{
    // chan->row must be set. T.38 is recognized by the address of its row, so a copy of that row
    // would be treated as a voice codec.
    uint32_t mode = chan->row->kind;
    if (chan->row == &vpdsp_t38_row)
        return 0x950000 | (chan->fmt.bit_rate & 1);
    const char *vad = app_getopt("vad");
    if (vad && !strcmp(vad, "1")) {
        if (mode == 0x10000a)
            mode = 0x10001a;
        else if (mode == 0x140016)
            mode = 0x140036;
    }
    return mode;
}

void vpdsp_build_fmt_list(media_device *dev, const char *name, int index)
{
    dev->info.type = "audio";
    dev->info.name = name;
    dev->info.formats.clear();
    char key[32];
    snprintf(key, sizeof key, "codec-preference%d", index);
    const char *text = app_getopt(key);
    if (!text)
        text = app_getopt("codec-preference");
    if (!text) {
        for (int i = 0; i < dev->row_count; i++)
            dev->info.formats.push_back(*dev->rows[i].fmt);
        return;
    }
    // Takes names in order of preference, with blanks and one ':' or ',' between them. Unknown and
    // repeated names are passed over, so "gsm, foo, ulaw, gsm" gives gsm and ulaw. The scan ends
    // where no name can start, be it the end of the text or a second comma.
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char *start = p;
        while (is_name_char(*p))
            p++;
        if (p == start)
            return;
        std::string word(start, p);
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == ':' || *p == ',')
            p++;
        for (int i = 0; i < dev->row_count; i++) {
            const media_format &f = *dev->rows[i].fmt;
            bool listed = std::any_of(dev->info.formats.begin(), dev->info.formats.end(),
                                      [&](const media_format &g) { return g.name == f.name; });
            if (f.name == word && !listed)
                dev->info.formats.push_back(f);
        }
    }
}

// Packing RTP payloads into DSP frames.

int vpdsp_g711_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts)
{
    if (!payload)
        return idle_frame(rec, g711_frame, 10);
    // A tail kept from the last packet goes first; it started that much earlier.
    uint8_t block[g711_frame];
    // With 20 bytes kept and a new packet at ts, the first frame is stamped ts - 20. A packet of
    // 100 bytes then makes 120: one frame goes out and 40 bytes are kept.
    int have = rec->g711_rest_len;
    memcpy(block, rec->g711_rest, have);
    ts -= have;
    int used = 0;
    while (used < len) {
        int take = std::min(g711_frame - have, len - used);
        memcpy(block + have, payload + used, take);
        have += take;
        used += take;
        if (have < g711_frame)
            break;
        if (!vpdsp_write_frame(rec, rec->frame_type, block, g711_frame, ts))
            return -1;
        advance(rec, ts, g711_frame, 10);
        have = 0;
    }
    memcpy(rec->g711_rest, block, have);
    rec->g711_rest_len = have;
    return len;
}

int vpdsp_g729_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts)
{
    if (!payload)
        return idle_frame(rec, 80, 10);
    // A 22-byte payload makes two speech frames and a 2-byte silence descriptor. Other leftover
    // bytes are neither written nor counted in the result.
    int pos = 0;
    for (; pos + 10 <= len; pos += 10) {
        memcpy(rec->last_g729, payload + pos, 2);
        if (!vpdsp_write_frame(rec, VPDSP_FRAME_G729, payload + pos, 10, ts))
            return -1;
        advance(rec, ts, 80, 10);
    }
    if (len - pos == 2) {
        if (!vpdsp_write_frame(rec, VPDSP_FRAME_G729, payload + pos, 2, ts))
            return -1;
        rec->seq++;  // a silence descriptor takes two sequence numbers
        advance(rec, ts, 80, 10);
        pos += 2;
    }
    return pos;
}

int vpdsp_g723_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts)
{
    if (!payload)
        return idle_frame(rec, 240, 30);
    static const int sizes[4] = {24, 20, 4, 0};
    int pos = 0;
    while (pos < len) {
        // The low two bits of a frame's first byte give its size. Size 0 is refused like a cut-off
        // frame, as it would keep the loop from moving on. Frames before the bad one are already
        // written.
        int size = sizes[payload[pos] & 3];
        if (size == 0 || pos + size > len)
            return -1;
        if (!vpdsp_write_frame(rec, VPDSP_FRAME_G723, payload + pos, size, ts))
            return -1;
        advance(rec, ts, 240, 30);
        pos += size;
    }
    return pos;
}

int vpdsp_gsm_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t ts)
{
    if (!payload) {
        idle_frame(rec, 80, 10);
        return idle_frame(rec, 80, 10);
    }
    vpdsp_chan *chan = writer_of(rec);
    if (!chan || !chan->gsm_dec)
        return -1;
    int pos = 0;
    for (; pos + gsm_frame_bytes <= len; pos += gsm_frame_bytes) {
        // 33 coded bytes become 160 samples, sent as two µ-law frames of 80 stamped ts and ts +
        // 80.
        gsm_signal samples[gsm_samples];
        gsm_byte frame[gsm_frame_bytes];
        memcpy(frame, payload + pos, gsm_frame_bytes);
        // A frame the decoder refuses plays as 20 ms of silence.
        if (gsm_decode(chan->gsm_dec, frame, samples) < 0)
            memset(samples, 0, sizeof samples);
        uint8_t ulaw[gsm_samples];
        for (int i = 0; i < gsm_samples; i++)
            ulaw[i] = linear2ulaw(samples[i]);
        for (int half = 0; half < 2; half++) {
            if (!vpdsp_write_frame(rec, VPDSP_FRAME_ULAW, ulaw + half * g711_frame, g711_frame, ts))
                return -1;
            advance(rec, ts, 80, 10);
        }
    }
    return pos;
}

int vpdsp_t38_write(vpdsp_record *rec, const uint8_t *payload, int len, uint32_t)
{
    if (!payload || len <= 0)
        return 0;
    uint8_t frag[2 + t38_fragment];
    int pos = 0;
    // 300 bytes go out as 118, 118 and 64, the last with the word 0x140: flag 0x100 and length
    // 0x40. The fragment size keeps the length within the low byte.
    while (pos < len) {
        int n = std::min(t38_fragment, len - pos);
        uint16_t word = static_cast<uint16_t>(n);
        if (pos + n == len)
            word |= t38_last;
        // The length word rides in the frame's first payload word unswapped:
        // swap it here so that the frame writer's swap restores it.
        frag[0] = static_cast<uint8_t>(word >> 8);
        frag[1] = static_cast<uint8_t>(word);
        memcpy(frag + 2, payload + pos, n);
        if (!vpdsp_write_frame(rec, VPDSP_FRAME_T38, frag, 2 + n, 0))
            return -1;
        pos += n;
    }
    return len;
}

// Building RTP payloads from DSP frames.

int vpdsp_g711_read(vpdsp_record *rec, const uint8_t *frame)
{
    append_swapped(rec, frame + 6, g711_frame);
    rec->frame_count += 10;
    return 1;
}

int vpdsp_g729_read(vpdsp_record *rec, const uint8_t *frame)
{
    if (frame_words(frame) == 1) {
        append_swapped(rec, frame + 6, 2);
        return 0;
    }
    append_swapped(rec, frame + 6, 10);
    rec->frame_count++;
    return 1;
}

int vpdsp_g723_read(vpdsp_record *rec, const uint8_t *frame)
{
    int words = frame_words(frame);
    if (words == 2) {
        append_swapped(rec, frame + 6, 4);
        return 0;
    }
    // 10 words are a 20-byte frame, 12 words a 24-byte one.
    append_swapped(rec, frame + 6, std::min(words, 12) * 2);
    rec->frame_count++;
    return 1;
}

int vpdsp_gsm_read(vpdsp_record *rec, const uint8_t *frame)
{
    // The packet holds finished GSM frames up to coded_len and raw µ-law after it. Each 160 raw
    // bytes are expanded into samples first and then overwritten by their 33-byte GSM frame, so
    // over four DSP frames packet_len goes 80, 160, 33, 113, 193, 66.
    append_swapped(rec, frame + 6, g711_frame);
    vpdsp_chan *chan = rec->reader;
    if (rec->packet_len - rec->coded_len < gsm_samples || !chan || !chan->gsm_enc)
        return 1;
    uint8_t *raw = rec->packet + rec->coded_len;
    gsm_signal samples[gsm_samples];
    for (int i = 0; i < gsm_samples; i++)
        samples[i] = static_cast<gsm_signal>(ulaw2linear(raw[i]));
    gsm_encode(chan->gsm_enc, samples, raw);
    rec->coded_len += gsm_frame_bytes;
    rec->packet_len = rec->coded_len;
    rec->frame_count++;
    return 1;
}

int vpdsp_t38_read(vpdsp_record *rec, const uint8_t *frame)
{
    uint16_t type;
    memcpy(&type, frame, sizeof type);
    if (type != VPDSP_FRAME_T38)
        return 1;
    // The low byte is the fragment's length, limited to the 120 bytes left after the header and
    // this word.
    uint16_t word;
    memcpy(&word, frame + 6, sizeof word);
    int n = std::min<int>(word & 0xff, VPDSP_FRAME_SIZE - 8);
    append_swapped(rec, frame + 8, n);
    if (!(word & t38_last))
        return 1;
    rec->frame_count++;
    return 0;
}

int vpdsp_gsm_open(vpdsp_chan *chan)
{
    chan->gsm_enc = gsm_create();
    chan->gsm_dec = gsm_create();
    // Either both halves exist or neither: a failed open frees the one that was made.
    if (chan->gsm_enc && chan->gsm_dec)
        return 0;
    vpdsp_gsm_close(chan);
    return -1;
}

void vpdsp_gsm_close(vpdsp_chan *chan)
{
    if (chan->gsm_enc)
        gsm_destroy(chan->gsm_enc);
    if (chan->gsm_dec)
        gsm_destroy(chan->gsm_dec);
    chan->gsm_enc = chan->gsm_dec = nullptr;
}
