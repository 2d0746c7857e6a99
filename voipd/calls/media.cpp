// The media path of a call on the line's vgw.
#include "calls/media.h"

#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/line.h"
#include "calls/sdp.h"
#include "links/vgwcli.h"
#include "links/vgwmap.h"
#include "runtime/resolv.h"

namespace {

const char kKeyMethod[] = "L-JBomsj";

// Climbs from the call's object header to its parent of type "line". A null call gives null, so
// the helpers built on this accept one.
line *line_of(call *c) { return c ? reinterpret_cast<line *>(obj_find_parent(&c->header, "line")) : nullptr; }

// Null stands for three cases at once: no call, a call outside a line, or a line without a client.
// Callers test this result before they read c->session, and that order is what keeps a null call
// from being dereferenced.
vgwcli *client_of(call *c)
{
    line *l = line_of(c);
    return l ? l->vgwcli : nullptr;
}

// Logs and gives -1, so that a broken precondition can be refused in one return statement.
int failed()
{
    vlog("FUNCTION FAILED");
    return -1;
}

void set_attr(vgwcli *cli, call *c, const char *name, const char *value)
{
    cli->ops->set_session_attr(cli, c->session, name, value);
}

// The session attributes of the datagram scrambling schemes.
void scheme_attributes(call *c)
{
    vgwcli *cli = client_of(c);
    if (!cli || c->session < 0)
        return;
    // The far end's key line is known once remote_sdp is set. As this function runs at opening and
    // again when the channel is configured or enabled, a key that arrives with a later SDP is
    // still picked up.
    if (gi_fast_crypt && c->remote_sdp) {
        auto *m = static_cast<sdp_media_t *>(osip_list_get(&c->remote_sdp->m_medias, 0));
        if (m && m->k_key && m->k_key->k_keytype) {
            vlog("ls_ktype=%s", m->k_key->k_keytype);
            // The comparison is exact and case-sensitive, and it looks at the first media line.
            // Without a key line there, the attribute is not written here at all.
            set_attr(cli, c, "crypt", strcmp(m->k_key->k_keytype, kKeyMethod) == 0 ? kKeyMethod : "");
        }
    }
    // These options write the same "crypt" attribute one after another, so the last one switched
    // on wins: N2C replaces VOS2000, and ECM replaces both.
    if (gi_vos_crypt) {
        set_attr(cli, c, "callReferenceValue", std::to_string(c->vos_key).c_str());
        set_attr(cli, c, "crypt", "VOS2000");
    }
    if (gi_n2c_crypt)
        set_attr(cli, c, "crypt", "N2C");
    if (gi_ecm_crypt)
        set_attr(cli, c, "crypt", "ECM");
}

// The port comes in host order and is converted here. The address is already in network order and
// is copied as it is.
sockaddr_in address(in_addr addr, int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

// The far end's RTP and RTCP addresses from `sdp`'s first audio line.
struct far_end {
    sockaddr_in rtp, rtcp;
};

// Creates the session, then its one channel, with id 1. A client must exist first; with_schemes
// decides whether the scrambling attributes are sent between the two steps.
int open_channel(call *c, bool with_schemes)
{
    vgwcli *cli = client_of(c);
    if (!cli)
        return failed();
    vlog("open media");
    c->session = cli->ops->create_session(cli, 0);
    if (c->session < 0) {
        // Whatever negative value came back, -1 is stored, the mark for "no session" that the
        // other functions recognise by session < 0.
        c->session = -1;
        return failed();
    }
    vlog("session id = %d", c->session);
    // Must equal ci.id below, because later requests address the channel through c->channel.
    c->channel = 1;
    if (with_schemes)
        scheme_attributes(c);
    phone *ph = phone_of(c);
    // Opening does not look at the far end's SDP, so RTCP points at the phone's server for now, or
    // at a zero address without a phone. configure() replaces it with the address from the SDP.
    sockaddr_in rtcp = ph ? ph->server_addr : sockaddr_in{};
    channel_info ci{};
    ci.id = 1;
    ci.rtp_session = 1;
    ci.mode = 3;
    ci.remote_rtcp = &rtcp;
    if (cli->ops->open_channel(cli, c->session, &ci) < 0) {
        vlog("open channel error!");
        return -1;
    }
    return 0;
}

// The voice format vgw gets for the codec that `sdp` settled.
media_fmt voice_format(const sdp_media_choice &choice)
{
    media_fmt fmt{};
    vgw_map_item *row = choice.row;
    // A name stored in `matched` takes precedence over the table's own name.
    fmt.name = const_cast<char *>(row->matched ? row->matched : row->vgw_name);
    fmt.payload_type = static_cast<uint8_t>(choice.pt);
    fmt.clock_rate = static_cast<uint32_t>(choice.clock_rate);
    fmt.frame_bytes = row->frame_bytes;
    fmt.frame_ms = row->frame_ms;
    fmt.frames_per_packet = row->frames_per_packet;
    // Rounds the wanted packet time to the nearest whole number of frames, at least one. With 20
    // ms frames, 30 ms gives (30 + 10) / 20 = 2, and 5 ms gives 0, which is raised to 1. Without a
    // ptime the table's value stays; the frame_ms test also prevents a division by zero.
    if (choice.ptime > 0 && row->frame_ms > 0) {
        int n = (choice.ptime + row->frame_ms / 2) / row->frame_ms;
        fmt.frames_per_packet = static_cast<uint16_t>(n < 1 ? 1 : n);
    }
    return fmt;
}

// Remote addresses from the far end's SDP.
int remote_addresses(call *c, far_end *out)
{
    sdp_media_choice where;
    if (sdp_choose_media(c->remote_sdp, &where) != 0)
        return -1;
    in_addr addr{};
    sdp_c_addr_resolver(phone_of(c), where.addr.c_str(), &addr);
    out->rtp = address(addr, where.port);
    // RTCP is taken to be on the port after RTP: 4000 for RTP gives 4001.
    out->rtcp = address(addr, where.port + 1);
    vlog("addr:%s  port:%d  type:%d type_name:%s rate:%d", where.addr.c_str(), where.port, where.pt,
         where.row->vgw_name, where.clock_rate);
    return 0;
}

// The codec comes from codec_sdp, but the remote addresses come from c->remote_sdp whichever SDP
// was passed. That is why remote_sdp is required even when the codec is chosen from the local one.
int configure(call *c, sdp_message_t *codec_sdp, bool with_local)
{
    vgwcli *cli = client_of(c);
    if (!cli || c->session < 0 || !c->remote_sdp)
        return failed();
    sdp_media_choice choice;
    far_end far;
    if (sdp_choose_media(codec_sdp, &choice) != 0 || remote_addresses(c, &far) != 0)
        return -1;
    media_fmt fmt = voice_format(choice);
    channel_info ci{};
    ci.id = static_cast<uint32_t>(c->channel);
    ci.rtp_session = 1;
    ci.mode = 3;
    ci.remote_rtp = &far.rtp;
    ci.remote_rtcp = &far.rtcp;
    ci.fmt = &fmt;
    // Declared outside the `if` because ci holds pointers to them until the request below has been
    // made.
    sockaddr_in local_rtp{}, local_rtcp{};
    sdp_media_choice mine;
    // The local side is optional: if there is no usable local SDP, both pointers stay null and the
    // request goes out without local addresses.
    if (with_local && c->local_sdp && sdp_choose_media(c->local_sdp, &mine) == 0) {
        in_addr addr{};
        inet_pton(AF_INET, mine.addr.c_str(), &addr);
        local_rtp = address(addr, mine.port);
        local_rtcp = address(addr, mine.port + 1);
        ci.local_rtp = &local_rtp;
        ci.local_rtcp = &local_rtcp;
    }
    vlog("name:%s", fmt.name);
    return cli->ops->set_channel_info(cli, c->session, ci.id, &ci) < 0 ? -1 : 0;
}

// Values used in this file: 0 switches the channel off, 1 on, 2 on in conference mode.
int set_enable(call *c, uint8_t value)
{
    vgwcli *cli = client_of(c);
    if (!cli || c->session < 0)
        return failed();
    return cli->ops->set_channel_enable(cli, c->session, static_cast<uint32_t>(c->channel), value) < 0 ? -1 : 0;
}

sdp_local local_of(call *c, const channel_info *ci)
{
    sdp_local local;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    if (ci->local_rtp) {
        inet_ntop(AF_INET, &ci->local_rtp->sin_addr, text, sizeof text);
        local.port = ntohs(ci->local_rtp->sin_port);
    }
    local.addr = text;
    phone *ph = phone_of(c);
    if (ph && ph->user_agent)
        local.user_agent = ph->user_agent;
    return local;
}

// The account's list needs the option, an account and a list of its own; if one of them is
// lacking, the line's list is used. The result is null when the call has no line either.
const sdp_context *codecs_of(call *c)
{
    if (gi_alias_codec && c->alias && c->alias->codecs)
        return c->alias->codecs;
    line *l = line_of(c);
    return l ? l->sdp_ctx : nullptr;
}

} // namespace

const channel_info *call_get_channel_info(call *c)
{
    vgwcli *cli = client_of(c);
    if (!cli || c->session < 0)
        return nullptr;
    return cli->ops->get_channel_info(cli, c->session, static_cast<uint32_t>(c->channel));
}

int phone_open_media(phone *, call *c)
{
    if (!c || !line_of(c))
        return failed();
    return open_channel(c, true);
}

// Skips the scrambling attributes; phone_set_channel_info, phone_init_media and phone_enable_media
// send them later.
int call_open_media(call *c)
{
    return open_channel(c, false);
}

// Takes the codec from the remote SDP and passes the local addresses along as well. It does not
// switch the channel on.
int phone_set_channel_info(phone *, call *c)
{
    if (!c || !line_of(c))
        return failed();
    scheme_attributes(c);
    if (configure(c, c->remote_sdp, true) != 0)
        return -1;
    // The result is dropped on purpose: a far end that offers no telephone-event makes it -1, and
    // the voice channel is still good.
    phone_set_rfc2833_channel_info(nullptr, c);
    return 0;
}

// use_local picks the SDP that settles the codec, the phone's own or the far end's; packets go to
// the remote SDP's address in both cases. With no_enable the channel is configured but left
// switched off or on as it was.
int phone_init_media(phone *, call *c, int use_local, int no_enable)
{
    vlog("phone init media");
    if (!c || !line_of(c))
        return failed();
    scheme_attributes(c);
    sdp_message_t *codecs = use_local ? c->local_sdp : c->remote_sdp;
    if (!codecs)
        return failed();
    if (configure(c, codecs, false) != 0)
        return -1;
    if (!no_enable && set_enable(c, 1) != 0)
        return -1;
    phone_set_rfc2833_channel_info(nullptr, c);
    return 0;
}

void phone_start_media(phone *ph, call *c)
{
    vgwcli *cli = client_of(c);
    bool later = cli && c->session >= 0 && vgwcli_set_replies_later(cli, c->session, true) == 0;
    phone_init_media(ph, c, 1, 0);
    // Undone only if the switch to late replies succeeded, so a client that refused it is not
    // touched again.
    if (later)
        vgwcli_set_replies_later(cli, c->session, false);
}

// An SDP without telephone-event gives -1 with no log line, as this is an ordinary case. With
// "a=rtpmap:101 telephone-event/8000" the payload type sent to vgw is 101.
int phone_set_rfc2833_channel_info(phone *, call *c)
{
    vgwcli *cli = client_of(c);
    if (!cli || !c->remote_sdp || c->session < 0)
        return failed();
    int pt = get_sdp_payload_type(c->remote_sdp, "audio", "telephone-event");
    if (pt < 0)
        return -1;
    vlog("name:%s payload type:%d", "rfc2833", pt);
    media_fmt fmt{};
    fmt.name = const_cast<char *>("rfc2833");
    fmt.payload_type = static_cast<uint8_t>(pt);
    // This second request for the channel carries a format only; the addresses stay null here,
    // having been sent with the voice format.
    channel_info ci{};
    ci.id = static_cast<uint32_t>(c->channel);
    ci.rtp_session = 1;
    ci.fmt = &fmt;
    return cli->ops->set_channel_info(cli, c->session, ci.id, &ci) < 0 ? -1 : 0;
}

// The voice format record is reused for fax: bitrate carries the calling side, payload_type the
// T.38 version, frame_bytes the largest buffer, frame_samples the largest datagram, and
// frames_per_packet whether error correction is FEC. Changing media_fmt or its reader for voice
// therefore affects fax too.
int phone_set_t38_channel_info(phone *, call *c, int calling_side)
{
    vgwcli *cli = client_of(c);
    if (!cli || !c->remote_sdp || c->session < 0)
        return failed();
    scheme_attributes(c);
    media_fmt fmt{};
    fmt.name = const_cast<char *>("t38fax");
    fmt.bitrate = static_cast<uint32_t>(calling_side);
    fmt.clock_rate = 1;
    const char *raddr = nullptr, *rport = nullptr;
    for (int p = 0; sdp_message_endof_media(c->remote_sdp, p) == 0; ++p) {
        sdp_media_t *m = static_cast<sdp_media_t *>(osip_list_get(&c->remote_sdp->m_medias, p));
        if (!m->m_media || strcasecmp(m->m_media, "image") != 0)
            continue;
        // Address and port come from the first image line that has a port. Attributes are read
        // from all image lines, so a later one overrides an earlier one.
        if (!rport) {
            rport = m->m_port;
            auto *conn = static_cast<sdp_connection_t *>(osip_list_get(&m->c_connections, 0));
            raddr = conn && conn->c_addr ? conn->c_addr : nullptr;
        }
        for (int i = 0; i < osip_list_size(&m->a_attributes); ++i) {
            auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
            if (!a->a_att_field || !a->a_att_value)
                continue;
            // Base 0 accepts decimal and 0x forms, and text that is no number gives 0. T38FaxUdpEC
            // ignores v and compares the text.
            long v = strtol(a->a_att_value, nullptr, 0);
            if (strcasecmp(a->a_att_field, "T38FaxVersion") == 0)
                fmt.payload_type = static_cast<uint8_t>(v);
            else if (strcasecmp(a->a_att_field, "T38FaxMaxBuffer") == 0)
                fmt.frame_bytes = static_cast<uint16_t>(v);
            else if (strcasecmp(a->a_att_field, "T38FaxMaxDatagram") == 0)
                fmt.frame_samples = static_cast<uint16_t>(v);
            else if (strcasecmp(a->a_att_field, "T38FaxUdpEC") == 0)
                fmt.frames_per_packet = strcasecmp(a->a_att_value, "t38UDPFEC") == 0 ? 1 : 0;
        }
    }
    if (!rport)
        return failed();
    // A connection line inside the media section takes precedence over the session's, as SDP
    // prescribes; the session's fills in when it is absent.
    if (!raddr && c->remote_sdp->c_connection)
        raddr = c->remote_sdp->c_connection->c_addr;
    in_addr addr{};
    sdp_c_addr_resolver(phone_of(c), raddr, &addr);
    sockaddr_in rtp = address(addr, atoi(rport)), rtcp = address(addr, atoi(rport) + 1);
    channel_info ci{};
    ci.id = static_cast<uint32_t>(c->channel);
    ci.rtp_session = 1;
    ci.mode = 3;
    ci.remote_rtp = &rtp;
    ci.remote_rtcp = &rtcp;
    ci.fmt = &fmt;
    // Cleared before the request, so a refusal by vgw leaves it cleared too.
    c->t38_pending = 0;
    vlog("name:%s", fmt.name);
    return cli->ops->set_channel_info(cli, c->session, ci.id, &ci) < 0 ? failed() : 0;
}

int phone_enable_media(phone *, call *c)
{
    if (!c || !line_of(c))
        return -1;
    vlog("enable media");
    scheme_attributes(c);
    return set_enable(c, 1);
}

int phone_enable_media_conf(phone *, call *c)
{
    if (!c || !line_of(c))
        return -1;
    vlog("enable media conf");
    // If switching off is refused, conference mode is not requested.
    if (set_enable(c, 0) != 0)
        return -1;
    return set_enable(c, 2);
}

int phone_disable_media(phone *, call *c)
{
    if (!c || !line_of(c))
        return -1;
    return set_enable(c, 0);
}

// Closes the channel alone and keeps c->session; call_close_media is what ends the session.
int phone_close_channel(phone *, call *c)
{
    vgwcli *cli = client_of(c);
    if (!cli || c->session < 0)
        return -1;
    return cli->ops->close_channel(cli, c->session, static_cast<uint32_t>(c->channel)) < 0 ? -1 : 0;
}

int phone_close_media(phone *, call *c)
{
    vlog("phone close media");
    return call_close_media(c);
}

int call_close_media(call *c)
{
    vgwcli *cli = client_of(c);
    if (!cli)
        return -1;
    if (c->session >= 0) {
        // Channels first, so that vgw frees them (and says goodbye on RTCP)
        // before the session's connection goes.
        while (const vgwcli_session_info *info = cli->ops->get_session_info(cli, c->session)) {
            // Takes the first remaining channel each time round, so the loop counts on a closed
            // channel leaving the client's record. A refusal stops it, and the session is closed
            // regardless.
            if (info->count <= 0 || cli->ops->close_channel(cli, c->session, info->channels[0].id) != 0)
                break;
        }
        cli->ops->close_session(cli, c->session);
    }
    // From here the session tests elsewhere refuse the call, and closing again returns 0 without
    // sending anything to vgw.
    c->session = -1;
    return 0;
}

int sdp_c_addr_resolver(phone *ph, const char *host, in_addr *addr)
{
    addr->s_addr = 0;
    if (!host)
        return -1;
    if (inet_pton(AF_INET, host, addr) == 1)
        return 0;
    app *a = ph ? agent_app(ph) : nullptr;
    addr->s_addr = a ? resolver_lookup(&a->resolver, host) : 0;
    return addr->s_addr ? 0 : -1;
}

// The channel must be open already, since the offer's address and port are read from it. Without a
// channel record or codec list the result is null.
sdp_message_t *line_create_sdp_with_call(line *l, call *c)
{
    const channel_info *ci = call_get_channel_info(c);
    const sdp_context *ctx = codecs_of(c);
    if (!l || !ci || !ctx) {
        vlog("cannot get channel info");
        return nullptr;
    }
    return sdp_build_offer(ctx, local_of(c, ci));
}

sdp_message_t *call_create_t38_sdp(call *c)
{
    const channel_info *ci = call_get_channel_info(c);
    if (!ci) {
        vlog("cannot get channel info");
        return nullptr;
    }
    sdp_local local = local_of(c, ci);
    local.key_method = gi_fast_crypt != 0;
    sdp_message_t *sdp = sdp_build_t38(local);
    // The flag marks a fax offer that really exists; when building fails it is left alone.
    if (sdp)
        c->t38_pending = 1;
    return sdp;
}

int call_create_local_sdp(call *c, sdp_message_t *offer, sdp_message_t **answer)
{
    *answer = nullptr;
    const channel_info *ci = call_get_channel_info(c);
    const sdp_context *ctx = codecs_of(c);
    if (!ci || !ctx) {
        vlog("cannot get channel info");
        return 500;
    }
    sdp_local local = local_of(c, ci);
    // A fax offer is answered with a T.38 SDP and marks the call as pending fax, without a look at
    // the codec list. Other offers go through codec matching, whose status is passed on.
    if (is_t38(line_of(c), offer)) {
        local.key_method = gi_fast_crypt != 0;
        *answer = sdp_build_t38(local);
        c->t38_pending = 1;
        return *answer ? 0 : 500;
    }
    return sdp_build_answer(ctx, offer, local, answer);
}
