// How devsim plays each kind of device. A kind without a hook of its own
// records what it gets and answers every ioctl with 0, leaving the argument
// as it was.
#include "devsim.h"

#include "root.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <linux/watchdog.h>

namespace {

int answer_unchanged(devsim_device &, devsim_client &, const devsim_ioctl_call &, std::vector<uint8_t> &)
{
    return 0;
}

void take_frame(devsim_device &, devsim_client &, std::span<const uint8_t>)
{
}

// Watchdog: every write (the programs write one byte) and every keep-alive
// request is a kick.
int watchdog_ioctl(devsim_device &dev, devsim_client &client, const devsim_ioctl_call &call, std::vector<uint8_t> &)
{
    if (call.request == WDIOC_KEEPALIVE)
        devsim_record_event(dev.record, client.id, "kick", "ioctl");
    return 0;
}

void watchdog_write(devsim_device &dev, devsim_client &client, std::span<const uint8_t> frame)
{
    devsim_record_event(dev.record, client.id, "kick", devsim_hex(frame));
}

// Display: a whole frame (160 x 128 pixels of 3 bytes) becomes the current
// one; it is kept (`last glcd write` shows it) and written, replaced at
// once, to "/var/log/devsim/<node>.frame" for scripts/screenshot.
constexpr size_t display_frame_bytes = 160 * 128 * 3;

void display_write(devsim_device &dev, devsim_client &client, std::span<const uint8_t> frame)
{
    if (frame.size() != display_frame_bytes) {
        devsim_record_event(dev.record, client.id, "badframe", std::to_string(frame.size()));
        return;
    }
    dev.frame.assign(frame.begin(), frame.end());
    std::string path = phone_path("/var/log/devsim/" + dev.name + ".frame");
    std::string temp = path + ".new";
    if (FILE *f = fopen(temp.c_str(), "wb")) {
        bool written = fwrite(frame.data(), 1, frame.size(), f) == frame.size();
        if (fclose(f) == 0 && written)
            rename(temp.c_str(), path.c_str());
    }
}

// DSP control node: the gain requests of type 'V' (10 calibration, 11
// voice, 61 front end), each with one int (the level in the low 8 bits,
// 0x100 when the control is on), are recorded as "gain:<control>" with
// the argument in hexadecimal.
int dspctl_ioctl(devsim_device &dev, devsim_client &client, const devsim_ioctl_call &call, std::vector<uint8_t> &out)
{
    static const struct {
        uint64_t request;
        const char *name;
    } gains[] = {{0x4004560a, "gain:CGC"}, {0x4004560b, "gain:VGC"}, {0x4004563d, "gain:AFEGC"}};
    for (const auto &g : gains) {
        if (call.request == g.request && call.arg == DEVPROTO_ARG_BYTES && call.bytes.size() == sizeof(int32_t)) {
            int32_t arg;
            memcpy(&arg, call.bytes.data(), sizeof arg);
            char text[16];
            snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(arg));
            devsim_record_event(dev.record, client.id, g.name, text);
        }
    }
    return devsim_dspctl_ioctl(dev, client, call, out);
}

// Most specific names first: "vpdspctl" before "vpdsp".
const devsim_kind kinds[] = {
    {"dspctl", "vpdspctl", 0, dspctl_ioctl, take_frame, devsim_dspctl_pace, devsim_dspctl_command},
    {"dsp", "vpdsp", 0, devsim_dsp_ioctl, devsim_dsp_write, devsim_dsp_pace, devsim_dsp_command},
    {"display", "glcd", 0, answer_unchanged, display_write},
    {"keypad", "kbd", 0, answer_unchanged, take_frame},
    {"gpio", "gpio", 0, devsim_gpio_ioctl, take_frame, nullptr, devsim_gpio_command},
    {"watchdog", "watchdog", 1, watchdog_ioctl, watchdog_write},
    {"audio", "audio", 0, answer_unchanged, devsim_audio_write, devsim_audio_pace, nullptr, devsim_audio_intake_wait},
};

} // namespace

const devsim_kind *devsim_kind_for(std::string_view node_name)
{
    for (const devsim_kind &k : kinds)
        if (node_name.starts_with(k.node))
            return &k;
    return nullptr;
}
