// SDP offer and answer: codec lists, offers, answers, hold and T.38 forms.
#include "calls/sdp.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "agent/agent.h"
#include "calls/line.h"
#include "links/vgwmap.h"
#include "runtime/sipext.h"

// Zero or below means no ptime line is written. sdp_build_answer overwrites this global whenever
// an offer names a positive packet time, and every SDP that later goes through filter_media_line,
// offers included, then announces that value.
int gi_set_ptime = -1;

namespace {

const char kKeyMethod[] = "L-JBomsj";

// The SDP setters keep the pointer they are given and the message frees it later with osip's
// allocator, so each argument needs its own osip copy; passing c_str() directly would leave a
// dangling pointer.
char *dup(const std::string &text) { return osip_strdup(text.c_str()); }

// The record stays owned by the SDP. A position outside the list gives null, which is_audio
// accepts but port_zero and secure_profile do not, so is_audio has to be tested first.
sdp_media_t *media_at(sdp_message_t *sdp, int pos)
{
    return static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, pos));
}

int media_count(sdp_message_t *sdp) { return osip_list_size(&sdp->m_medias); }

bool is_audio(sdp_media_t *m) { return m && m->m_media && strcasecmp(m->m_media, "audio") == 0; }

// Port 0 is how SDP marks a media line as refused or switched off; a missing port is treated the
// same way.
bool port_zero(sdp_media_t *m) { return !m->m_port || atoi(m->m_port) == 0; }

bool secure_profile(sdp_media_t *m) { return m->m_proto && strcasecmp(m->m_proto, "RTP/SAVP") == 0; }

// The value of the first attribute `name` of a list, none when absent.
sdp_attribute_t *find_attribute(osip_list_t *attrs, const char *name)
{
    for (int i = 0; i < osip_list_size(attrs); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(attrs, i));
        if (a->a_att_field && strcasecmp(a->a_att_field, name) == 0)
            return a;
    }
    return nullptr;
}

// The rtpmap value ("96 G729/8000") of payload `pt` in a media line.
const char *rtpmap_of(sdp_media_t *m, const char *pt)
{
    size_t n = strlen(pt);
    for (int i = 0; i < osip_list_size(&m->a_attributes); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
        // The character after the number must be a space, or payload "9" would match "96
        // G729/8000": the first character agrees, but index 1 holds '6'. Callers also rely on that
        // space when they look for the encoding name behind it.
        if (a->a_att_field && strcasecmp(a->a_att_field, "rtpmap") == 0 && a->a_att_value &&
            strncmp(a->a_att_value, pt, n) == 0 && a->a_att_value[n] == ' ')
            return a->a_att_value;
    }
    return nullptr;
}

// A connection on the media line overrides the session-level one, as SDP prescribes. The result
// points into the SDP, or is null when neither level has an address.
const char *connection_addr(sdp_message_t *sdp, sdp_media_t *m)
{
    auto *c = m ? static_cast<sdp_connection_t *>(osip_list_get(&m->c_connections, 0)) : nullptr;
    if (c && c->c_addr)
        return c->c_addr;
    return sdp->c_connection && sdp->c_connection->c_addr ? sdp->c_connection->c_addr : nullptr;
}

const char *const kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

// The direction an offered media line asks for; c=0.0.0.0 is the older
// form of sendonly.
const char *direction_of(sdp_message_t *sdp, sdp_media_t *m)
{
    // With no direction attribute at either level SDP means sendrecv, so that is the starting
    // value.
    const char *dir = "sendrecv";
    bool found = false;
    for (const char *d : kDirections)
        if (find_attribute(&m->a_attributes, d)) {
            dir = d;
            found = true;
        }
    // Session attributes count only when the media line has none of its own; a=sendrecv on the
    // line therefore beats a=inactive at session level.
    if (!found)
        for (const char *d : kDirections)
            if (find_attribute(&sdp->a_attributes, d))
                dir = d;
    const char *addr = connection_addr(sdp, m);
    if (addr && strcmp(addr, "0.0.0.0") == 0 && strcmp(dir, "sendrecv") == 0)
        dir = "sendonly";
    return dir;
}

// The answer mirrors the offer from this side: the far end's sendonly becomes recvonly here. Null
// stands for sendrecv, which needs no attribute because it is the default.
const char *answer_direction(const char *offered)
{
    if (strcmp(offered, "sendonly") == 0)
        return "recvonly";
    if (strcmp(offered, "recvonly") == 0)
        return "sendonly";
    if (strcmp(offered, "inactive") == 0)
        return "inactive";
    return nullptr;
}

