// devsim's DSP voice node ("/dev/vpdsp<N>"): it answers the driver's
// requests, captures frames paced by the DSP mode that request 9 set, and
// decodes the frames a program plays.
//
// Capture: while a mode runs, one frame per period (G.711: 40 words every
// 10 ms; G.729: 5 words every 10 ms, a 1-word silence descriptor at the end
// of each talkspurt; G.723.1: every 30 ms; T.38: fragments of a message, the
// last one flagged), on devsim's clock or only when a test asks ("tick").
// The ts/2 field steps by the frame's samples / 2 and wraps at 16 bits;
// payloads are pair-swapped as the DSP has them. With capability bit 0 and
// bit 30 in the mode the node carries whole RTP packets both ways.
//
// Played frames are counted as "frame" ("<type> <words> <seq> <ts/2>") or
// "rtp" ("<pt> <seq> <ts> <payload bytes>"), and their payloads, unswapped,
// are appended to "/var/log/devsim/<node>.payload" under the root. Nodes
// connected by request 26 form a conference (devsim_dsp_bridge.cpp): the
// first one's payload log then gets the mix of what they all play.
//
// Commands (after "dsp NODE"):
//   chip NAME | caps N          what requests 8 and 80 answer ("140", 0)
//   fail REQUEST ERRNO COUNT    the next COUNT calls of REQUEST fail with ERRNO
//   source silence              idle codes (G.711), nothing for the others
//   source samples FILE         payload bytes from FILE, frame after frame, in a loop
//                               (G.729: a talkspurt per pass, then the silence
//                               descriptor 1234; G.723.1: sizes by the
//                               frames' first bytes; T.38: FILE is one message)
//   source frames FILE          one frame payload per line of hex, in a loop
//   pace clock | pace tick      frames on devsim's clock (default) or only by tick
//   tick N                      N frames now; ok <frames sent>
//   ts N                        the next captured ts/2 field
//   mode                        ok <mode word in hex> of the voice function
//
// The node runs two functions: the voice codec (mode words with bit 31,
// captured and played frames) and sound playback (mode words without it,
// played frames only). A stop (0xff0000) ends the function that the same
// open started, so a program playing sounds through its own open of the
// node never stops the codec that another open runs.
//
// Key tones into the call (request 3 with 0x82xx, on this node or on the
// control node of the same DSP): while the voice function runs, the tone's
// two frequencies are added to the next captured G.711 samples for the
// tone's length, as the DSP sends the key in band.
#include "devsim.h"

#include "g711.h"
#include "root.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr uint64_t req_dtmf = 0x40045603;
constexpr uint64_t req_chip = 0x80045608;
constexpr uint64_t req_mode = 0x40045609;
constexpr uint64_t req_connect = 0x4004561a;
constexpr uint64_t req_vad = 0x4004561e;
constexpr uint64_t req_caps = 0x80045650;
constexpr uint64_t req_period = 0x40045651;

constexpr uint32_t mode_stop = 0xff0000;
constexpr int frame_size = 128;
constexpr int t38_fragment = 118;

struct failure {
    int error;
    int count;
};

// A key tone being added to the captured samples.
struct line_tone {
    double low = 0, high = 0;  // Hz
    int samples_left = 0;
    int sample = 0;  // since the tone began
};

struct dsp_state {
    std::string chip = "140";
    uint32_t caps = 0;
    std::map<uint64_t, failure> failures;
    uint32_t mode = mode_stop;  // the voice function's
    int voice_client = -1;      // the open that set it, -1 none
    int playback_client = -1;   // the open that runs sound playback, -1 none
    int period_request = 2;  // request 81
    bool clock = true;
    long next_due = 0;
    // capture source
    enum { silence, samples, frames } source = silence;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> lines;
    size_t pos = 0;
    bool sid_next = false;
    uint16_t ts_half = 0;
    uint8_t seq = 0;
    uint16_t rtp_seq = 0;
    std::string payload_file;
    line_tone tone;
};

// The voice nodes by DSP number, for the control nodes' key tones.
std::map<std::string, std::weak_ptr<dsp_state>> &voice_nodes()
{
    static std::map<std::string, std::weak_ptr<dsp_state>> nodes;
    return nodes;
}

