// The two codec tables between vgw's codec names and SDP: the built-in
// codec rows from which an account's preference builds its list, and the
// map of SDP encoding names, static payload types and vgw codec names.
#pragma once

#include <cstdint>

#include "vgwproto.h"

enum { VGW_CODEC_COUNT = 7 };
// ulaw, alaw, g7231, g729, g729a, g729ab, gsm; their payload type is not
// used (it comes from vgw_map).
extern const media_fmt vgw_codec_table[VGW_CODEC_COUNT];

struct vgw_map_item {
    const char *sdp_name;  // none: the end of the map
    const char *vgw_name;
    uint8_t payload_type;
    uint16_t frame_bytes;
    uint16_t frames_per_packet;  // default
    uint16_t frame_ms;
    char *matched;  // the vgw format name matched last (own copy)
    int offered;
};

extern vgw_map_item vgw_map[];

// A new "audio" device record named `name` with copies of the codec rows
// that the preference `value` names, in the order named; all seven when
// `value` is none. Free it with device_info_destroy.
device_info *vgw_codec_preference(const char *value, const char *name);
// The same with the preference P<account>_AUDIO_CODEC_PREFERENCE.
device_info *build_vgw_info(int account, const char *name);

// The first row whose SDP encoding name (any case) is a prefix of `text`.
vgw_map_item *find_vgw_item_by_sdp(const char *text);
// The first row whose vgw codec name is a prefix of `text` ("g7231" finds
// g723, "g729ab" finds g729).
vgw_map_item *find_vgw_item_by_vgw(const char *text);
vgw_map_item *find_vgw_item_by_pt(int pt);
void vgw_map_reset();
void vgw_map_print();