// v=, o=, s=, c= and t= of every SDP built here.
sdp_message_t *new_sdp(const sdp_local &local)
{
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        vlog("sdp message init error!");
        return nullptr;
    }
    // The start time in seconds serves as both session id and first version. Later SDPs of the
    // same session must keep the id and raise the version, which sdp_follow_version and
    // line_create_hold_sdp take care of.
    std::string now = std::to_string(static_cast<long>(time(nullptr)));
    const std::string user = local.user_agent.empty() ? "ZOQ" : local.user_agent;
    const std::string name = local.user_agent.empty() ? "ZOQ Session" : local.user_agent;
    sdp_message_v_version_set(sdp, dup("0"));
    sdp_message_o_origin_set(sdp, dup(user), dup(now), dup(now), dup("IN"), dup("IP4"), dup(local.addr));
    sdp_message_s_name_set(sdp, dup(name));
    // Position -1 puts the connection at session level, so one c= line covers all media lines
    // added later.
    sdp_message_c_connection_add(sdp, -1, dup("IN"), dup("IP4"), dup(local.addr), nullptr, nullptr);
    sdp_message_t_time_descr_add(sdp, dup("0"), dup("0"));
    return sdp;
}

// Returns the index of the line just appended, which the payload and attribute calls need to
// address it.
int add_media_line(sdp_message_t *sdp, const char *media, int port, const char *proto)
{
    sdp_message_m_media_add(sdp, dup(media), dup(std::to_string(port)), nullptr, dup(proto));
    return media_count(sdp) - 1;
}

// An empty value becomes null, giving a bare flag such as a=sendonly instead of name and colon.
void add_attribute(sdp_message_t *sdp, int pos, const char *name, const std::string &value)
{
    sdp_message_a_attribute_add(sdp, pos, dup(name), value.empty() ? nullptr : dup(value));
}

// fmtp for the telephone events and the announced packet time.
void filter_media_line(sdp_message_t *sdp, int pos)
{
    sdp_media_t *m = media_at(sdp, pos);
    for (int i = 0; i < osip_list_size(&m->a_attributes); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
        if (a->a_att_field && strcasecmp(a->a_att_field, "rtpmap") == 0 && a->a_att_value &&
            strstr(a->a_att_value, "telephone-event")) {
            add_attribute(sdp, pos, "fmtp", strf("%d 0-15", atoi(a->a_att_value)));
            break;
        }
    }
    if (gi_set_ptime > 0)
        add_attribute(sdp, pos, "ptime", std::to_string(gi_set_ptime));
}

bool is_events(const char *rtpmap) { return rtpmap && strcasestr(rtpmap, "telephone-event"); }

} // namespace

sdp_context *sdp_context_create() { return new sdp_context; }

void sdp_context_destroy(sdp_context *ctx) { delete ctx; }

int add_media(sdp_context *ctx, int pt, const char *name)
{
    if (!ctx || !name) {
        vlog("media init error!");
        return -1;
    }
    ctx->codecs.push_back({pt, name});
    return 0;
}

// Rebuilds the list from nothing on each call. The map rows are shared state that is reset too, so
// the matched names and offered flags describe the list filled last.
void sdp_context_fill(sdp_context *ctx, device_info *const *devices, int count)
{
    ctx->codecs.clear();
    vgw_map_reset();
    for (int d = 0; d < count; ++d) {
        device_info *dev = devices[d];
        if (!dev || !dev->type || strcasecmp(dev->type, "audio") != 0)
            continue;
        for (int f = 0; f < dev->count; ++f) {
            media_fmt *fmt = dev->formats[f];
            vgw_map_item *row = fmt && fmt->name ? find_vgw_item_by_vgw(fmt->name) : nullptr;
            // A format without a map row cannot be described in SDP, and a row already marked
            // offered came from an earlier format or device; skipping both keeps each codec in the
            // list once.
            if (!row || row->offered)
                continue;
            // The row owns its matched name, so the old copy is freed before the gateway's
            // spelling is stored.
            free(row->matched);
            row->matched = strdup(fmt->name);
            add_media(ctx, row->payload_type, row->sdp_name);
            row->offered = 1;
        }
    }
    if (gi_outband_dtmf_type == 1)
        add_media(ctx, gi_dtmf_pt, "telephone-event/8000");
    vgw_map_print();
}

