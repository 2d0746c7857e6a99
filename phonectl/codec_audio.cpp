// The codec back end of the audio path: sounds fed to "/dev/audio" in
// 160-byte blocks whenever it can take them, tones and key tones by driver
// requests, outputs and gains on general-purpose lines.
#include "codec_audio.h"

#include "phonectl.h"

#include "applog.h"
#include "device.h"
#include "loop.h"
#include "syscfg.h"
#include "timer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>

namespace {

// Provides the audio operations of a codec handset through driver requests and general-purpose
// lines. ep7211_init must come first, as it opens play_fd, which the requests and the playback
// use, and load_music_file must fill the sound rows before music can play. ep7211_play_music only
// selects a row and registers phonectl_play_callback, which then writes one block per write event
// until ep7211_stop_music unregisters it. The position is kept in the audio path, so it plays one
// sound at a time.
constexpr unsigned long req_tone_mode = 0x75;
constexpr unsigned long req_tone = 0x6e;
constexpr unsigned long req_tone_stop = 0x6f;
constexpr unsigned long req_dtmf = 0x3736;
constexpr unsigned long req_mute = 0x3731;
constexpr unsigned long req_enable_dtmf = 0x3729;
constexpr unsigned long req_setfm = 0x3732;
constexpr unsigned long req_output = 0x5f0c;
constexpr unsigned long gpio_set_line = 1;

constexpr int block = 160;
constexpr int dtmf_ms = 100;

// The last word given to ep7211_play_tone, which skips a repeat of it. Starting at -1 lets a first
// request for 0 through.
long pre_tone = -1;

struct sound_row sounds[] = {
    {"alarm", nullptr, -1}, {"alarm1", nullptr, -1}, {"alarm2", nullptr, -1},
    {"alarm3", nullptr, -1}, {"music", nullptr, -1}, {nullptr, nullptr, 0},
};

int value_request(struct audio_path *audio, unsigned long request, unsigned long value)
{
    return device_ioctl_value(audio->play_fd, request, value);
}

// A ring tone name that keeps its file inside "/usr/au".
bool plain_name(const char *name)
{
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '_' && *p != '-')
            return false;
    return true;
}

void dtmf_over(void *context)
{
    value_request(static_cast<struct audio_path *>(context), req_dtmf, 0);
}

int ep7211_play_music(struct audio_path *audio, const char *name)
{
    value_request(audio, req_setfm, 1);
    for (struct sound_row *row = audio->sounds; row && row->name; row++) {
        if (strcmp(row->name, name) != 0)
            continue;
        // A row whose file did not load is refused before the sound fields or the callback are
        // touched, so a sound already playing goes on.
        if (row->length <= 0)
            return -1;
        audio->sound = row->data;
        audio->sound_len = row->length;
        audio->pos = 0;
        // Taking the callback off first leaves a single registration when one sound replaces
        // another.
        unregister_sock(audio->play_fd, audio, phonectl_play_callback);
        register_sock(audio->play_fd, SOCK_EVENT_WRITE, audio, phonectl_play_callback);
        return 0;
    }
    return -1;
}

int ep7211_stop_music(struct audio_path *audio)
{
    unregister_sock(audio->play_fd, audio, phonectl_play_callback);
    return 0;
}

// Read-outs have no digit prompts on this back end: the screen alone shows them.
int ep7211_play_digit(struct audio_path *, const char *)
{
    return -1;
}

int ep7211_play_tone(struct audio_path *audio, unsigned word)
{
    if (long(word) == pre_tone)
        return 0;
    printf("tone:%d, pre tone=%ld\n", int(word), pre_tone);
    pre_tone = long(word);
    // Sent before each new tone, so a changed TONE_MODE setting takes effect with the next one.
    set_tone_mode(audio);
    if (word)
        value_request(audio, req_tone, word);
    else
        value_request(audio, req_tone_stop, 0);
    return 0;
}

// Each key sounds for 100 ms, ended by a loop timer; a key that comes
// meanwhile sounds at once and starts its own 100 ms.
int ep7211_play_dtmf(struct audio_path *audio, int key)
{
    int code = dtmf_key_code(key);
    if (code < 0)
        return -1;
    value_request(audio, req_dtmf, unsigned(code));
    stop_timer(audio->dtmf_timer);
    start_timer(audio->dtmf_timer, 1);
    return 0;
}

int ep7211_enable_dtmf(struct audio_path *audio, int on)
{
    value_request(audio, req_enable_dtmf, unsigned(on));
    return 0;
}

int ep7211_mute(struct audio_path *audio, int on)
{
    value_request(audio, req_mute, unsigned(on));
    return 0;
}

