/*
 * Packs media formats, devices, gateways and channels into byte records and back, and copies,
 * compares and frees them. The records nest: gateway functions call device functions, which call
 * media format functions, and each level advances by the byte count the inner call returned.
 * Decoded names, addresses and formats are heap memory owned by the record, so a decode, even a
 * failed one, is paired with the matching free function. The only changeable shared state is three
 * hooks, for warnings and for parameter sets, to be registered before records are handled.
 */
#include "vgwproto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static vgwproto_warn_fn warn_hook;
static vgwproto_dataset_copy_fn dataset_copy_hook;
static vgwproto_dataset_free_fn dataset_free_hook;

void vgwproto_set_warn(vgwproto_warn_fn fn)
{
    warn_hook = fn;
}

// The two belong together: whatever `copy` returns is later handed to `release` by media_fmt_free.
void vgwproto_set_dataset_ops(vgwproto_dataset_copy_fn copy, vgwproto_dataset_free_fn release)
{
    dataset_copy_hook = copy;
    dataset_free_hook = release;
}

// Nested encoders report at their own level too, so one format that lacks room in a gateway record
// gives three lines, innermost function first.
static void failed(const char *function)
{
    if (warn_hook)
        warn_hook("vgwproto", function);
    else
        fprintf(stderr, "vgwproto: FUNCTION FAILED (%s)\n", function);
}

static const char *const device_types[] = {"audio", "video", "input", "data"};

// The wire code is the table index plus one, so "video" at index 1 gives 2, and decode_device_info
// subtracts one again. A null or unknown type gives -1.
static int device_type_code(const char *type)
{
    for (int i = 0; type && i < 4; i++)
        if (strcmp(type, device_types[i]) == 0)
            return i + 1;
    return -1;
}

// memcpy because fields sit at odd offsets, such as the bitrate at 33, where a direct integer
// access could be misaligned.
static void put_u16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static void put_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

static uint16_t get_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

static uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A zero-filled 32-byte field; a name of 32 characters or more fills it
// without terminator.
static void put_name(uint8_t *p, const char *name)
{
    // The zero padding is what ends a shorter name for get_name.
    memset(p, 0, VGW_NAME_SIZE);
    if (name)
        memcpy(p, name, strnlen(name, VGW_NAME_SIZE));
}

static char *get_name(const uint8_t *p)
{
    // strndup stops at 32 bytes and adds its own terminator, so a name that fills the field still
    // comes back whole, as memory the caller frees.
    return strndup(reinterpret_cast<const char *>(p), VGW_NAME_SIZE);
}

int encode_media_fmt(const media_fmt *fmt, uint8_t *buf, size_t room)
{
    if (room < VGW_MEDIA_FMT_SIZE) {
        failed(__func__);
        return -1;
    }
    if (!fmt || !fmt->name)
        return -1;
    // Clears the bytes that no field below covers, 37 and 50, so no stale buffer content goes out.
    memset(buf, 0, VGW_MEDIA_FMT_SIZE);
    put_name(buf, fmt->name);
    buf[32] = fmt->payload_type;
    put_u32(buf + 33, fmt->bitrate);
    put_u32(buf + 38, fmt->clock_rate);
    put_u16(buf + 42, fmt->frame_bytes);
    put_u16(buf + 44, fmt->frame_samples);
    put_u16(buf + 46, fmt->frames_per_packet);
    put_u16(buf + 48, fmt->frame_ms);
    return VGW_MEDIA_FMT_SIZE;
}

int decode_media_fmt(const uint8_t *buf, size_t len, media_fmt *fmt)
{
    if (len < VGW_MEDIA_FMT_SIZE)
        return -1;
    fmt->name = get_name(buf);
    if (!fmt->name)
        return -1;
    fmt->payload_type = buf[32];
    fmt->bitrate = get_u32(buf + 33);
    fmt->clock_rate = get_u32(buf + 38);
    fmt->frame_bytes = get_u16(buf + 42);
    fmt->frame_samples = get_u16(buf + 44);
    fmt->frames_per_packet = get_u16(buf + 46);
    fmt->frame_ms = get_u16(buf + 48);
    fmt->params = nullptr;
    return VGW_MEDIA_FMT_SIZE;
}