// "vpdsp3" -> "3"; a node without a number is DSP 0.
std::string dsp_number(const std::string &name, std::string_view prefix)
{
    std::string n = name.substr(std::min(name.size(), prefix.size()));
    return n.empty() ? "0" : n;
}

dsp_state &state_of(devsim_device &dev)
{
    if (!dev.state) {
        auto s = std::make_shared<dsp_state>();
        s->payload_file = phone_path("/var/log/devsim/" + dev.name + ".payload");
        voice_nodes()[dsp_number(dev.name, "vpdsp")] = s;
        dev.state = s;
    }
    return *static_cast<dsp_state *>(dev.state.get());
}

bool running(const dsp_state &s)
{
    return s.mode != mode_stop && (s.mode & 0x80000000u);
}

int frame_type(const dsp_state &s)
{
    return (s.mode >> 16) & 0xff;
}

bool rtp_mode(const dsp_state &s)
{
    return (s.caps & 1) && (s.mode & 0x40000000u) && frame_type(s) != 149;
}

// Milliseconds per captured frame (or RTP packet).
long period_ms(const dsp_state &s)
{
    if (rtp_mode(s))
        return std::max(1, s.period_request) * 10L;
    return frame_type(s) == 20 ? 30 : 10;
}

uint16_t samples_half(const dsp_state &s)
{
    return frame_type(s) == 20 ? 120 : 40;
}

bool g711(const dsp_state &s)
{
    return frame_type(s) == 0 || frame_type(s) == 1;
}

constexpr int tone_amplitude = 6000;  // of each frequency, about -12 dBm0

// The key tone's frequencies by the driver's key code: '1'-'9' 1-9, '*' 10,
// '0' 11, '#' 12.
bool start_tone(dsp_state &s, int code)
{
    static const double low[4] = {697, 770, 852, 941}, high[3] = {1209, 1336, 1477};
    if (code < 1 || code > 12 || !running(s) || !g711(s))
        return false;
    s.tone = {low[(code - 1) / 3], high[(code - 1) % 3], int(devsim_dsp_tone_ms * 8), 0};
    return true;
}

// Adds the sounding key tone to G.711 payload bytes.
void mix_tone(dsp_state &s, std::vector<uint8_t> &payload)
{
    line_tone &t = s.tone;
    bool ulaw = frame_type(s) == 0;
    for (size_t i = 0; i < payload.size() && t.samples_left > 0; i++, t.sample++, t.samples_left--) {
        double at = 2 * M_PI * t.sample / 8000.0;
        int sample = ulaw ? ulaw2linear(payload[i]) : alaw2linear(payload[i]);
        sample += int(tone_amplitude * (sin(at * t.low) + sin(at * t.high)));
        sample = std::clamp(sample, -32768, 32767);
        payload[i] = ulaw ? linear2ulaw(sample) : linear2alaw(sample);
    }
}

int32_t int_arg(const devsim_ioctl_call &call)
{
    if (call.arg == DEVPROTO_ARG_VALUE)
        return static_cast<int32_t>(call.value);
    int32_t v = 0;
    memcpy(&v, call.bytes.data(), std::min(call.bytes.size(), sizeof v));
    return v;
}

void put_u16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, sizeof v);
}

// RTP order to the DSP's pair-swapped order, and back.
void swap_into(uint8_t *out, const uint8_t *in, size_t len)
{
    for (size_t i = 0; i < len; i += 2) {
        out[i] = i + 1 < len ? in[i + 1] : 0;
        out[i + 1] = in[i];
    }
}

std::vector<uint8_t> unswap(const uint8_t *in, size_t len)
{
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i + 1 < len; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
    if (len & 1)
        out[len - 1] = in[len];
    return out;
}

// At most `n` payload bytes of the `room` a frame has, an odd last byte
// with its pair inside the frame.
size_t fitting(size_t n, size_t room)
{
    n = std::min(n, room);
    if ((n & 1) && n == room)
        n--;
    return n;
}

