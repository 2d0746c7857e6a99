/*
 * Asks a STUN server over the SIP socket which address and port it sees, and takes the answer as
 * the phone's public address. The timer callback sends a request and leaves its id in the phone;
 * the filter accepts a datagram only if it comes from the server and carries that id, so a newer
 * request makes older answers useless. The first accepted answer also slows the timer and starts
 * subscription, gateway connection and registration, with g_stun_ok keeping that from running
 * twice.
 */
#include "links/stun_client.h"

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "agent/agent.h"
#include "agent/phone.h"
#include "stun.h"

namespace {

constexpr int kRetryMs = 3000;
constexpr int kRefreshMs = 30000;

// The STUN server's address, when it is known (dotted, or looked up).
bool stun_server_addr(phone *ph, sockaddr_in *out)
{
    std::string host;
    int port;
    split_host_port(ph->stun_server, host, port, STUN_DEFAULT_PORT);
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1)
        return true;
    // A zero address from the resolver counts as not known, so from_stun_server refuses the
    // datagram.
    out->sin_addr.s_addr = resolver_lookup(&agent_app(ph)->resolver, host.c_str());
    return out->sin_addr.s_addr != 0;
}

bool from_stun_server(phone *ph)
{
    const transport &t = agent_app(ph)->transport;
    const auto *from = reinterpret_cast<const sockaddr_in *>(&t.from);
    sockaddr_in server;
    // Address and port are compared in network byte order on both sides, so neither is converted.
    return from->sin_family == AF_INET && stun_server_addr(ph, &server) &&
           from->sin_addr.s_addr == server.sin_addr.s_addr && from->sin_port == server.sin_port;
}

void adopt_mapped_address(phone *ph, const stun_addr4 &mapped)
{
    in_addr ip;
    // The parsed address is in host order, while inet_ntop expects network order.
    ip.s_addr = htonl(mapped.addr);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, dotted, sizeof dotted);
    // The default SIP port is left out of the text: port 5060 gives the bare dotted address, port
    // 40000 gives it with ":40000" appended.
    std::string text = mapped.port == 5060 ? std::string(dotted) : strf("%s:%d", dotted, mapped.port);
    agent_set_text(&ph->public_addr, text.c_str());
    ph->sip_port = mapped.port;
    vlog("NAT IP:%s:%d", dotted, mapped.port);
}

// The first answer: refresh every 30 s from now on, and start what waited
// for the public address.
int start_after_first_answer(phone *ph)
{
    ktimer *timers = agent_timers(ph);
    ktimer_reset(timers, phone_stun, ph);
    // On failure g_stun_ok stays 0, so the next accepted answer comes through here again.
    if (ktimer_set(timers, kRefreshMs, phone_stun, ph) != 0) {
        vlog("set timer error!");
        return -1;
    }
    if (ph->mwi_on)
        klist_do(&ph->groups, timers, group_subscriber);
    klist_do(&ph->groups, timers, group_connect_vgw);
    klist_do(&ph->groups, timers, group_register);
    g_stun_ok = 1;
    return 0;
}

} // namespace

int phone_stun(void *obj)
{
    auto *ph = static_cast<phone *>(obj);
    vlog("stun msg sending!");
    memset(gs_buffer, 0, sizeof gs_buffer);
    std::string host;
    int port;
    split_host_port(ph->stun_server, host, port, STUN_DEFAULT_PORT);
    vlog("STUN server:%s, gs_buffer:%s", ph->stun_server, host.c_str());
    stun_msg req;
    stun_text none{};
    stunBuildReqSimple(&req, &none, false, false, 0);
    char buf[2048];
    size_t n = stunEncodeMessage(&req, buf, sizeof buf, &none, true);
    if (n == 0)
        return 1;
    memcpy(ph->stun_tid, req.msg_hdr.id, sizeof ph->stun_tid);
    app *a = agent_app(ph);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1)
        ksock_sendto(&a->sockets, ph->sip_fd, buf, int(n), reinterpret_cast<sockaddr *>(&to), sizeof to, true);
    else
        ksock_dns_sendto(&a->sockets, ph->sip_fd, buf, int(n), host.c_str(), port, &a->resolver, true);
    return 1;
}

int phone_stun_filter(phone *ph, const char *data, int len)
{
    static const unsigned char unsent[16] = {};
    // The null tests must stay first, as the later ones read through ph; 20 bytes is the size of a
    // STUN header.
    if (!ph || !ph->stun_server || len < 20 || memcmp(ph->stun_tid, unsent, sizeof unsent) == 0 ||
        !from_stun_server(ph))
        return -1;
    stun_msg answer;
    if (!stunParseMessage(data, size_t(len), &answer, false) || answer.msg_hdr.msg_type != STUN_BINDING_RESPONSE ||
        memcmp(answer.msg_hdr.id, ph->stun_tid, sizeof ph->stun_tid) != 0 || !answer.has_mapped_address)
        return -1;
    adopt_mapped_address(ph, answer.mapped_address);
    if (g_stun_ok)
        return 0;
    return start_after_first_answer(ph);
}