int encode_device_info(const device_info *dev, uint8_t *buf, size_t room)
{
    if (room < VGW_DEVICE_INFO_SIZE)
        return -1;
    // Type and count are checked before the first byte is written. With 16 formats a device takes
    // at most 34 + 16 * 51 = 850 bytes.
    int code = device_type_code(dev->type);
    if (code < 0 || dev->count < 0 || dev->count > VGW_MAX_FORMATS) {
        failed(__func__);
        return -1;
    }
    buf[0] = static_cast<uint8_t>(code);
    put_name(buf + 1, dev->name);
    buf[33] = static_cast<uint8_t>(dev->count);
    size_t used = VGW_DEVICE_INFO_SIZE;
    for (int i = 0; i < dev->count; i++) {
        // room - used cannot wrap, since every encoder checks its room before writing and returns
        // no more than it was given. A null format or one without a name fails the whole device.
        int n = encode_media_fmt(dev->formats[i], buf + used, room - used);
        if (n < 0) {
            failed(__func__);
            return -1;
        }
        used += n;
    }
    return static_cast<int>(used);
}

// Clamps a count to 0..limit, so with limit 16, -3 gives 0 and 20 gives 16. Decoders and free
// functions rely on it to stay inside the fixed pointer arrays.
static int32_t capacity(int32_t count, int32_t limit)
{
    return count < 0 ? 0 : count > limit ? limit : count;
}

int decode_device_info(const uint8_t *buf, size_t len, device_info *dev)
{
    int32_t count = capacity(dev->count, VGW_MAX_FORMATS);
    dev->count = 0;  // from here on: the formats decoded so far
    if (len < VGW_DEVICE_INFO_SIZE || buf[0] < 1 || buf[0] > 4)
        return -1;
    // Points into the constant table, so device_info_free leaves it alone, unlike the name.
    dev->type = device_types[buf[0] - 1];
    dev->name = get_name(buf + 1);
    int32_t wire_count = buf[33];
    if (wire_count < count)
        count = wire_count;
    size_t used = VGW_DEVICE_INFO_SIZE;
    for (int32_t i = 0; i < count; i++) {
        // Zeroed memory keeps name and params null, so media_fmt_free also works on a format whose
        // decoding failed.
        auto *fmt = static_cast<media_fmt *>(calloc(1, sizeof(media_fmt)));
        int n = fmt ? decode_media_fmt(buf + used, len - used, fmt) : -1;
        if (n < 0) {
            if (fmt)
                media_fmt_free(fmt);
            free(fmt);
            return -1;
        }
        // Counted only once complete, so after a later failure device_info_free finds exactly the
        // formats decoded so far.
        dev->formats[dev->count++] = fmt;
        used += n;
    }
    // formats beyond the capacity belong to this record: pass over them
    size_t skipped = static_cast<size_t>(wire_count - count) * VGW_MEDIA_FMT_SIZE;
    // With capacity 16 and 18 formats announced, 2 * 51 = 102 bytes are passed over, provided that
    // many are left.
    if (len - used >= skipped)
        used += skipped;
    return static_cast<int>(used);
}

int encode_media_gateway_info(const media_gateway_info *gw, uint8_t *buf, size_t room)
{
    if (room < VGW_GATEWAY_INFO_SIZE || gw->count < 0 || gw->count > VGW_MAX_DEVICES) {
        failed(__func__);
        return -1;
    }
    put_name(buf, gw->name);
    buf[32] = 0;
    buf[33] = 0;
    buf[34] = static_cast<uint8_t>(gw->count);
    size_t used = VGW_GATEWAY_INFO_SIZE;
    for (int i = 0; i < gw->count; i++) {
        int n = encode_device_info(gw->devices[i], buf + used, room - used);
        if (n < 0) {
            failed(__func__);
            return -1;
        }
        used += n;
    }
    return static_cast<int>(used);
}