// The context is created on first use and refilled in place afterwards, so pointers to it stay
// valid. Without gateway information the count is 0 and only telephone-event can end up in the
// list.
int line_media_init(line *l)
{
    if (!l->sdp_ctx)
        l->sdp_ctx = sdp_context_create();
    media_gateway_info *gw = l->gw_info;
    sdp_context_fill(l->sdp_ctx, gw ? gw->devices : nullptr, gw ? gw->count : 0);
    return 0;
}

// The caller owns the result, null when the message cannot be created. Payloads keep the order of
// the codec list, which in SDP is the order of preference.
sdp_message_t *sdp_build_offer(const sdp_context *ctx, const sdp_local &local)
{
    sdp_message_t *sdp = new_sdp(local);
    if (!sdp)
        return nullptr;
    int pos = add_media_line(sdp, "audio", local.port, "RTP/AVP");
    for (const sdp_codec &c : ctx->codecs) {
        sdp_message_m_payload_add(sdp, pos, dup(std::to_string(c.pt)));
        add_attribute(sdp, pos, "rtpmap", strf("%d %s", c.pt, c.name.c_str()));
    }
    if (local.key_method)
        sdp_message_k_key_set(sdp, 0, dup(kKeyMethod), nullptr);
    filter_media_line(sdp, pos);
    return sdp;
}

int sdp_build_answer(const sdp_context *ctx, sdp_message_t *offer, const sdp_local &local, sdp_message_t **out)
{
    *out = nullptr;
    // vsip_codec entries hold bare pointers into texts. All strings are therefore built in the
    // first loop and the pointers taken in the second, when the vector no longer grows. Codec {0,
    // "PCMU/8000"} gives the pair "0" and "0 PCMU/8000".
    std::vector<vsip_codec> mine;
    std::vector<std::string> texts;
    texts.reserve(2 * ctx->codecs.size());
    for (const sdp_codec &c : ctx->codecs) {
        if (is_events(c.name.c_str()))
            continue;
        texts.push_back(std::to_string(c.pt));
        texts.push_back(strf("%d %s", c.pt, c.name.c_str()));
    }
    for (size_t i = 0; i + 1 < texts.size(); i += 2)
        mine.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    // Has to come before filter_media_line below, so that the answer announces the packet time of
    // the offer. An offer without one leaves the earlier value in force.
    int ptime = sdp_get_ptime(offer);
    if (ptime > 0)
        gi_set_ptime = ptime;

    sdp_message_t *answer = new_sdp(local);
    if (!answer)
        return 500;
    bool taken = false;
    // An answer must have as many media lines as the offer, in the same order. Each offered line
    // therefore gets one here at port 0, and the real port is set only once a codec has matched.
    for (int p = 0; p < media_count(offer); ++p) {
        sdp_media_t *m = media_at(offer, p);
        int pos = add_media_line(answer, m->m_media ? m->m_media : "audio", 0, m->m_proto ? m->m_proto : "RTP/AVP");
        std::vector<std::string> payloads, rtpmaps;
        std::string events;
        // Only the first audio line with a usable codec is accepted. Once taken is set, later
        // lines collect no payloads and are refused below.
        if (!taken && is_audio(m) && !port_zero(m) && !secure_profile(m)) {
            for (int k = 0; k < osip_list_size(&m->m_payloads); ++k) {
                const char *pt = static_cast<const char *>(osip_list_get(&m->m_payloads, k));
                const char *map = rtpmap_of(m, pt);
                // Telephone events are kept apart because they are no voice codec: a line offering
                // nothing else leaves payloads empty and is refused. The first event payload is
                // remembered under the offered number.
                if (is_events(map)) {
                    if (gi_outband_dtmf_type == 1 && events.empty())
                        events = pt;
                    continue;
                }
                int i = vsip_find_audio(mine.data(), static_cast<int>(mine.size()), pt, map);
                if (i < 0)
                    continue;
                payloads.push_back(pt);
                // A static payload may come without an rtpmap, so the answer borrows the name from
                // the local entry. Offered "0" matched to "0 PCMU/8000" gives "0 PCMU/8000"; the
                // space is there because the text was formatted with one.
                rtpmaps.push_back(map ? map : strf("%s %s", pt, strchr(mine[i].rtpmap, ' ') + 1));
            }
        }
        if (payloads.empty()) {
            // Not taken: the offered formats at port 0.
            for (int k = 0; k < osip_list_size(&m->m_payloads); ++k)
                sdp_message_m_payload_add(answer, pos, dup(static_cast<const char *>(osip_list_get(&m->m_payloads, k))));
            continue;
        }
        taken = true;
        // The port changes from 0 to the local RTP port only now, which turns the line from
        // refused to accepted.
        sdp_message_m_port_set(answer, pos, dup(std::to_string(local.port)));
        for (size_t k = 0; k < payloads.size(); ++k) {
            sdp_message_m_payload_add(answer, pos, dup(payloads[k]));
            add_attribute(answer, pos, "rtpmap", rtpmaps[k]);
        }
        if (!events.empty()) {
            sdp_message_m_payload_add(answer, pos, dup(events));
            add_attribute(answer, pos, "rtpmap", events + " telephone-event/8000");
        }
        if (const char *dir = answer_direction(direction_of(offer, m)))
            add_attribute(answer, pos, dir, "");
        filter_media_line(answer, pos);
    }
    // Every line was refused. The answer is freed here and *out stays null, so the caller has
    // nothing to release on 488.
    if (!taken) {
        vlog("no match audio codec");
        sdp_message_free(answer);
        return 488;
    }
    // The key method is echoed only when gi_fast_crypt is on and the first offered line names
    // exactly this method; the comparison is case sensitive.
    sdp_media_t *first = media_at(offer, 0);
    if (gi_fast_crypt && first && first->k_key && first->k_key->k_keytype) {
        vlog("ls_ktype=%s", first->k_key->k_keytype);
        if (strcmp(first->k_key->k_keytype, kKeyMethod) == 0)
            sdp_message_k_key_set(answer, 0, dup(kKeyMethod), nullptr);
    }
    *out = answer;
    return 0;
}

