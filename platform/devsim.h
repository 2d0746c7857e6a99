// devsim's own structures: the devices it plays, their clients and what it
// records of them. Private to devsim's files.
#pragma once

#include "devproto.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a device saw of one event name ("open", "write", "kick",
// "ioctl:0x40045609", ...): how often, when (milliseconds on devsim's
// monotonic clock) and the detail of the last one.
struct devsim_stats {
    long count = 0;
    std::vector<long> times;
    std::string last;                // see devsim_last
    std::vector<uint8_t> last_bytes;  // a frame's bytes, put into hexadecimal only when asked
    bool last_is_bytes = false;
};

struct devsim_record {
    std::map<std::string, devsim_stats> events;
    FILE *log = nullptr;  // "/var/log/devsim/<device>.log" under the root
};

struct devsim_device;

// One open of a device node.
struct devsim_client {
    int id;
    devsim_device *device;
    int control;    // the connection to the node's socket
    int data = -1;  // devsim's end of the data socket pair, -1 until opened
    int flags = 0;  // the program's open flags
};

struct devsim_ioctl_call {
    uint64_t request;
    devproto_arg arg;
    uint64_t value;
    std::vector<uint8_t> bytes;
};

// An answer a test scripted for one request: result >= 0, or -errno.
struct devsim_answer {
    int result = 0;
    bool has_bytes = false;
    std::vector<uint8_t> bytes;
};

// A kind of device and how devsim plays it. Later devices add rows and
// hooks here; the messages of devproto.h stay as they are.
struct devsim_kind {
    const char *name;
    const char *node;  // node names of this kind start with it ("kbd", "vpdsp0", ...)
    int max_clients;   // opens at one time (0: any); one more gets EBUSY
    // The device's answer to an ioctl that no test scripted: `out` starts as
    // the argument bytes; returns the result or -errno.
    int (*ioctl)(devsim_device &, devsim_client &, const devsim_ioctl_call &, std::vector<uint8_t> &out);
    // A frame the program wrote (already recorded as "write").
    void (*write)(devsim_device &, devsim_client &, std::span<const uint8_t> frame);
    // Work due by devsim's clock (frames a device sends on its own); the
    // milliseconds until it is due again, -1 for none.
    long (*pace)(devsim_device &, long now_ms) = nullptr;
    // The kind's own control command ("dsp NODE ..."): its reply line.
    std::string (*command)(devsim_device &, const std::vector<std::string_view> &words) = nullptr;
    // A device that takes written frames at its own pace: the milliseconds
    // until it takes the next one (0: now). Until then its clients' frames
    // wait in their sockets, which poll writable only while there is room.
    long (*intake_wait)(devsim_device &, long now_ms) = nullptr;
};

struct devsim_device {
    std::string name;                // "kbd", "vpdsp0": the first node's file name
    std::vector<std::string> paths;  // the nodes as programs name them
    const devsim_kind *kind;
    std::vector<int> listeners;
    std::vector<devsim_client *> clients;  // the opens now
    std::map<uint64_t, devsim_answer> answers;
    devsim_record record;
    std::vector<uint8_t> frame;  // the display's last frame
    std::shared_ptr<void> state;  // the kind's own state
};

// devsim_kinds.cpp
const devsim_kind *devsim_kind_for(std::string_view node_name);

// devsim_record.cpp
long devsim_now_ms();
void devsim_record_open(devsim_record &rec, const std::string &file);
void devsim_record_close(devsim_record &rec);
// Counts the event; with `log`, also writes the line "<ms> <client> <event> <detail>".
// The lines reach their files at the next devsim_record_flush, which devsim
// calls before it sends anything and before it waits: whoever learns from
// devsim that something happened finds it in the log.
void devsim_record_event(devsim_record &rec, int client, const std::string &event, const std::string &detail,
                         bool log = true);
