// The vgw control protocol: the records that voipd and vgw exchange and the
// functions that encode, decode, copy, compare and free them.
//
// A message is a 16-bit payload length in host byte order followed by the
// payload, whose first byte is the opcode. A request has an odd opcode, its
// reply the opcode plus one; an error reply is [0][0][text]. Numbers inside
// payloads are in host byte order, socket addresses in network byte order.
//
// Every function returns -1 on failure. Encoders take the record, the output
// buffer and the room left in it and return the bytes written; decoders take
// the input, the bytes available and the record to fill (zeroed, with the
// list capacity in its count) and return the bytes used. A decoder that fails
// part-way leaves what it decoded in the record, counted, for the free
// functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

enum {
    VGW_OP_ERROR = 0,
    VGW_OP_GETINFO = 1,
    VGW_OP_OPEN_CHANNEL = 3,
    VGW_OP_SET_CHANNEL_INFO = 5,
    VGW_OP_SET_CHANNEL_ENABLE = 7,
    VGW_OP_CLOSE_CHANNEL = 9,
    VGW_OP_SELECT_EVENT = 11,
    VGW_OP_SEND_EVENT = 13,
    VGW_OP_SET_SESSION_ATTR = 15,
};

// Event type of VGW_OP_SEND_EVENT that plays RFC 2833 keys on a channel.
enum { VGW_EVENT_RFC2833 = 6 };

enum {
    VGW_NAME_SIZE = 32,
    VGW_MEDIA_FMT_SIZE = 51,
    VGW_DEVICE_INFO_SIZE = 34,       // without its formats
    VGW_GATEWAY_INFO_SIZE = 35,      // without its devices
    VGW_SIN_SIZE = 6,
    VGW_CHANNEL_INFO_SIZE = 33,      // without a media format
    VGW_CHANNEL_INFO_FMT_SIZE = 84,  // with one
    VGW_MAX_FORMATS = 16,            // per device
    VGW_MAX_DEVICES = 16,            // per gateway
};

// Payload type of a format that has no static one and is matched by name.
enum { VGW_PT_NONE = 255 };

// The optional named-value set of a format (the utility library's). The
// codec only carries the pointer; a program that uses such sets registers
// how to copy and free them (vgwproto_set_dataset_ops).
struct dataset;

struct media_fmt {
    char *name;  // owned
    uint8_t payload_type;
    uint32_t bitrate;
    uint32_t clock_rate;  // Hz
    uint16_t frame_bytes;
    uint16_t frame_samples;
    uint16_t frames_per_packet;
    uint16_t frame_ms;
    dataset *params;  // optional, owned; voipd leaves it NULL
};

struct device_info {
    const char *type;  // "audio", "video", "input" or "data" (constant texts)
    char *name;        // owned
    int32_t count;     // formats held; a decoder reads it as the capacity
    media_fmt *formats[VGW_MAX_FORMATS];  // owned
};

struct media_gateway_info {
    char *name;     // owned
    int32_t count;  // devices held; a decoder reads it as the capacity
    device_info *devices[VGW_MAX_DEVICES];  // owned
};

struct channel_info {
    uint32_t id;
    uint32_t rtp_session;
    uint32_t mode;  // bit 0 send, bit 1 receive; only the low byte travels
    sockaddr_in *local_rtp;  // each address optional and owned
    sockaddr_in *local_rtcp;
    sockaddr_in *remote_rtp;
    sockaddr_in *remote_rtcp;
    media_fmt *fmt;  // optional, owned
};

// Where the failure lines go: a function given the codec's source name
// ("vgwproto") and the failing function's name. Unset (or NULL), a line
// "vgwproto: FUNCTION FAILED (<function>)" goes to standard error.
typedef void (*vgwproto_warn_fn)(const char *source, const char *function);
void vgwproto_set_warn(vgwproto_warn_fn fn);

// How formats' named-value sets are copied and freed. Unset, a copy carries
// no set and a free leaves the set alone.
typedef dataset *(*vgwproto_dataset_copy_fn)(const dataset *set);
typedef void (*vgwproto_dataset_free_fn)(dataset *set);
void vgwproto_set_dataset_ops(vgwproto_dataset_copy_fn copy, vgwproto_dataset_free_fn release);

int encode_media_fmt(const media_fmt *fmt, uint8_t *buf, size_t room);
int decode_media_fmt(const uint8_t *buf, size_t len, media_fmt *fmt);

// A count outside 0-16 cannot be encoded. A device announcing more formats
// than the capacity keeps the first ones; the bytes of the others that are
// present are passed over, so a following record is read from its start.
int encode_device_info(const device_info *dev, uint8_t *buf, size_t room);
int decode_device_info(const uint8_t *buf, size_t len, device_info *dev);

int encode_media_gateway_info(const media_gateway_info *gw, uint8_t *buf, size_t room);
int decode_media_gateway_info(const uint8_t *buf, size_t len, media_gateway_info *gw);

// NULL encodes as six zero bytes, which decode as NULL; an address of
// another family than AF_INET gives -1. decode_sin returns a new address
// (free it with free) or NULL.
int encode_sin(const sockaddr_in *addr, uint8_t *buf);
sockaddr_in *decode_sin(const uint8_t *buf);

int encode_channel_info(const channel_info *ci, uint8_t *buf, size_t room);
int decode_channel_info(const uint8_t *buf, size_t len, channel_info *ci);

int media_fmt_copy(media_fmt *dst, const media_fmt *src);
// 0 when a's payload type is not 255 and equals b's, else 0 when the names
// are equal (case-sensitive), else -1.
int media_fmt_compare(const media_fmt *a, const media_fmt *b);
// Frees the members (name, named values), not the record.
void media_fmt_free(media_fmt *fmt);

// Absent source members leave the destination's as they are; present ones
// replace them.
int channel_info_copy(channel_info *dst, const channel_info *src);
// Frees the members, not the record, and leaves them NULL.
void channel_info_free(channel_info *ci);

// A new zeroed device record (calloc) whose count is the capacity `capacity`
// (at most 16), for a decoder; NULL when out of memory.
device_info *create_device_info(int32_t capacity);
// Frees the name and the formats (records too), not the record; count 0.
void device_info_free(device_info *dev);
// device_info_free, then the record.
void device_info_destroy(device_info *dev);
// Frees the name and the devices (records too), not the record; count 0.
void media_gateway_info_free(media_gateway_info *gw);