// T.38 has a media line of its own type with the format name in place of a payload number, so no
// rtpmap or ptime is added.
sdp_message_t *sdp_build_t38(const sdp_local &local)
{
    sdp_message_t *sdp = new_sdp(local);
    if (!sdp)
        return nullptr;
    int pos = add_media_line(sdp, "image", local.port, "udptl");
    sdp_message_m_payload_add(sdp, pos, dup("t38"));
    if (local.key_method)
        sdp_message_k_key_set(sdp, 0, dup(kKeyMethod), nullptr);
    return sdp;
}

sdp_message_t *line_create_hold_sdp(sdp_message_t *sdp)
{
    if (!sdp || !sdp->o_sess_version)
        return nullptr;
    // With version 5 the hold form goes out as 6 and the given SDP becomes 7, so sending that SDP
    // again to resume is seen as a newer description.
    long version = atol(sdp->o_sess_version);
    sdp_message_t *hold = nullptr;
    if (sdp_message_clone(sdp, &hold) != 0)
        return nullptr;
    osip_free(hold->o_sess_version);
    hold->o_sess_version = dup(std::to_string(version + 1));
    if (hold->c_connection) {
        osip_free(hold->c_connection->c_addr);
        hold->c_connection->c_addr = dup("0.0.0.0");
    }
    if (media_count(hold) > 0) {
        // All four directions are removed first, or an earlier a=sendrecv could stand beside the
        // new a=sendonly and contradict it.
        for (const char *d : kDirections)
            sdp_message_a_attribute_del(hold, 0, const_cast<char *>(d));
        add_attribute(hold, 0, "sendonly", "");
    }
    // Changed only after the clone has succeeded, so a failed hold leaves the caller's SDP as it
    // was.
    osip_free(sdp->o_sess_version);
    sdp->o_sess_version = dup(std::to_string(version + 2));
    return hold;
}

// Copies the id because a fresh SDP carries its own start time there, which the far end would read
// as another session. If prev has version 7, next gets 8; with missing input next stays untouched.
void sdp_follow_version(sdp_message_t *next, sdp_message_t *prev)
{
    if (!next || !prev || !prev->o_sess_id || !prev->o_sess_version)
        return;
    osip_free(next->o_sess_id);
    next->o_sess_id = dup(prev->o_sess_id);
    osip_free(next->o_sess_version);
    next->o_sess_version = dup(std::to_string(atol(prev->o_sess_version) + 1));
}

bool sdp_is_hold(sdp_message_t *sdp)
{
    if (!sdp)
        return false;
    for (int p = 0; p < media_count(sdp); ++p) {
        sdp_media_t *m = media_at(sdp, p);
        if (!is_audio(m) || port_zero(m))
            continue;
        const char *dir = direction_of(sdp, m);
        // The first audio line with a port decides alone; later audio lines are not looked at.
        return strcmp(dir, "sendonly") == 0 || strcmp(dir, "inactive") == 0;
    }
    return false;
}

