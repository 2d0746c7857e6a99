// devsim's sound device ("/dev/audio") and general-purpose lines
// ("/dev/gpio").
//
// Sound: every write is one block of sound bytes, taken at 8000 bytes a
// second like the codec plays them; a block waits in the writer's socket
// until its time, so the device polls writable only while there is room.
// Each block taken is recorded as "write" (devsim.cpp) and appended to
// "/var/log/devsim/<node>.sound".
//
// Lines: request 1 sets a line {int32 line, uint8 level}, recorded as
// "pin:<line>"; the levels are kept across opens.
//
// Commands (after "gpio NODE"):
//   line N            ok <level of line N> (0 for a line never set)
#include "devsim.h"

#include "root.h"

#include <cstring>

namespace {

constexpr uint64_t gpio_set_line = 1;
constexpr long bytes_per_second = 8000;
constexpr long slack_ms = 40;  // how far behind the device may fall before it starts afresh

struct gpio_state {
    std::map<int32_t, int> levels;
};

struct audio_state {
    double due_ms = 0;  // when the device takes its next block
};

template <typename T>
T &state_of(devsim_device &dev)
{
    if (!dev.state)
        dev.state = std::make_shared<T>();
    return *static_cast<T *>(dev.state.get());
}

} // namespace

int devsim_gpio_ioctl(devsim_device &dev, devsim_client &client, const devsim_ioctl_call &call,
                      std::vector<uint8_t> &)
{
    if (call.request == gpio_set_line && call.arg == DEVPROTO_ARG_BYTES && call.bytes.size() >= 5) {
        int32_t line;
        memcpy(&line, call.bytes.data(), sizeof line);
        state_of<gpio_state>(dev).levels[line] = call.bytes[4];
        devsim_record_event(dev.record, client.id, "pin:" + std::to_string(line), std::to_string(call.bytes[4]));
    }
    return 0;
}

std::string devsim_gpio_command(devsim_device &dev, const std::vector<std::string_view> &w)
{
    if (w.size() == 4 && w[2] == "line") {
        std::string text(w[3]);
        char *end = nullptr;
        long line = strtol(text.c_str(), &end, 0);
        if (!text.empty() && *end == 0) {
            auto &levels = state_of<gpio_state>(dev).levels;
            auto it = levels.find(int32_t(line));
            return "ok " + std::to_string(it == levels.end() ? 0 : it->second);
        }
    }
    return "error usage: gpio NODE line N";
}

void devsim_audio_write(devsim_device &dev, devsim_client &, std::span<const uint8_t> block)
{
    audio_state &s = state_of<audio_state>(dev);
    double now = double(devsim_now_ms());
    if (s.due_ms < now - slack_ms)
        s.due_ms = now;
    s.due_ms += double(block.size()) * 1000.0 / bytes_per_second;
    if (FILE *f = fopen(phone_path("/var/log/devsim/" + dev.name + ".sound").c_str(), "ab")) {
        fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
}

long devsim_audio_intake_wait(devsim_device &dev, long now_ms)
{
    double wait = state_of<audio_state>(dev).due_ms - double(now_ms);
    return wait > 0 ? long(wait) + 1 : 0;
}

long devsim_audio_pace(devsim_device &dev, long now_ms)
{
    long wait = devsim_audio_intake_wait(dev, now_ms);
    return wait > 0 ? wait : -1;
}