// The next `n` bytes of the samples source, in a loop; `wrapped` when the
// pass ended with them.
std::vector<uint8_t> take_bytes(dsp_state &s, size_t n, bool &wrapped)
{
    std::vector<uint8_t> out;
    wrapped = false;
    if (s.bytes.empty())
        return out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(s.bytes[s.pos++]);
        if (s.pos == s.bytes.size()) {
            s.pos = 0;
            wrapped = true;
            if (i + 1 < n && frame_type(s) != 0 && frame_type(s) != 1)
                break;
        }
    }
    return out;
}

// The next frame's payload (RTP byte order) and, for T.38, whether it ends
// a message; false when the source has nothing for this period.
bool next_payload(dsp_state &s, std::vector<uint8_t> &payload, bool &last)
{
    int type = frame_type(s);
    last = false;
    if (s.source == dsp_state::silence) {
        if (type != 0 && type != 1)
            return false;
        payload.assign(80, type == 0 ? 0xff : 0xd5);
        return true;
    }
    if (s.source == dsp_state::frames) {
        if (s.lines.empty())
            return false;
        payload = s.lines[s.pos % s.lines.size()];
        s.pos = (s.pos + 1) % s.lines.size();
        last = s.pos == 0;
        return true;
    }
    if (s.bytes.empty())
        return false;
    bool wrapped;
    switch (type) {
    case 0:
    case 1:
        payload = take_bytes(s, 80, wrapped);
        return true;
    case 16:
        // A talkspurt is one pass over the bytes; its silence descriptor follows.
        if (s.sid_next) {
            s.sid_next = false;
            payload = {0x12, 0x34};
            return true;
        }
        payload = take_bytes(s, 10, wrapped);
        payload.resize(10, 0);
        s.sid_next = wrapped;
        return true;
    case 20: {
        static const size_t sizes[4] = {24, 20, 4, 4};
        size_t n = sizes[s.bytes[s.pos] & 3];
        payload = take_bytes(s, n, wrapped);
        return true;
    }
    case 149:
        payload = take_bytes(s, t38_fragment, wrapped);
        last = wrapped;
        return true;
    }
    return false;
}

std::vector<uint8_t> make_frame(dsp_state &s, const std::vector<uint8_t> &payload, bool last)
{
    std::vector<uint8_t> frame(frame_size, 0);
    int type = frame_type(s);
    put_u16(frame.data(), static_cast<uint16_t>(type));
    frame[3] = s.seq++;
    if (type == 149) {
        size_t n = std::min<size_t>(payload.size(), t38_fragment);
        frame[2] = static_cast<uint8_t>(last ? (n + 1) / 2 + 1 : 60);
        put_u16(frame.data() + 6, static_cast<uint16_t>(n | (last ? 0x100 : 0)));
        swap_into(frame.data() + 8, payload.data(), n);
        return frame;
    }
    size_t n = std::min<size_t>(payload.size(), frame_size - 6);
    frame[2] = static_cast<uint8_t>((n + 1) / 2);
    put_u16(frame.data() + 4, s.ts_half);
    s.ts_half = static_cast<uint16_t>(s.ts_half + samples_half(s));
    swap_into(frame.data() + 6, payload.data(), n);
    return frame;
}

std::vector<uint8_t> make_rtp(dsp_state &s)
{
    std::vector<uint8_t> pkt(12, 0);
    pkt[0] = 0x80;
    pkt[2] = static_cast<uint8_t>(s.rtp_seq >> 8);
    pkt[3] = static_cast<uint8_t>(s.rtp_seq);
    s.rtp_seq++;
    uint32_t ts = uint32_t(s.ts_half) << 1;
    for (int i = 0; i < 4; i++)
        pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    int frames = std::max(1, s.period_request);
    for (int f = 0; f < frames; f++) {
        std::vector<uint8_t> payload;
        bool last;
        if (!next_payload(s, payload, last))
            payload.assign(80, 0xff);
        if (g711(s))
            mix_tone(s, payload);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        s.ts_half = static_cast<uint16_t>(s.ts_half + 40);
    }
    return pkt;
}