// Zero means no packet time was given. An audio line whose value is missing or not positive is
// passed over in favour of the next one.
int sdp_get_ptime(sdp_message_t *sdp)
{
    for (int p = 0; sdp && p < media_count(sdp); ++p) {
        sdp_media_t *m = media_at(sdp, p);
        if (!is_audio(m))
            continue;
        sdp_attribute_t *a = find_attribute(&m->a_attributes, "ptime");
        if (a && a->a_att_value) {
            vlog("ptime = %s", a->a_att_value);
            if (atoi(a->a_att_value) > 0)
                return atoi(a->a_att_value);
        }
    }
    return 0;
}

// The number is read from the front of the rtpmap value: searching "101 telephone-event/8000" for
// "telephone-event" gives 101. The encoding match is case sensitive and may hit any part of the
// value; -1 means none was found.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *encoding)
{
    for (int p = 0; sdp && p < media_count(sdp); ++p) {
        sdp_media_t *m = media_at(sdp, p);
        if (!m->m_media || strcasecmp(m->m_media, media) != 0)
            continue;
        for (int i = 0; i < osip_list_size(&m->a_attributes); ++i) {
            auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
            if (a->a_att_field && strcasecmp(a->a_att_field, "rtpmap") == 0 && a->a_att_value &&
                strstr(a->a_att_value, encoding))
                return atoi(a->a_att_value);
        }
    }
    return -1;
}

// Answers 0 for a line without T.38 enabled even if the SDP has an image line.
int is_t38(line *l, sdp_message_t *sdp)
{
    if (!l || !l->t38 || !sdp)
        return 0;
    for (int p = 0; p < media_count(sdp); ++p) {
        sdp_media_t *m = media_at(sdp, p);
        if (m->m_media && strcasecmp(m->m_media, "image") == 0)
            return 1;
    }
    return 0;
}

int sdp_choose_media(sdp_message_t *sdp, sdp_media_choice *out)
{
    *out = sdp_media_choice{};
    for (int p = 0; sdp && p < media_count(sdp); ++p) {
        sdp_media_t *m = media_at(sdp, p);
        if (!is_audio(m) || port_zero(m) || secure_profile(m))
            continue;
        for (int k = 0; k < osip_list_size(&m->m_payloads); ++k) {
            const char *pt = static_cast<const char *>(osip_list_get(&m->m_payloads, k));
            const char *map = rtpmap_of(m, pt);
            if (is_events(map))
                continue;
            // The encoding name, when given, decides over the number, since dynamic numbers mean
            // nothing by themselves. Without an rtpmap the number must be a static one that the
            // map knows.
            const char *name = map ? strchr(map, ' ') + 1 : nullptr;
            vgw_map_item *row = name ? find_vgw_item_by_sdp(name) : find_vgw_item_by_pt(atoi(pt));
            if (!row)
                continue;
            const char *slash = strchr(name ? name : row->sdp_name, '/');
            out->row = row;
            out->pt = atoi(pt);
            // The rate is the number after the first slash: "PCMU/8000/1" gives 8000, as atoi
            // stops at the second slash. A name without a rate falls back to 8000.
            out->clock_rate = slash && atoi(slash + 1) > 0 ? atoi(slash + 1) : 8000;
            sdp_attribute_t *a = find_attribute(&m->a_attributes, "ptime");
            out->ptime = a && a->a_att_value ? atoi(a->a_att_value) : 0;
            const char *addr = connection_addr(sdp, m);
            out->addr = addr ? addr : "";
            out->port = atoi(m->m_port);
            vlog("find payload type: %s", pt);
            return 0;
        }
        // Only the first usable audio line is tried; if none of its codecs is known, the choice
        // fails with *out at its defaults.
        break;
    }
    vlog("No match codec with VGW");
    return -1;
}

// The parser library allocates the text, so it is copied into a string and released with
// osip_free.
std::string sdp_text(sdp_message_t *sdp)
{
    char *text = nullptr;
    if (!sdp || sdp_message_to_str(sdp, &text) != 0 || !text)
        return "";
    std::string out = text;
    osip_free(text);
    return out;
}

sdp_message_t *sdp_parse_text(const char *text)
{
    return text ? vsip_sdp_parse(text) : nullptr;
}