int ep7211_setfm(struct audio_path *audio, int value)
{
    value_request(audio, req_setfm, unsigned(value));
    return 0;
}

// Lines one after the other; the first failure ends the steps.
bool set_lines(int fd, std::initializer_list<std::pair<int, int>> lines)
{
    for (const auto &[line, level] : lines)
        if (gpio_request(fd, line, level) < 0) {
            app_log(1, "SYS ERROR: %m");
            return false;
        }
    return true;
}

int ep7211_set_port(struct audio_path *audio, int port, int value)
{
    int fd = device_open("/dev/gpio", O_RDWR);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    switch (port) {
    case 32:
        set_lines(fd, {{19, value >= 2 ? 1 : 0}, {26, value & 1}});
        break;
    case 16:
        set_lines(fd, {{17, (value & 1) ? 0 : 1}, {18, value < 2 ? 1 : 0}});
        break;
    case 48: {
        if (!set_lines(fd, {{24, value}}))
            break;
        int32_t v = value;
        if (device_ioctl(audio->play_fd, req_output, &v, sizeof v) < 0)
            app_log(1, "SYS ERROR: %m");
        break;
    }
    }
    device_close(fd);
    return 0;
}

} // namespace

const struct audio_ops ep7211_ops = {
    ep7211_play_music, ep7211_stop_music, ep7211_play_digit, ep7211_play_tone, ep7211_play_dtmf,
    ep7211_enable_dtmf, ep7211_mute, ep7211_setfm, ep7211_set_port,
    nullptr,  // no ACP line on the codec handset
};

int gpio_request(int fd, int line, int level)
{
    // The padding is spelled out and zeroed, so all eight bytes handed to the driver are defined.
    struct {
        uint32_t line;
        uint8_t level;
        uint8_t pad[3];
    } rec = {uint32_t(line), uint8_t(level), {}};
    return device_ioctl(fd, gpio_set_line, &rec, sizeof rec);
}

int ep7211_init(struct audio_path *audio)
{
    // Non-blocking, because phonectl_play_callback writes from the event loop and a full device
    // would otherwise hold up everything else there.
    audio->play_fd = device_open("/dev/audio", O_WRONLY | O_NONBLOCK);
    if (audio->play_fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    audio->ctl_fd = -1;
    audio->dtmf_timer = create_timer(dtmf_ms, audio, dtmf_over);
    return 0;
}

int set_tone_mode(struct audio_path *audio)
{
    const char *v = getsyscfg("TONE_MODE");
    if (!v)
        return -1;
    static const char *const modes[] = {"CN", "HK", "US", "UK", "JP"};
    // An unknown value keeps mode 1, the same as "CN", while "US" at index 2 gives 3. A missing
    // setting sends no request at all.
    int mode = 1;
    for (int i = 0; i < 5; i++)
        if (strcmp(v, modes[i]) == 0)
            mode = i + 1;
    value_request(audio, req_tone_mode, unsigned(mode));
    return 0;
}

void phonectl_play_callback(void *context, int events, int fd)
{
    auto *audio = static_cast<struct audio_path *>(context);
    if (!(events & SOCK_EVENT_WRITE) || !audio->sound || audio->sound_len <= 0)
        return;
    int n = block;
    // The last block may be short, and the position then returns to 0, so the sound repeats until
    // stopped. A sound of 400 bytes goes out as 160, 160 and 80.
    if (audio->pos + block >= audio->sound_len) {
        n = audio->sound_len - audio->pos;
        (void)!device_write(fd, audio->sound + audio->pos, size_t(n));
        audio->pos = 0;
        return;
    }
    (void)!device_write(fd, audio->sound + audio->pos, size_t(n));
    audio->pos += n;
}

int load_music_file(struct audio_path *audio)
{
    const char *tone = getsyscfg("RING_TONE");
    std::string ring = plain_name(tone) ? tone : "";
    for (struct sound_row *row = sounds; row->name; row++) {
        // The rows own their data and audio->sound only borrows it, so a reload belongs at a time
        // when no sound is playing.
        free(row->data);
        row->data = nullptr;
        row->length = -1;
        // With the ring tone "bell", the row "music" tries "/usr/au/music.bell.au" and then
        // "/usr/au/music.au". If both fail the length stays negative, and ep7211_play_music
        // returns -1 for that name.
        if (!ring.empty())
            row->length = load_file(("/usr/au/" + std::string(row->name) + "." + ring + ".au").c_str(), &row->data);
        if (row->length < 0)
            row->length = load_file(("/usr/au/" + std::string(row->name) + ".au").c_str(), &row->data);
        if (row->length < 0)
            app_log(2, "FAILED");
    }
    audio->sounds = sounds;
    return 0;
}