int decode_media_gateway_info(const uint8_t *buf, size_t len, media_gateway_info *gw)
{
    int32_t count = capacity(gw->count, VGW_MAX_DEVICES);
    gw->count = 0;  // from here on: the devices decoded so far
    if (len < VGW_GATEWAY_INFO_SIZE)
        return -1;
    gw->name = get_name(buf);
    if (buf[34] < count)
        count = buf[34];
    size_t used = VGW_GATEWAY_INFO_SIZE;
    for (int32_t i = 0; i < count; i++) {
        device_info *dev = create_device_info(VGW_MAX_FORMATS);
        int n = dev ? decode_device_info(buf + used, len - used, dev) : -1;
        // The failed device is not in the list yet, so it is destroyed here; the earlier ones stay
        // with the gateway for media_gateway_info_free.
        if (n < 0) {
            if (dev)
                device_info_destroy(dev);
            return -1;
        }
        gw->devices[gw->count++] = dev;
        used += n;
    }
    return static_cast<int>(used);
}

int encode_sin(const sockaddr_in *addr, uint8_t *buf)
{
    if (!addr) {
        memset(buf, 0, VGW_SIN_SIZE);
        return VGW_SIN_SIZE;
    }
    if (addr->sin_family != AF_INET)
        return -1;
    // Address and port are already in network byte order in sockaddr_in, so they are copied
    // without conversion.
    memcpy(buf, &addr->sin_addr.s_addr, 4);
    memcpy(buf + 4, &addr->sin_port, 2);
    return VGW_SIN_SIZE;
}

sockaddr_in *decode_sin(const uint8_t *buf)
{
    static const uint8_t zero[VGW_SIN_SIZE] = {};
    if (memcmp(buf, zero, VGW_SIN_SIZE) == 0)
        return nullptr;
    auto *addr = static_cast<sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
    if (!addr)
        return nullptr;
    addr->sin_family = AF_INET;
    memcpy(&addr->sin_addr.s_addr, buf, 4);
    memcpy(&addr->sin_port, buf + 4, 2);
    return addr;
}

int encode_channel_info(const channel_info *ci, uint8_t *buf, size_t room)
{
    if (room < VGW_CHANNEL_INFO_SIZE)
        return -1;
    put_u32(buf, ci->id);
    put_u32(buf + 4, ci->rtp_session);
    buf[8] = static_cast<uint8_t>(ci->mode);
    const sockaddr_in *addrs[] = {ci->local_rtp, ci->local_rtcp, ci->remote_rtp, ci->remote_rtcp};
    // The addresses follow 4 + 4 + 1 = 9 bytes of numbers, 6 bytes each, so the last one covers 27
    // to 32 and the fixed part ends at 33.
    for (int i = 0; i < 4; i++)
        if (encode_sin(addrs[i], buf + 9 + VGW_SIN_SIZE * i) < 0)
            return -1;
    if (!ci->fmt)
        return VGW_CHANNEL_INFO_SIZE;
    if (encode_media_fmt(ci->fmt, buf + VGW_CHANNEL_INFO_SIZE, room - VGW_CHANNEL_INFO_SIZE) < 0)
        return -1;
    return VGW_CHANNEL_INFO_FMT_SIZE;
}

int decode_channel_info(const uint8_t *buf, size_t len, channel_info *ci)
{
    if (len < VGW_CHANNEL_INFO_SIZE)
        return -1;
    ci->id = get_u32(buf);
    ci->rtp_session = get_u32(buf + 4);
    ci->mode = buf[8];
    // Same order as in encode_channel_info, because the position alone tells the addresses apart.
    // The old pointers are overwritten without being freed, so the record must come in empty.
    sockaddr_in **addrs[] = {&ci->local_rtp, &ci->local_rtcp, &ci->remote_rtp, &ci->remote_rtcp};
    for (int i = 0; i < 4; i++)
        *addrs[i] = decode_sin(buf + 9 + VGW_SIN_SIZE * i);
    // The length alone tells whether a format follows: 33 bytes mean none, 34 to 83 are a cut
    // record, and from 84 on one is decoded.
    if (len == VGW_CHANNEL_INFO_SIZE)
        return VGW_CHANNEL_INFO_SIZE;
    if (len < VGW_CHANNEL_INFO_FMT_SIZE)
        return -1;
    auto *fmt = static_cast<media_fmt *>(calloc(1, sizeof(media_fmt)));
    if (!fmt || decode_media_fmt(buf + VGW_CHANNEL_INFO_SIZE, len - VGW_CHANNEL_INFO_SIZE, fmt) < 0) {
        // A plain free is enough, as decode_media_fmt fails only before the format owns a name.
        free(fmt);
        return -1;
    }
    ci->fmt = fmt;
    return static_cast<int>(len);
}