// The same for an event whose detail is the hexadecimal of `bytes` (a
// frame): the file gets the line as devsim_record_event writes it.
void devsim_record_bytes(devsim_record &rec, int client, const std::string &event, std::span<const uint8_t> bytes,
                         bool log = true);
// The detail of the last event.
std::string devsim_last(const devsim_stats &s);
void devsim_record_flush();
const devsim_stats *devsim_record_find(const devsim_record &rec, const std::string &event);
void devsim_record_reset(devsim_record &rec);
std::string devsim_hex(std::span<const uint8_t> bytes);
bool devsim_unhex(std::string_view text, std::vector<uint8_t> &bytes);
std::string devsim_request_name(uint64_t request);

// devsim.cpp: delivers a frame to every open client of the device; the
// number of clients that took it. Without `log` the frame is counted as
// "send" but not written to the device's log file.
int devsim_send(devsim_device &dev, std::span<const uint8_t> frame, bool log = true);

// devsim_dsp.cpp: the DSP voice node.
int devsim_dsp_ioctl(devsim_device &, devsim_client &, const devsim_ioctl_call &, std::vector<uint8_t> &out);
void devsim_dsp_write(devsim_device &, devsim_client &, std::span<const uint8_t> frame);
long devsim_dsp_pace(devsim_device &, long now_ms);
std::string devsim_dsp_command(devsim_device &, const std::vector<std::string_view> &words);
// How long the DSP sounds a key tone.
constexpr long devsim_dsp_tone_ms = 100;
// A key tone into the call that the control node `ctl_name` ("vpdspctl",
// "vpdspctl1") was asked for: its DSP's voice node sends it in band.
void devsim_dsp_tone_to_line(const std::string &ctl_name, int code);

// devsim_dsp_bridge.cpp: the conference bridge of the DSP nodes that request 26 connected. The capture and play
// hooks take G.711 payloads of a connected node while two or more are
// connected and return true; the capture fills `earpiece` on the node that
// carries the handset.
void devsim_bridge_connect(devsim_device &, bool connected);
bool devsim_bridge_capture(devsim_device &, int type, std::vector<uint8_t> &payload, std::vector<uint8_t> &earpiece);
bool devsim_bridge_play(devsim_device &, int type, const std::vector<uint8_t> &payload);

// devsim_dspctl.cpp: the DSP control node.
int devsim_dspctl_ioctl(devsim_device &, devsim_client &, const devsim_ioctl_call &, std::vector<uint8_t> &out);
long devsim_dspctl_pace(devsim_device &, long now_ms);
std::string devsim_dspctl_command(devsim_device &, const std::vector<std::string_view> &words);

// devsim_audio.cpp: the sound device and the general-purpose lines.
int devsim_gpio_ioctl(devsim_device &, devsim_client &, const devsim_ioctl_call &, std::vector<uint8_t> &out);
std::string devsim_gpio_command(devsim_device &, const std::vector<std::string_view> &words);
void devsim_audio_write(devsim_device &, devsim_client &, std::span<const uint8_t> frame);
long devsim_audio_pace(devsim_device &, long now_ms);
long devsim_audio_intake_wait(devsim_device &, long now_ms);

// devsim_control.cpp: runs one text command of the control socket and
// returns its reply line (without the newline).
std::string devsim_command(std::vector<std::unique_ptr<devsim_device>> &devices, std::string_view line);

// devsim.cpp: the server. It serves each device's nodes and the control
// socket "/tmp/devsim.ctl" under the root until `stop_fd` turns readable.
struct devsim_server;
devsim_server *devsim_create();
void devsim_destroy(devsim_server *server);  // also removes the sockets it made
// A device served at `paths` (the first names it); false with `error` set.
bool devsim_add_device(devsim_server *server, const std::vector<std::string> &paths, std::string &error);
bool devsim_listen_control(devsim_server *server, std::string &error);
void devsim_run(devsim_server *server, int stop_fd);
