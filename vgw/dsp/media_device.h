// Media devices: the objects through which channels reach audio and fax
// hardware. Each device has a table of ten operations; a channel of a device
// is named by the handle its `open` returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A codec or data format as a device offers and completes it.
struct media_format {
    std::string name;
    uint8_t payload_type = 0;  // 255: matched by name only
    uint32_t bit_rate = 0;
    uint32_t clock_rate = 0;
    uint16_t frame_bytes = 0;
    uint16_t frame_samples = 0;
    uint16_t frames_per_packet = 0;
    uint16_t frame_ms = 0;
};

// What a device tells about itself: type "audio", "input" or "data", its
// name and the formats it offers, in order of preference.
struct media_device_info {
    std::string type;
    std::string name;
    std::vector<media_format> formats;
};

struct media_device;

// Poll events of a device channel.
enum {
    MEDIA_EVENT_READ = 1,   // the device has audio to read
    MEDIA_EVENT_WRITE = 4,  // the device takes audio
};

// Called when a polled channel is ready: (context, device, events, RTP
// timestamp of the packet the device holds).
typedef int (*media_device_callback)(void *context, media_device *dev, int events, uint32_t timestamp);

struct media_device_ops {
    void (*release)(media_device *dev);
    // Handle (0 or more) or -1. `owner` is the control connection's descriptor.
    int (*open)(media_device *dev, media_format *fmt, int owner, int mode);
    void (*close)(media_device *dev, int handle);
    // Chooses the channel's codec and completes `fmt`: 0, or -1.
    int (*setfmt)(media_device *dev, int handle, media_format *fmt);
    const media_format *(*getfmt)(media_device *dev, int handle);
    // One RTP packet towards the device (none and 0: nothing to play now).
    int (*write)(media_device *dev, int handle, const uint8_t *packet, int length);
    // Fills the RTP packet whose header the caller wrote; its length, 0 when
    // nothing is ready, -1.
    int (*read)(media_device *dev, int handle, uint8_t *buffer, int size);
    // A context or a callback enables the events, neither disables them.
    int (*poll)(media_device *dev, int handle, int events, void *context, media_device_callback callback);
    int (*skip)(media_device *dev, int handle, const uint8_t *packet, int length);
    // Connection control: 1 connect, 0 disconnect.
    int (*ctrl)(media_device *dev, int handle, int value);
};

struct vpdsp_record;
struct vpdsp_chan;
struct vpdsp_codec_row;

struct media_device {
    const media_device_ops *ops = nullptr;
    media_device_info info;
    bool hw_jitter = false;  // takes RTP packets as they arrive and buffers them itself
    bool data = false;       // its channels carry data, not RTP-processed audio
    int index = 0;           // the DSP device number
    std::vector<vpdsp_chan *> slots;
    vpdsp_record *record = nullptr;
    const vpdsp_codec_row *rows = nullptr;
    int row_count = 0;
};
