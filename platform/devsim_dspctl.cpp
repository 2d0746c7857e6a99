// devsim's DSP control node ("/dev/vpdspctl"): the DSP's general-purpose
// lines and the end of each key tone.
//
// Lines: request 71 writes a record {2, 0, mask16, value16} (each bit of the
// mask is line 0x8000 + bit), recorded as "line:0x8001" with the level;
// request 82 reads the line named by the record's first two bytes into
// bytes 2-3. Input lines (line 34, the ACP state) are set by a test.
// Key tones: 0.1 s after each request 3 of a local tone (0x81xx) the node
// sends a 128-byte message of type 0xE6, as the DSP does when a tone ends;
// a tone into the call (0x82xx) goes to the DSP's voice node, which mixes
// it into what it captures.
//
// Commands (after "dsp NODE"):
//   line N V          line N reads V from now on
//   line N            ok <level of line N>
#include "devsim.h"

#include <cstdio>
#include <cstring>
#include <deque>

namespace {

constexpr uint64_t req_dtmf = 0x40045603;
constexpr uint64_t req_line_write = 0x40045647;
constexpr uint64_t req_line_read = 0x40045652;

struct dspctl_state {
    std::map<int, int> lines;
    std::deque<long> tone_ends;
};

dspctl_state &state_of(devsim_device &dev)
{
    if (!dev.state)
        dev.state = std::make_shared<dspctl_state>();
    return *static_cast<dspctl_state *>(dev.state.get());
}

uint16_t u16(const std::vector<uint8_t> &b, size_t at)
{
    return b.size() >= at + 2 ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}

std::string line_name(int line)
{
    char name[24];
    snprintf(name, sizeof name, "line:0x%x", line);
    return name;
}

long parse(std::string_view word, bool &ok)
{
    std::string text(word);
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    ok = !text.empty() && *end == 0;
    return v;
}

} // namespace

int devsim_dspctl_ioctl(devsim_device &dev, devsim_client &client, const devsim_ioctl_call &call,
                        std::vector<uint8_t> &out)
{
    dspctl_state &s = state_of(dev);
    if (call.request == req_line_write && call.bytes.size() >= 6) {
        uint16_t mask = u16(call.bytes, 2), value = u16(call.bytes, 4);
        for (int bit = 0; bit < 16; bit++)
            if (mask & (1 << bit)) {
                int level = (value >> bit) & 1;
                s.lines[0x8000 + bit] = level;
                devsim_record_event(dev.record, client.id, line_name(0x8000 + bit), std::to_string(level));
            }
    } else if (call.request == req_line_read && out.size() >= 4) {
        int line = u16(call.bytes, 0);
        int level = s.lines.count(line) ? s.lines[line] : 0;
        out[2] = uint8_t(level);
        out[3] = uint8_t(level >> 8);
    } else if (call.request == req_dtmf && call.arg == DEVPROTO_ARG_BYTES && call.bytes.size() >= 4) {
        int32_t v;
        memcpy(&v, call.bytes.data(), sizeof v);
        if ((v & 0xff00) == 0x8100)
            s.tone_ends.push_back(devsim_now_ms() + devsim_dsp_tone_ms);
        else if ((v & 0xff00) == 0x8200)
            devsim_dsp_tone_to_line(dev.name, v & 0xff);
    }
    return 0;
}

long devsim_dspctl_pace(devsim_device &dev, long now)
{
    dspctl_state &s = state_of(dev);
    while (!s.tone_ends.empty() && s.tone_ends.front() <= now) {
        s.tone_ends.pop_front();
        uint8_t msg[128] = {0xE6};
        devsim_send(dev, msg);
    }
    return s.tone_ends.empty() ? -1 : s.tone_ends.front() - now;
}

std::string devsim_dspctl_command(devsim_device &dev, const std::vector<std::string_view> &w)
{
    dspctl_state &s = state_of(dev);
    bool ok1 = false, ok2 = true;
    if (w.size() >= 4 && w.size() <= 5 && w[2] == "line") {
        int line = int(parse(w[3], ok1));
        if (w.size() == 5) {
            int level = int(parse(w[4], ok2));
            if (ok1 && ok2) {
                s.lines[line] = level;
                return "ok";
            }
        } else if (ok1) {
            return "ok " + std::to_string(s.lines.count(line) ? s.lines[line] : 0);
        }
    }
    return "error usage: dsp NODE line N [V]";
}