// Takes over the numbers by plain assignment, then replaces both pointers so the two records share
// no memory. Whatever dst owned before is not freed, so dst must be empty.
int media_fmt_copy(media_fmt *dst, const media_fmt *src)
{
    *dst = *src;
    dst->name = src->name ? strdup(src->name) : nullptr;
    dst->params = src->params && dataset_copy_hook ? dataset_copy_hook(src->params) : nullptr;
    return 0;
}

int media_fmt_compare(const media_fmt *a, const media_fmt *b)
{
    // Two formats that both carry 255 are not equal by that alone; they go on to the name
    // comparison.
    if (a->payload_type != VGW_PT_NONE && a->payload_type == b->payload_type)
        return 0;
    if (a->name && b->name && strcmp(a->name, b->name) == 0)
        return 0;
    return -1;
}

void media_fmt_free(media_fmt *fmt)
{
    free(fmt->name);
    fmt->name = nullptr;
    if (fmt->params && dataset_free_hook)
        dataset_free_hook(fmt->params);
    fmt->params = nullptr;
}

static void replace_addr(sockaddr_in **dst, const sockaddr_in *src)
{
    if (!src)
        return;
    // The copy is made before the old address is freed, so the destination keeps its old address
    // when memory runs out.
    auto *copy = static_cast<sockaddr_in *>(malloc(sizeof(sockaddr_in)));
    if (!copy)
        return;
    *copy = *src;
    free(*dst);
    *dst = copy;
}

// Old members of dst are freed on replacement, so dst must be zeroed or hold valid owned pointers.
int channel_info_copy(channel_info *dst, const channel_info *src)
{
    dst->id = src->id;
    dst->rtp_session = src->rtp_session;
    dst->mode = src->mode;
    replace_addr(&dst->local_rtp, src->local_rtp);
    replace_addr(&dst->local_rtcp, src->local_rtcp);
    replace_addr(&dst->remote_rtp, src->remote_rtp);
    replace_addr(&dst->remote_rtcp, src->remote_rtcp);
    if (src->fmt) {
        auto *fmt = static_cast<media_fmt *>(calloc(1, sizeof(media_fmt)));
        if (!fmt)
            return -1;
        // Copied before the old format is released, so src->fmt is still readable should both
        // records point to the same one.
        media_fmt_copy(fmt, src->fmt);
        if (dst->fmt) {
            media_fmt_free(dst->fmt);
            free(dst->fmt);
        }
        dst->fmt = fmt;
    }
    return 0;
}

void channel_info_free(channel_info *ci)
{
    sockaddr_in **addrs[] = {&ci->local_rtp, &ci->local_rtcp, &ci->remote_rtp, &ci->remote_rtcp};
    for (sockaddr_in **addr : addrs) {
        free(*addr);
        *addr = nullptr;
    }
    if (ci->fmt) {
        media_fmt_free(ci->fmt);
        free(ci->fmt);
        ci->fmt = nullptr;
    }
}

// Until a decoder resets it, count is a capacity and the format pointers behind it are all null.
device_info *create_device_info(int32_t cap)
{
    auto *dev = static_cast<device_info *>(calloc(1, sizeof(device_info)));
    if (dev)
        dev->count = capacity(cap, VGW_MAX_FORMATS);
    return dev;
}

void device_info_free(device_info *dev)
{
    free(dev->name);
    dev->name = nullptr;
    for (int32_t i = 0; i < capacity(dev->count, VGW_MAX_FORMATS); i++) {
        // A record fresh from create_device_info counts slots that were never filled.
        if (!dev->formats[i])
            continue;
        media_fmt_free(dev->formats[i]);
        free(dev->formats[i]);
        dev->formats[i] = nullptr;
    }
    dev->count = 0;
}

void device_info_destroy(device_info *dev)
{
    if (!dev)
        return;
    device_info_free(dev);
    free(dev);
}

void media_gateway_info_free(media_gateway_info *gw)
{
    free(gw->name);
    gw->name = nullptr;
    for (int32_t i = 0; i < capacity(gw->count, VGW_MAX_DEVICES); i++) {
        // Accepts null, so empty slots need no check here.
        device_info_destroy(gw->devices[i]);
        gw->devices[i] = nullptr;
    }
    gw->count = 0;
}
