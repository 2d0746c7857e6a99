// The audio path's DSP back end: requests to "/dev/vpdspctl", sounds fed to
// "/dev/vpdsp" in A-law frames by a 40 ms loop timer, key tones queued
// until the DSP reports the end of each, and the PA talk loopback.
#include "audio_path.h"

#include "backlight.h"
#include "codec_audio.h"
#include "phonectl.h"

#include "applog.h"
#include "clock.h"
#include "device.h"
#include "loop.h"
#include "root.h"
#include "syscfg.h"
#include "timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// open_audio tries the DSP through dsp_init and falls back to the ep7211 back end, after which
// callers work through audio->ops. A sound is loaded whole into audio->sound, and the ring timer
// writes it to play_fd until stop_music frees it and closes the voice. A key tone stays at the
// head of dtmf_queue until dspctl_callback hears of its end and sounds the next. The volumes and
// acp_out are globals that the output functions consult, so acp_out must be current before an
// output is chosen.
int ep_vol, rg_vol, kt_vol;
int acp_out, enable_speaker, side_tone;

namespace {

// A frame has 6 header bytes and 40 sound bytes; the remaining 82 stay zero.
constexpr int frame_size = 128;
constexpr int frame_bytes = 40;  // sound bytes per frame: 5 ms of A-law
// Eight frames of 5 ms make up the 40 ms of one tick, so this and tick_ms must change together or
// the sound runs short or piles up.
constexpr int frames_per_tick = 8;
constexpr int tick_ms = 40;
constexpr uint8_t alaw_silence = 0xD5;
constexpr int max_sound = 4 << 20;

// Mode words for request 9 on the voice node. mode_pa is mode_play with the top bit set.
constexpr unsigned mode_play = 0x10028;
constexpr unsigned mode_pa = 0x80010028;
constexpr unsigned mode_stop = 0xff0000;

// Bit 15 marks a line that vpdsp_gpio_ctl agrees to drive. line_acp lacks it, as that line is read
// and not driven.
constexpr int line_speaker = 0x8001;
constexpr int line_pa = 0x8005;
constexpr int line_backlight = 0x8003;
constexpr int line_acp = 34;

// The last tone asked for. It starts at -1, which is no tone, so that even a first request for
// tone 0 reaches the DSP.
int pre_tone = -1;
// The sequence number and timestamp run on from one sound to the next and simply wrap, at 256 and
// 65536.
uint8_t frame_seq;
uint16_t frame_ts;

int req(int fd, unsigned n, int value)
{
    int32_t v = value;
    return device_ioctl(fd, dsp_request(n), &v, sizeof v);
}

// A request whose result nobody reads: it goes without waiting for the
// answer.
void req_unanswered(int fd, unsigned n, int value)
{
    int32_t v = value;
    device_ioctl_noreply(fd, dsp_request(n), &v, sizeof v);
}

// A request whose failure is only logged.
void req_logged(int fd, unsigned n, int value)
{
    if (req(fd, n, value) < 0)
        app_log(1, "SYS ERROR: %m");
}

// The line's direction (request 83); request 72 where the driver lacks it.
int line_direction(int fd, int line, int output)
{
    if (req(fd, 83, 0x200 + ((line & 15) << 4) + output) == 0)
        return 0;
    // Just ENOSYS leads to the older request; another error means the driver knows request 83 and
    // refused it.
    if (errno == ENOSYS) {
        uint8_t setup[8] = {0, 0, 0, 0, 10, 0, 0, 0};
        if (device_ioctl(fd, dsp_request(72), setup, sizeof setup) == 0)
            return 0;
    }
    app_log(1, "SYS ERROR: %m");
    return -1;
}

int dsp_gen_dtmf(int fd, int key, int inband)
{
    // Keys sounded in a call are what the user dials into it: the log says
    // that one was sounded, never which.
    app_log(4, "dsp_play_dtmf(): key given");
    int code = dtmf_key_code(key);
    if (code < 0)
        return -1;
    // With in-band tones on, two requests go out for one key: '5' sends 0x8205 and then 0x8105. If
    // the first fails, the second is not tried.
    if (inband && req(fd, 3, 0x8200 + code) < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    if (req(fd, 3, 0x8100 + code) < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int vgc_value(const char *name)
{
    // A null name and an unset setting both give 0.
    const char *v = name ? getsyscfg(name) : nullptr;
    return v ? atoi(v) : 0;
}

int afe_value(int value)
{
    // Without side tone, output 0 is replaced by 9; other values pass unchanged. So 0 becomes 9, 5
    // stays 5, and with side_tone set 0 stays 0.
    return side_tone || value != 0 ? value : 9;
}

// A setting only this program changes: a value the DSP holds already
// (`held`, -1 when not known) is not sent again.
int set_held(struct audio_path *audio, int *held, unsigned n, int value)
{
    if (*held == value)
        return 0;
    // After a failure the DSP's value is unknown, so held goes back to -1 and the next call sends
    // even the same value.
    if (req(audio->ctl_fd, n, value) < 0) {
        *held = -1;
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    *held = value;
    return 0;
}

// The output: request 4.
int set_afe(struct audio_path *audio, int value)
{
    fprintf(stderr, "set afe to %d\n", value);
    return set_held(audio, &audio->afe, 4, value);
}

// A line set up for reading (request 83, or 72) is read with request 82.
int read_line(int fd, int line)
{
    // The line number goes in low byte first, and the driver puts its answer in the last two
    // bytes.
    uint8_t rec[4] = {uint8_t(line), uint8_t(line >> 8), 0, 0};
    if (device_ioctl(fd, dsp_request(82), rec, sizeof rec) < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    // The result lies between 0 and 65535, so it can't be confused with the -1 for failure.
    return rec[2] | rec[3] << 8;
}

// Declared ahead because loopback_callback ends the path through pa_off, while close_voice needs
// the callback's address.
void pa_off(struct audio_path *audio);

void loopback_callback(void *context, int, int fd)
{
    auto *audio = static_cast<struct audio_path *>(context);
    uint8_t frame[frame_size];
    ssize_t n = device_read(fd, frame, sizeof frame);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // End of file counts as a failure too: the descriptor would stay readable, and the loop would
    // call back without end.
    if (n <= 0) {
        fprintf(stderr, "loopback read error: %s\n", n < 0 ? strerror(errno) : "end of file");
        pa_off(audio);
        return;
    }
    // What was read goes back to the same descriptor. When the device is full the frame is dropped
    // and the path stays up.
    if (device_write(fd, frame, size_t(n)) < 0 && errno != EAGAIN) {
        fprintf(stderr, "loopback write error: %s\n", strerror(errno));
        pa_off(audio);
    }
}

void close_voice(struct audio_path *audio)
{
    if (audio->play_fd < 0)
        return;
    // The watch must go before the descriptor is closed, since the next open may get the same
    // number. Voices opened by open_voice were not registered but pass through here as well.
    unregister_sock(audio->play_fd, audio, loopback_callback);
    device_close(audio->play_fd);
    audio->play_fd = -1;
}

// PA talk path off: also after a loopback failure, which ends only the path.
void pa_off(struct audio_path *audio)
{
    vpdsp_gpio_ctl(audio->ctl_fd, line_pa, 0);
    close_voice(audio);
}

int pa_on(struct audio_path *audio, int value)
{
    vpdsp_gpio_ctl(audio->ctl_fd, line_pa, value);
    // The PA path and sound playing share play_fd, so a voice still open is closed before the node
    // is opened again.
    close_voice(audio);
    audio->play_fd = device_open("/dev/vpdsp", O_RDWR | O_NONBLOCK);
    if (audio->play_fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    if (req(audio->play_fd, 9, int(mode_pa)) < 0) {
        // The number is copied because close_voice resets play_fd; the mode is set to stop while
        // the descriptor is still open.
        int fd = audio->play_fd;
        fprintf(stderr, "%d fd=%d cannot set codec %.04x: %s\n", 112, fd, mode_pa, strerror(errno));
        req(fd, 9, int(mode_stop));
        close_voice(audio);
        return -1;
    }
    register_sock(audio->play_fd, SOCK_EVENT_READ, audio, loopback_callback);
    return 0;
}

int open_voice(struct audio_path *audio)
{
    // play_fd is overwritten, so callers run stop_music first; otherwise an open descriptor would
    // be lost.
    audio->play_fd = device_open("/dev/vpdsp", O_RDWR | O_NONBLOCK);
    if (audio->play_fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    req_logged(audio->play_fd, 9, int(mode_play));
    return 0;
}

void arm_ring_timer(struct audio_path *audio)
{
    int64_t now = app_clock_ms();
    // A loop that fell behind by more than a tick starts afresh rather
    // than bursting frames.
    if (audio->ring_due_ms < now - tick_ms)
        audio->ring_due_ms = now;
    // The wait is measured from the due time, so lateness does not add up: due at 1040 and now
    // 1005 gives 35 ms. A due time already past must become 0, as a negative wait would turn into
    // a huge unsigned one.
    set_timer_interval(audio->ring_timer, uint32_t(std::max<int64_t>(0, audio->ring_due_ms - now)));
    start_timer(audio->ring_timer, 1);
}

void start_ring(struct audio_path *audio)
{
    // This tick is due now; each tick moves the due time on by 40 ms.
    audio->ring_due_ms = app_clock_ms();
    // The first eight frames are written at once by this direct call, which also arms the timer
    // for the rest.
    itimer_dsp_play_ring(audio);
}

void ring_timer_fired(void *context)
{
    itimer_dsp_play_ring(context);
}

const char *digit_file(char c)
{
    static const char *const names[] = {"/usr/au/digit/0.au", "/usr/au/digit/1.au", "/usr/au/digit/2.au",
                                        "/usr/au/digit/3.au", "/usr/au/digit/4.au", "/usr/au/digit/5.au",
                                        "/usr/au/digit/6.au", "/usr/au/digit/7.au", "/usr/au/digit/8.au",
                                        "/usr/au/digit/9.au"};
    if (c >= '0' && c <= '9')
        return names[c - '0'];
    // A null result for other characters makes load_digit fail, which ends the read-out.
    return c == '.' ? "/usr/au/digit/dot.au" : nullptr;
}

int load_digit(struct audio_path *audio)
{
    if (!audio->digit_mode)
        return 0;
    free(audio->sound);
    audio->sound = nullptr;
    audio->sound_len = 0;
    // The index is checked against the array as well as the terminator. The end of the text
    // returns -1 like a real failure, and the tick then stops the voice.
    char c = audio->digit_index < int(sizeof audio->digits) ? audio->digits[audio->digit_index] : 0;
    if (c == 0)
        return -1;
    app_log(4, "%c", c);
    audio->digit_index++;
    const char *file = digit_file(c);
    if (!file)
        return -1;
    int n = load_file(file, &audio->sound);
    if (n < 0) {
        app_log(2, "load file %s failed!", file);
        return -1;
    }
    audio->sound_len = n;
    audio->pos = 0;
    return 0;
}

void digit_pause_over(void *context)
{
    auto *audio = static_cast<struct audio_path *>(context);
    // The read-out may have been stopped during the pause, so both the mode and the voice are
    // checked again.
    if (audio->digit_mode && audio->play_fd >= 0)
        start_ring(audio);
}

int dsp_play_music(struct audio_path *audio, const char *name)
{
    app_log(4, "dsp_play_music(): %s", name);
    // Stopping first frees the old sound, halts its timers and closes its voice, so the new sound
    // has play_fd and the buffer to itself.
    audio->ops->stop_music(audio);
    if (open_voice(audio) < 0)
        return -1;
    std::string path = std::string("/usr/au/") + name + ".au";
    int n = load_file(path.c_str(), &audio->sound);
    if (n < 0) {
        app_log(2, "load file %s failed!", path.c_str());
        // The voice is already open here, and stop_music closes it again.
        audio->ops->stop_music(audio);
        return -1;
    }
    audio->sound_len = n;
    audio->pos = 0;
    start_ring(audio);
    return 0;
}

int dsp_stop_music(struct audio_path *audio)
{
    audio->digit_mode = 0;
    if (audio->play_fd >= 0) {
        // Both timers stop before the voice closes and the buffer is freed, so no tick finds a
        // sound that is going away.
        stop_timer(audio->ring_timer);
        stop_timer(audio->digit_timer);
        req(audio->play_fd, 9, int(mode_stop));
        close_voice(audio);
    }
    free(audio->sound);
    audio->sound = nullptr;
    audio->sound_len = 0;
    // Waiting keys are dropped even if no voice was open, and the next key then counts as the
    // first and sounds at once.
    memset(audio->dtmf_queue, 0, sizeof audio->dtmf_queue);
    return 0;
}

int dsp_play_digit(struct audio_path *audio, const char *digits)
{
    audio->ops->stop_music(audio);
    if (open_voice(audio) < 0)
        return -1;
    audio->digit_mode = 1;
    audio->digit_index = 0;
    // The text is copied because the digits are loaded one by one from later ticks; what exceeds
    // the array is cut off.
    snprintf(audio->digits, sizeof audio->digits, "%s", digits);
    printf("audio->digit.digit_buf = [%s] \n ", audio->digits);
    // The first digit is loaded before the pause, so a missing file is still reported to the
    // caller.
    if (load_digit(audio) < 0) {
        app_log(2, "load digit failed!");
        audio->ops->stop_music(audio);
        return -1;
    }
    // The pause before the read-out is a timer: the loop goes on meanwhile.
    start_timer(audio->digit_timer, 1);
    return 0;
}

int dsp_play_tone(struct audio_path *audio, unsigned word)
{
    app_log(4, "dsp_play_tone(): tone=%x", word);
    app_log(4, "dsp_play_tone(): pre_tone = %d, tone=%d, stop_music=%x", pre_tone, int(word & ~TONE_KEEP_SOUND),
            word & TONE_KEEP_SOUND);
    bool keep = word & TONE_KEEP_SOUND;
    int tone = int(word & ~TONE_KEEP_SOUND);
    // A repeated request for the current tone does nothing, so it neither restarts the tone nor
    // stops a sound.
    if (tone == pre_tone)
        return 0;
    pre_tone = tone;
    if (audio->play_fd >= 0 && !keep) {
        fprintf(stderr, "%s():%d: dsp stop music!!\n", __func__, __LINE__);
        audio->ops->stop_music(audio);
    }
    // This word goes out at each change of tone, ahead of the new one. Tone 0 sends it alone.
    req_logged(audio->ctl_fd, 1, int(0x80000000u));
    if (tone != 0)
        req_logged(audio->ctl_fd, 1, tone);
    app_log(4, "play tone complete");
    return 0;
}

int dsp_play_dtmf(struct audio_path *audio, int key)
{
    // A zero byte can't be queued: the queue's length is found by looking for the first zero.
    if (key <= 0 || key > 255)
        return -1;
    size_t used = strnlen(audio->dtmf_queue, DTMF_QUEUE);
    // The sounding key stays at the head, so an empty queue means the DSP is idle and the key can
    // start now. Otherwise it waits for dspctl_callback.
    if (used == 0) {
        audio->dtmf_queue[0] = char(key);
        dsp_gen_dtmf(audio->ctl_fd, key, audio->inband_dtmf);
        return 0;
    }
    // The last slot stays zero as the terminator, so the queue holds DTMF_QUEUE - 1 keys, and a
    // further one is refused.
    if (used >= DTMF_QUEUE - 1)
        return -1;
    audio->dtmf_queue[used] = char(key);
    return 0;
}

int dsp_enable_dtmf(struct audio_path *, int)
{
    // Nothing to switch here; the function fills its place in dsp_ops so callers need not test for
    // it.
    return 0;
}

int dsp_mute(struct audio_path *audio, int on)
{
    req(audio->ctl_fd, 7, on);
    return 0;
}

int dsp_setfm(struct audio_path *, int)
{
    return 0;
}

int dsp_set_port(struct audio_path *audio, int port, int value)
{
    switch (port) {
    // Just the low byte of the value is sent, with bit 8 set for port 96. So -6 on port 96 becomes
    // 0xfa + 0x100 = 0x1fa.
    case 32:
    case 96:
        // Not held: the web server's gain page writes the same request.
        if (req(audio->ctl_fd, 10, (value & 0xff) + (port == 96 ? 0x100 : 0)) < 0) {
            app_log(1, "SYS ERROR: %m");
            return -1;
        }
        return 0;
    case 48:
        vpdsp_gpio_ctl(audio->ctl_fd, line_speaker, value == 0 ? 1 : 0);
        if (set_afe(audio, afe_value(value)) < 0)
            return -1;
        // Request 7 is the one dsp_mute sends, so choosing an output applies the current mute
        // again.
        req_unanswered(audio->ctl_fd, 7, audio->mute);
        // Output 5 takes the ringer's setting and 0 the handset's; another value has no setting
        // and sends 0.
        req_unanswered(audio->ctl_fd, 11, vgc_value(value == 5 ? "VPDSP_RINGER_VGC_D" : value == 0 ? "VPDSP_HS_VGC_D" : nullptr) & 0xff);
        return 0;
    case 80:
        // Recorded before the request, since other functions leave port 48 alone while this is
        // set.
        acp_out = value;
        if (set_afe(audio, afe_value(value)) < 0)
            return -1;
        req_unanswered(audio->ctl_fd, 11, vgc_value(value ? "VPDSP_ACP_VGC_D" : "VPDSP_HS_VGC_D") & 0xff);
        return 0;
    case 112:
        if (value)
            return pa_on(audio, value);
        pa_off(audio);
        return 0;
    }
    // Ports not listed, such as the 16 from get_settings, are accepted and ignored.
    return 0;
}

int read_level(const char *name, int absent)
{
    char buf[10] = "";
    get_memorydial_record(name, buf, sizeof buf);
    // Base 0 follows the prefix: "12" is 12, "0x10" is 16 and "010" is 8. An empty record gives
    // the caller's default.
    return buf[0] ? int(strtol(buf, nullptr, 0)) : absent;
}

} // namespace

// The ACP line stays set up for reading once it is: later reads need only
// request 82.
static int dsp_acp_state(struct audio_path *audio)
{
    if (audio->acp_line_input)
        return read_line(audio->ctl_fd, line_acp);
    int state = vpdsp_gpio_get_state(audio->ctl_fd, line_acp);
    // A failed first reading leaves the flag clear, so the next call sets the line up again.
    audio->acp_line_input = state >= 0;
    return state;
}

// The entries are matched by position, so their order must follow the members of audio_ops.
const struct audio_ops dsp_ops = {
    dsp_play_music, dsp_stop_music, dsp_play_digit, dsp_play_tone, dsp_play_dtmf,
    dsp_enable_dtmf, dsp_mute, dsp_setfm, dsp_set_port, dsp_acp_state,
};

// Returns the sound's length with a malloc'd buffer that the caller must free, or -1 with *out
// null.
int load_file(const char *path, uint8_t **out)
{
    *out = nullptr;
    FILE *f = fopen(phone_path(path).c_str(), "rb");
    if (!f)
        return -1;
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < size_t(max_sound))
        bytes.append(buf, n);
    // A file that reaches the limit is refused outright rather than played in part.
    bool failed = ferror(f) || bytes.size() >= size_t(max_sound);
    fclose(f);
    if (failed)
        return -1;
    size_t start = 0, end = bytes.size();
    // With an .au header the big-endian words at 4 and 8 give the data's offset and size; a file
    // without one is taken whole as raw sound.
    if (bytes.size() >= 24 && bytes.compare(0, 4, ".snd") == 0) {
        auto be32 = [&](size_t at) {
            const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
            return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        };
        uint32_t offset = be32(4), size = be32(8);
        if (offset < 24 || offset > bytes.size())
            return -1;
        start = offset;
        // A size of all ones means unknown, and one beyond the file's end is ignored. With 1000
        // bytes, offset 24 and size 500, bytes 24 to 523 are kept.
        if (size != 0xffffffffu && size < end - start)
            end = start + size;
    }
    if (end == start)
        return -1;
    *out = static_cast<uint8_t *>(malloc(end - start));
    if (!*out)
        return -1;
    memcpy(*out, bytes.data() + start, end - start);
    return int(end - start);
}

void dsp_build_frame(uint8_t frame[128], const uint8_t *bytes, int length)
{
    memset(frame, 0, frame_size);
    frame[0] = 1;
    // The length is counted in 16-bit words: 40 bytes are 20, the same step the timestamp takes.
    frame[2] = frame_bytes / 2;
    frame[3] = frame_seq++;
    frame_ts = uint16_t(frame_ts + 20);
    frame[4] = uint8_t(frame_ts);
    frame[5] = uint8_t(frame_ts >> 8);
    uint8_t sound[frame_bytes];
    // A last piece shorter than 40 bytes is filled up with silence; zero bytes are not silence in
    // A-law and would be heard.
    memset(sound, alaw_silence, sizeof sound);
    memcpy(sound, bytes, size_t(std::clamp(length, 0, frame_bytes)));
    for (int k = 0; k < frame_bytes; k += 2) {
        // The two bytes of each word are swapped: sound bytes 0 and 1 land at frame positions 7
        // and 6.
        frame[6 + k] = sound[k + 1];
        frame[7 + k] = sound[k];
    }
}

void itimer_dsp_play_ring(void *context)
{
    auto *audio = static_cast<struct audio_path *>(context);
    for (int i = 0; i < frames_per_tick && audio->sound && audio->play_fd >= 0; i++) {
        uint8_t frame[frame_size];
        dsp_build_frame(frame, audio->sound + audio->pos, audio->sound_len - audio->pos);
        // A failed write is logged and the position still moves on, so the sound keeps its timing
        // and loses a frame.
        if (device_write(audio->play_fd, frame, sizeof frame) < 0)
            app_log(1, "write dsp: %m");
        // A 100-byte sound goes out from positions 0, 40 and 80; at 80 the test 120 < 100 fails,
        // so the 20-byte frame just sent was the last.
        if (audio->pos + frame_bytes < audio->sound_len) {
            audio->pos += frame_bytes;
            continue;
        }
        if (audio->digit_mode && load_digit(audio) < 0) {
            app_log(2, "load digit failed!");
            audio->ops->stop_music(audio);
            return;
        }
        // A newly loaded digit starts from its beginning. Music comes here with the same buffer
        // and so repeats until stop_music.
        audio->pos = 0;
    }
    if (audio->sound && audio->play_fd >= 0) {
        // The step is added to the due time and not to the present time, so the work done in a
        // tick does not slow the sound.
        audio->ring_due_ms += tick_ms;
        arm_ring_timer(audio);
    }
}

int vpdsp_gpio_ctl(int fd, int line, int value)
{
    if (!(line & 0x8000))
        return -1;
    // The line is made an output before its level is set.
    if (line_direction(fd, line, 1) < 0)
        return -1;
    uint8_t rec[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    if ((line & 0xff) < 32) {
        unsigned bit = line & 31;
        uint16_t mask = uint16_t(1u << bit), v = uint16_t(unsigned(value) << bit);
        rec[2] = uint8_t(mask), rec[3] = uint8_t(mask >> 8);
        rec[4] = uint8_t(v), rec[5] = uint8_t(v >> 8);
    }
    if (device_ioctl(fd, dsp_request(71), rec, sizeof rec) < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int vpdsp_gpio_get_state(int fd, int line)
{
    if (line_direction(fd, line, 0) < 0)
        return -1;
    return read_line(fd, line);
}

void dspctl_callback(void *context, int, int fd)
{
    auto *audio = static_cast<struct audio_path *>(context);
    uint8_t msg[frame_size] = {};
    ssize_t n = device_read(fd, msg, sizeof msg);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        // A node that has gone reads as end of file for ever: stop watching.
        app_log(1, "SYS ERROR: %m");
        unregister_sock(fd, audio, dspctl_callback);
        return;
    }
    app_log(4, "msg.type=%x", msg[0]);
    unsigned word = msg[0] | msg[1] << 8;
    if (msg[0] == 0xE6) {
        // With bit 0x1000 clear the tone has ended: its key leaves the head of the queue, and the
        // one behind it, if there is one, is sounded.
        if (!(word & 0x1000) && audio->dtmf_queue[0]) {
            memmove(audio->dtmf_queue, audio->dtmf_queue + 1, DTMF_QUEUE - 1);
            audio->dtmf_queue[DTMF_QUEUE - 1] = 0;
            if (audio->dtmf_queue[0]) {
                app_log(4, "gen next dtmf (a queued key)");
                dsp_gen_dtmf(audio->ctl_fd, audio->dtmf_queue[0], audio->inband_dtmf);
            }
        }
        // key_tone may have moved the sound to the ringer, so the earpiece output and its volume
        // are put back, unless the speaker or ACP has the sound.
        if (!enable_speaker && !acp_out) {
            fprintf(stderr, "%s():%d: Switch speaker\n", __func__, __LINE__);
            audio->ops->set_port(audio, 48, 0);
        }
        audio->ops->set_port(audio, 32, ep_vol);
    } else if (msg[0] == 0xEF) {
        // In PA mode changes of the ACP line are ignored and the output stays as it is.
        const char *pa = getsyscfg("PA_MODE_ENABLE");
        if (pa && pa[0] == '1')
            return;
        // The line is active low: a level of 0 sets acp_out to 1. dsp_init and
        // acp_output_from_line read it the same way.
        if (msg[8] | msg[9] << 8) {
            app_log(4, "ACP_EN go to hight");
            acp_out = 0;
            audio->ops->set_port(audio, 80, 0);
        } else {
            app_log(4, "ACP_EN go to low");
            acp_out = 1;
            audio->ops->set_port(audio, 80, 1);
        }
        audio->ops->set_port(audio, 32, ep_vol);
    }
}

int dsp_init(struct audio_path *audio)
{
    int fd = device_open("/dev/vpdspctl", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    audio->play_fd = -1;
    audio->ctl_fd = fd;
    // The DSP's output is not known yet, so the first set_afe is sent whatever its value.
    audio->afe = -1;
    audio->ops = &dsp_ops;
    req_logged(fd, 15, 3);
    bl = blCreate(line_backlight, fd);
    register_sock(fd, SOCK_EVENT_READ, audio, dspctl_callback);
    // The handset output is set first, then the ACP line's state may overrule it. A failed reading
    // is -1, not 0, and so counts as ACP off.
    dsp_set_port(audio, 48, 0);
    int state = dsp_acp_state(audio);
    printf("acp state=%x\n", unsigned(state));
    dsp_set_port(audio, 80, state == 0 ? 1 : 0);
    vpdsp_gpio_ctl(fd, line_pa, 0);
    return 0;
}

int open_audio(struct phonectl_struct *ctx)
{
    if (ctx->audio)
        return 0;
    auto *audio = static_cast<struct audio_path *>(calloc(1, sizeof(struct audio_path)));
    if (!audio) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    audio->ctx = ctx;
    // calloc leaves 0, which is a valid descriptor, so both are marked closed before something can
    // test them.
    audio->play_fd = audio->ctl_fd = -1;
    ctx->audio = audio;
    audio->ring_timer = create_timer(tick_ms, audio, ring_timer_fired);
    // The 200 ms are the pause before a digit read-out. Both timers are merely created here;
    // playing starts them.
    audio->digit_timer = create_timer(200, audio, digit_pause_over);
    bool dsp = dsp_init(audio) == 0;
    if (dsp) {
        if (bl)
            bl->ui = &ctx->head;
    } else if (ep7211_init(audio) == 0) {
        set_tone_mode(audio);
        audio->ops = &ep7211_ops;
        // Every sound the front end plays, loaded once.
        load_music_file(audio);
    } else {
        app_log(1, "SYS ERROR: %m");
        destroy_timer(audio->ring_timer);
        destroy_timer(audio->digit_timer);
        free(audio);
        ctx->audio = nullptr;
        return -1;
    }
    if (dsp) {
        printf("enable_acp_en_monitor: CGPIO2 %d\n", line_acp);
        req(audio->ctl_fd, 16, line_acp);
    }
    fprintf(stderr, "%s():%d: Open audio device succeed !!!!!!!!!!!!!!!!!!\n", __func__, __LINE__);
    ctx->audio_open = 1;
    audio->mute = audio->ringing = audio->inband_dtmf = 0;
    audio->ops->enable_dtmf(audio, 1);
    // Runs after the back end is chosen, because it may call set_port through audio->ops.
    get_settings(ctx);
    const char *inband = getsyscfg("INBAND_DTMF");
    if (inband && strcmp(inband, "1") == 0)
        audio->inband_dtmf = 1;
    audio->ops->set_port(audio, 96, -6);
    return 0;
}

int get_settings(struct phonectl_struct *ctx)
{
    struct audio_path *audio = ctx->audio;
    if (!audio)
        return -1;
    audio->speaker = read_level("speaker", 0);
    audio->handset = read_level("handset", 0);
    // An unset ring volume becomes 1, where the other levels become 0.
    audio->ring = read_level("ring", 1);
    ring_vol_icon(ctx, audio->ring);
    audio->gray = read_level("gray", 0);
    if (ctx->display_kind < 2)
        audio->ops->set_port(audio, 16, audio->gray);
    return 0;
}

int phonectl_set_output(struct phonectl_struct *ctx, const char *name)
{
    struct audio_path *audio = ctx->audio;
    // While ringing, the ringer keeps its output and the request is dropped, yet 0 is returned.
    if (!audio || audio->ringing)
        return 0;
    fprintf(stderr, "%s():%d: set output to %s\n", __func__, __LINE__, name);
    if (strcmp(name, "handset") == 0) {
        if (!acp_out)
            audio->ops->set_port(audio, 48, 0);
        audio->ops->set_port(audio, 32, ep_vol);
    }
    return 0;
}

void acp_output_from_line(struct audio_path *audio)
{
    // The back end may have no acp_state, in which case the output is left as it is.
    if (!audio || !audio->ops->acp_state)
        return;
    int state = audio->ops->acp_state(audio);
    printf("acp state=%x\n", unsigned(state));
    audio->ops->set_port(audio, 80, state == 0 ? 1 : 0);
}

int save_volume_and_gray(int speaker, int handset, int ring, int gray)
{
    fprintf(stderr, "%s(): %dspeaker volume: %dhandset volume: %dring volume: %dgray volume: %d\n", __func__,
            __LINE__, speaker, handset, ring, gray);
    const char *names[] = {"speaker", "handset", "ring", "gray"};
    int values[] = {speaker, handset, ring, gray};
    // Names and values are paired by index. The four are set first and then saved by a single
    // syscfg_save, whose result is returned.
    for (int i = 0; i < 4; i++)
        setsyscfg(names[i], std::to_string(values[i]).c_str());
    return syscfg_save();
}

int dtmf_key_code(int key)
{
    if (key >= '1' && key <= '9')
        return key - '0';
    // Code 10 belongs to '*', so '0' is 11 and '#' is 12. These codes are added to the request
    // words in dsp_gen_dtmf.
    switch (key) {
    case '*': return 10;
    case '0': return 11;
    case '#': return 12;
    }
    return -1;
}

void earpiece_output(struct audio_path *audio)
{
    // While ACP has the sound, port 48 is left alone and just the volume changes; ringer_output
    // and key_tone keep the same rule.
    if (!acp_out)
        audio->ops->set_port(audio, 48, 0);
    audio->ops->set_port(audio, 32, ep_vol);
}

void ringer_output(struct audio_path *audio)
{
    if (!acp_out)
        audio->ops->set_port(audio, 48, 5);
    audio->ops->set_port(audio, 32, rg_vol);
}

void key_tone(struct audio_path *audio, int key)
{
    // The output and volume are set before the key sounds. This function does not put them back:
    // dspctl_callback does so when the DSP reports on the tone.
    if (!acp_out)
        audio->ops->set_port(audio, 48, 5);
    audio->ops->set_port(audio, 32, kt_vol);
    audio->ops->play_dtmf(audio, key);
}
