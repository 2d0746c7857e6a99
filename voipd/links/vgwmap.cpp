/*
 * Turns a codec preference string into a device record that holds copies of built-in codec rows,
 * and searches the map that ties SDP encoding names and payload types to vgw codec names. A
 * preference is cut into tokens, each token is matched to a table row, and the row is copied, so
 * the constant table is not changed. The searches return pointers into one writable map shared by
 * the whole process, so a mark a caller sets in a row stays until it is overwritten or reset.
 */
#include "links/vgwmap.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "agent/agent.h"
#include "agent/phone.h"

namespace {

constexpr media_fmt row(const char *name, uint32_t bitrate, uint16_t bytes, uint16_t samples, uint16_t per_packet,
                        uint16_t ms)
{
    return media_fmt{const_cast<char *>(name), VGW_PT_NONE, bitrate, 8000, bytes, samples, per_packet, ms, nullptr};
}

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '!';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// Exact, case-sensitive match: the length test keeps the five characters of "g729a" from matching
// the four-character row "g729". An unknown name gives -1.
int codec_row(const char *token, size_t len)
{
    for (int i = 0; i < VGW_CODEC_COUNT; i++)
        if (strlen(vgw_codec_table[i].name) == len && strncmp(vgw_codec_table[i].name, token, len) == 0)
            return i;
    return -1;
}

// A codec already in the list counts as success, so its first position stands; false means only
// that the allocation failed.
bool add_row(device_info *dev, int row)
{
    for (int i = 0; i < dev->count; i++)
        if (strcmp(dev->formats[i]->name, vgw_codec_table[row].name) == 0)
            return true;
    auto *fmt = static_cast<media_fmt *>(calloc(1, sizeof(media_fmt)));
    if (!fmt)
        return false;
    media_fmt_copy(fmt, &vgw_codec_table[row]);
    dev->formats[dev->count++] = fmt;
    return true;
}

} // namespace

const media_fmt vgw_codec_table[VGW_CODEC_COUNT] = {
    row("ulaw", 65536, 8, 8, 20, 1),     row("alaw", 65536, 8, 8, 20, 1),   row("g7231", 6554, 24, 240, 1, 30),
    row("g729", 8192, 10, 80, 2, 10),    row("g729a", 8192, 10, 80, 2, 10), row("g729ab", 8192, 10, 80, 2, 10),
    row("gsm", 13200, 33, 160, 1, 20),
};

vgw_map_item vgw_map[] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, nullptr, 0},
    {"GSM/8000", "gsm", 3, 33, 0, 20, nullptr, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, nullptr, 0},
    {"PCMA/8000", "alaw", 8, 8, 0, 1, nullptr, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr, 0},
};

device_info *vgw_codec_preference(const char *value, const char *name)
{
    device_info *dev = create_device_info(0);
    if (!dev)
        return nullptr;
    dev->type = "audio";
    dev->name = strdup(name ? name : "");
    bool ok = true;
    // No value selects the whole table, while a value that is present but names no known codec
    // gives an empty list.
    if (!value) {
        for (int i = 0; i < VGW_CODEC_COUNT && ok; i++)
            ok = add_row(dev, i);
    } else {
        const char *p = value;
        while (ok) {
            p = skip_blanks(p);
            const char *token = p;
            while (is_token_char(*p))
                p++;
            // Parsing ends at the first place where no token starts. With "ulaw, foo:alaw" the
            // unknown "foo" is skipped and the list is ulaw, alaw; with "ulaw;alaw" it stops at
            // the semicolon and holds ulaw alone.
            if (p == token)
                break;
            int i = codec_row(token, size_t(p - token));
            if (i >= 0)
                ok = add_row(dev, i);
            p = skip_blanks(p);
            if (*p == ',' || *p == ':')
                p++;
        }
    }
    if (!ok) {
        device_info_destroy(dev);
        return nullptr;
    }
    return dev;
}

device_info *build_vgw_info(int account, const char *name)
{
    return vgw_codec_preference(getcfg(strf("P%d_AUDIO_CODEC_PREFERENCE", account).c_str()), name);
}

vgw_map_item *find_vgw_item_by_sdp(const char *text)
{
    for (vgw_map_item *it = vgw_map; text && it->sdp_name; it++)
        if (strncasecmp(text, it->sdp_name, strlen(it->sdp_name)) == 0)
            return it;
    return nullptr;
}

vgw_map_item *find_vgw_item_by_vgw(const char *text)
{
    // The whole row name must be present in the text, so "g72" finds nothing; a null text ends the
    // loop before its first comparison.
    for (vgw_map_item *it = vgw_map; text && it->sdp_name; it++)
        if (strncmp(text, it->vgw_name, strlen(it->vgw_name)) == 0)
            return it;
    return nullptr;
}

vgw_map_item *find_vgw_item_by_pt(int pt)
{
    for (vgw_map_item *it = vgw_map; it->sdp_name; it++)
        if (it->payload_type == pt)
            return it;
    return nullptr;
}

void vgw_map_reset()
{
    // Clears the offer marks only; the matched names stay.
    for (vgw_map_item *it = vgw_map; it->sdp_name; it++)
        it->offered = 0;
}

void vgw_map_print()
{
    for (const vgw_map_item *it = vgw_map; it->sdp_name; it++)
        vlog("%s\t%s\t%s\t%d", it->sdp_name, it->vgw_name, it->matched ? it->matched : "", it->offered);
}