void append_payload(dsp_state &s, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(s.payload_file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One captured frame (or packet) to the clients; false when there is none.
bool capture_one(devsim_device &dev, dsp_state &s)
{
    if (!running(s))
        return false;
    if (rtp_mode(s)) {
        devsim_send(dev, make_rtp(s), false);
        return true;
    }
    std::vector<uint8_t> payload;
    bool last;
    if (!next_payload(s, payload, last))
        return false;
    if (g711(s))
        mix_tone(s, payload);
    std::vector<uint8_t> earpiece;
    if (devsim_bridge_capture(dev, frame_type(s), payload, earpiece) && !earpiece.empty())
        append_payload(s, earpiece);
    devsim_send(dev, make_frame(s, payload, last), false);
    return true;
}

bool read_source(dsp_state &s, const std::string &kind, const std::string &file)
{
    std::ifstream in(phone_path(file), std::ios::binary);
    if (!in)
        return false;
    if (kind == "samples") {
        s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        s.source = dsp_state::samples;
    } else {
        s.lines.clear();
        std::string line;
        while (std::getline(in, line)) {
            std::vector<uint8_t> bytes;
            if (!line.empty() && devsim_unhex(line, bytes))
                s.lines.push_back(bytes);
        }
        s.source = dsp_state::frames;
    }
    s.pos = 0;
    return true;
}

// A mode word from the open `client`: a stop ends that open's function
// (the voice function when no open runs either).
void set_mode(dsp_state &s, int client, uint32_t mode)
{
    if (mode == mode_stop) {
        if (client == s.playback_client) {
            s.playback_client = -1;
        } else if (client == s.voice_client || s.voice_client < 0) {
            s.mode = mode_stop;
            s.voice_client = -1;
            s.tone.samples_left = 0;
        }
    } else if (mode & 0x80000000u) {
        s.mode = mode;
        s.voice_client = client;
        s.tone.samples_left = 0;
        s.next_due = devsim_now_ms() + period_ms(s);
    } else {
        s.playback_client = client;
    }
}

long number(std::string_view word, bool &ok)
{
    std::string text(word);
    char *end;
    long v = strtol(text.c_str(), &end, 0);
    ok = !text.empty() && *end == '\0';
    return v;
}

} // namespace

int devsim_dsp_ioctl(devsim_device &dev, devsim_client &client, const devsim_ioctl_call &call,
                     std::vector<uint8_t> &out)
{
    dsp_state &s = state_of(dev);
    auto f = s.failures.find(call.request);
    if (f != s.failures.end() && f->second.count > 0) {
        f->second.count--;
        return -f->second.error;
    }
    int32_t value = int_arg(call);
    switch (call.request) {
    case req_chip:
        std::fill(out.begin(), out.end(), 0);
        memcpy(out.data(), s.chip.c_str(), std::min(out.size(), s.chip.size() + 1));
        break;
    case req_caps:
        std::fill(out.begin(), out.end(), 0);
        memcpy(out.data(), &s.caps, std::min(out.size(), sizeof s.caps));
        break;
    case req_mode: {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", static_cast<uint32_t>(value));
        set_mode(s, client.id, static_cast<uint32_t>(value));
        devsim_record_event(dev.record, client.id, "mode", hex);
        break;
    }
    case req_period:
        s.period_request = value;
        devsim_record_event(dev.record, client.id, "period", std::to_string(value));
        break;
    case req_vad:
        devsim_record_event(dev.record, client.id, "vad", std::to_string(value));
        break;
    case req_connect:
        devsim_bridge_connect(dev, value != 0);
        devsim_record_event(dev.record, client.id, "connect", std::to_string(value));
        break;
    case req_dtmf:
        devsim_record_event(dev.record, client.id, "dtmf", std::to_string(value - 0x8100));
        if ((value & 0xff00) == 0x8200)
            start_tone(s, value & 0xff);
        break;
    }
    return 0;
}

void devsim_dsp_write(devsim_device &dev, devsim_client &client, std::span<const uint8_t> frame)
{
    dsp_state &s = state_of(dev);
    if (rtp_mode(s)) {
        if (frame.size() < 12)
            return;
        size_t hdr = 12 + 4 * (frame[0] & 0x0f);
        uint32_t ts = uint32_t(frame[4]) << 24 | uint32_t(frame[5]) << 16 | uint32_t(frame[6]) << 8 | frame[7];
        size_t n = frame.size() > hdr ? frame.size() - hdr : 0;
        devsim_record_event(dev.record, client.id, "rtp",
                            std::to_string(frame[1] & 0x7f) + " " + std::to_string(frame[2] << 8 | frame[3]) + " " +
                                std::to_string(ts) + " " + std::to_string(n),
                            false);
        append_payload(s, std::vector<uint8_t>(frame.begin() + long(std::min(hdr, frame.size())), frame.end()));
        return;
    }
    if (frame.size() < 8)
        return;
    uint16_t type, ts;
    memcpy(&type, frame.data(), sizeof type);
    memcpy(&ts, frame.data() + 4, sizeof ts);
    int words = frame[2];
    std::string detail = std::to_string(type) + " " + std::to_string(words) + " " + std::to_string(frame[3]) + " " +
                         std::to_string(ts);
    std::vector<uint8_t> payload;
    if (type == 149) {
        uint16_t word;
        memcpy(&word, frame.data() + 6, sizeof word);
        size_t n = fitting(word & 0xff, frame.size() - 8);
        payload = unswap(frame.data() + 8, n);
        detail += " " + std::to_string(n) + (word & 0x100 ? " last" : "");
    } else {
        payload = unswap(frame.data() + 6, fitting(size_t(words) * 2, frame.size() - 6));
    }
    devsim_record_event(dev.record, client.id, "frame", detail, false);
    if (!devsim_bridge_play(dev, type, payload))
        append_payload(s, payload);
}

void devsim_dsp_tone_to_line(const std::string &ctl_name, int code)
{
    auto node = voice_nodes().find(dsp_number(ctl_name, "vpdspctl"));
    if (node == voice_nodes().end())
        return;
    if (std::shared_ptr<dsp_state> s = node->second.lock())
        start_tone(*s, code);
}

long devsim_dsp_pace(devsim_device &dev, long now)
{
    dsp_state &s = state_of(dev);
    if (!running(s) || !s.clock || dev.clients.empty())
        return -1;
    // A late devsim catches up by a few frames, not by a burst.
    if (now - s.next_due > 10 * period_ms(s))
        s.next_due = now;
    while (s.next_due <= now) {
        capture_one(dev, s);
        s.next_due += period_ms(s);
    }
    return s.next_due - now;
}

std::string devsim_dsp_command(devsim_device &dev, const std::vector<std::string_view> &w)
{
    dsp_state &s = state_of(dev);
    std::string_view sub = w.size() > 2 ? w[2] : "";
    bool ok = true;
    if (sub == "chip" && w.size() == 4) {
        s.chip = std::string(w[3]);
    } else if (sub == "caps" && w.size() == 4) {
        s.caps = static_cast<uint32_t>(number(w[3], ok));
    } else if (sub == "fail" && w.size() == 6) {
        bool ok1, ok2, ok3;
        uint64_t request = static_cast<uint64_t>(number(w[3], ok1));
        failure f{static_cast<int>(number(w[4], ok2)), static_cast<int>(number(w[5], ok3))};
        ok = ok1 && ok2 && ok3 && f.error > 0 && f.error < 4096;
        if (ok)
            s.failures[request] = f;
    } else if (sub == "source" && w.size() == 4 && w[3] == "silence") {
        s.source = dsp_state::silence;
    } else if (sub == "source" && w.size() == 5 && (w[3] == "samples" || w[3] == "frames")) {
        if (!read_source(s, std::string(w[3]), std::string(w[4])))
            return "error cannot read " + std::string(w[4]);
    } else if (sub == "pace" && w.size() == 4 && (w[3] == "clock" || w[3] == "tick")) {
        s.clock = w[3] == "clock";
        s.next_due = devsim_now_ms() + period_ms(s);
    } else if (sub == "tick" && w.size() == 4) {
        long n = number(w[3], ok);
        if (!ok || n < 0 || n > 10000)
            return "error usage: dsp NODE tick N";
        long sent = 0;
        while (sent < n && capture_one(dev, s))
            sent++;
        return "ok " + std::to_string(sent);
    } else if (sub == "ts" && w.size() == 4) {
        s.ts_half = static_cast<uint16_t>(number(w[3], ok));
    } else if (sub == "mode" && w.size() == 3) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", s.mode);
        return std::string("ok ") + hex;
    } else {
        return "error usage: dsp NODE chip|caps|fail|source|pace|tick|ts|mode ...";
    }
    return ok ? "ok" : "error bad number";
}
