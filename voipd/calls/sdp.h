// SDP offer and answer over the SIP stack's SDP records: the codec lists
// of lines and accounts, the offers, the answers (one media line per
// offered one), the hold forms and the reading of a far end's SDP for the
// media channel.
#pragma once

#include <string>
#include <vector>

#include <sys/time.h>

#include <osipparser2/sdp_message.h>

struct line;
struct call;
struct device_info;
struct vgw_map_item;

// A codec list: audio entries in order, each one payload and its rtpmap.
struct sdp_codec {
    int pt;
    std::string name;  // SDP encoding name, "PCMU/8000"
};
struct sdp_context {
    std::vector<sdp_codec> codecs;
};

sdp_context *sdp_context_create();
void sdp_context_destroy(sdp_context *ctx);
int add_media(sdp_context *ctx, int pt, const char *name);
// Fills `ctx` from the audio devices of `devices` (each known codec once,
// in the gateway's order, at its static payload type; telephone-event
// last in RFC 2833 mode). The kept vgw format names follow this list.
void sdp_context_fill(sdp_context *ctx, device_info *const *devices, int count);
// The line's list from its gateway information.
int line_media_init(line *l);

// Announced packet time (-1: none).
extern int gi_set_ptime;

// Where and as whom the SDP is sent.
struct sdp_local {
    std::string addr;       // the channel's local RTP address
    int port = 0;           // and port
    std::string user_agent; // empty: the built-in names
    bool key_method = false;  // carry "L-JBomsj" on the first media line
};

sdp_message_t *sdp_build_offer(const sdp_context *ctx, const sdp_local &local);
// The answer to `offer`: 0 with *out set, else the status to refuse the
// offer with (488: no common codec, or only telephone events). Telephone
// events are answered only when offered, at the offered number.
int sdp_build_answer(const sdp_context *ctx, sdp_message_t *offer, const sdp_local &local, sdp_message_t **out);
sdp_message_t *sdp_build_t38(const sdp_local &local);
// The hold form of a local SDP (version + 1, c=0.0.0.0, a=sendonly); the
// given SDP's version becomes + 2, so the resume carries a higher one.
sdp_message_t *line_create_hold_sdp(sdp_message_t *sdp);

// A later SDP of the same session: the session id of `prev`, its version
// plus one.
void sdp_follow_version(sdp_message_t *next, sdp_message_t *prev);
// An offer that holds the call: c=0.0.0.0 at either level, a=sendonly or
// a=inactive (session level or the first audio line).
bool sdp_is_hold(sdp_message_t *sdp);
int sdp_get_ptime(sdp_message_t *sdp);
int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *encoding);
int is_t38(line *l, sdp_message_t *sdp);

// What a far end's SDP settles for the channel: the first audio line with
// a port and a codec vgw knows.
struct sdp_media_choice {
    vgw_map_item *row = nullptr;
    int pt = -1;          // the negotiated payload number
    int clock_rate = 8000;
    int ptime = 0;
    std::string addr;     // connection address text (media, else session level)
    int port = 0;
};
int sdp_choose_media(sdp_message_t *sdp, sdp_media_choice *out);

// The SDP's text, empty when it cannot be written.
std::string sdp_text(sdp_message_t *sdp);
// Parses a body; none when it is not an SDP.
sdp_message_t *sdp_parse_text(const char *text);
