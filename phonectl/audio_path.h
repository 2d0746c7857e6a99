// The audio path: every sound of the handset (ring and hold sounds, spoken
// digits, call-progress and key tones, mute, outputs and gains) through one
// table of operations. The DSP back end drives "/dev/vpdspctl" and
// "/dev/vpdsp".
#pragma once

#include <cstddef>
#include <cstdint>

struct phonectl_struct;
struct audio_path;
struct timer;

struct audio_ops {
    int (*play_music)(struct audio_path *, const char *name);
    int (*stop_music)(struct audio_path *);
    int (*play_digit)(struct audio_path *, const char *digits);
    int (*play_tone)(struct audio_path *, unsigned word);
    int (*play_dtmf)(struct audio_path *, int key);
    int (*enable_dtmf)(struct audio_path *, int on);
    int (*mute)(struct audio_path *, int on);
    int (*setfm)(struct audio_path *, int value);
    int (*set_port)(struct audio_path *, int port, int value);
    int (*acp_state)(struct audio_path *);  // the ACP line's level, -1 unknown
};

constexpr size_t DTMF_QUEUE = 128;  // holds DTMF_QUEUE - 1 keys and the end mark

struct audio_path {
    const struct audio_ops *ops;
    struct phonectl_struct *ctx;
    uint8_t *sound;  // the sound's A-law bytes (a file's data part)
    int sound_len;
    int pos;
    int handset, speaker, ring, gray;
    int mute, ringing, inband_dtmf;
    int play_fd;  // voice node while a sound plays or PA talks, -1 when none
    int ctl_fd;
    int afe;            // the output value the DSP last took (request 4), -1 not known
    int acp_line_input;  // 1 once the ACP line is set up for reading
    int digit_mode;
    int digit_index;
    char digits[128];
    char dtmf_queue[DTMF_QUEUE];
    struct timer *ring_timer;   // the 40 ms writer
    int64_t ring_due_ms;        // its next due time
    struct timer *digit_timer;  // the pause before a read-out
    struct sound_row *sounds;   // codec back end: the loaded sound files
    struct timer *dtmf_timer;   // codec back end: ends a key tone
};

// DSP requests: _IOW('V', n, int).
constexpr unsigned long dsp_request(unsigned n) { return 0x40045600UL + n; }

int open_audio(struct phonectl_struct *ctx);
int get_settings(struct phonectl_struct *ctx);
int phonectl_set_output(struct phonectl_struct *ctx, const char *name);
int save_volume_and_gray(int speaker, int handset, int ring, int gray);
// The ACP output from the ACP line: port 80 to 1 while the line reads 0,
// else to 0 (logged "acp state=%x").
void acp_output_from_line(struct audio_path *audio);

int dsp_init(struct audio_path *audio);
int vpdsp_gpio_ctl(int fd, int line, int value);
int vpdsp_gpio_get_state(int fd, int line);
void dspctl_callback(void *audio, int events, int fd);
void itimer_dsp_play_ring(void *audio);
extern const struct audio_ops dsp_ops;

// Output selections shared by the screens: the earpiece, the ringer on the
// speaker (port 48 left alone while the ACP output is on), and a key tone
// at the key-tone gain.
void earpiece_output(struct audio_path *audio);
void ringer_output(struct audio_path *audio);
void key_tone(struct audio_path *audio, int key);
// The DSP's and the codec's code of a key tone: '1'-'9' 1-9, '*' 10, '0'
// 11, '#' 12; -1 for other keys.
int dtmf_key_code(int key);

// A file's A-law sound bytes: the data part of a ".au"/".snd" file (from
// its data offset), else the whole file. The length, or -1.
int load_file(const char *path, uint8_t **out);
// The frame that carries `length` (at most 40) sound bytes, padded.
void dsp_build_frame(uint8_t frame[128], const uint8_t *bytes, int length);
