/*
 * Finds the IPv4 address a NAT gateway shows to the outside, first by asking an echo server over
 * UDP, then by tracing the path with raw ICMP sockets. In the trace, get_gate_addr sends UDP
 * datagrams hop by hop until a router answers, then pings that router with the record-route
 * option. Both steps wait in await_packet, which splits a time budget over the tries and discards
 * packets that are not theirs. Results and the probe identity live in process-wide variables
 * without locking, so calls must not overlap, and a returned record lasts only until a later probe
 * overwrites it.
 */
#include "gwprobe.h"

#include "clock.h"
#include "sock.h"
#include "sockaddr.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char echo_request[] = "ECHOGWADDRRQ";
constexpr const char echo_answer[] = "ECHOGWADDRRP";
constexpr size_t echo_magic = 12;
constexpr size_t echo_answer_size = 18;
constexpr const char *default_echo_server = "127.0.0.1";
constexpr const char *default_echo_port = ":54210";
constexpr size_t max_echo_text = 31;
constexpr int echo_tries = 8;
constexpr int echo_wait_ms = 250;
constexpr int64_t echo_cache_seconds = 60;
constexpr int max_hop = 8;
constexpr int trace_tries = 3;
constexpr int trace_base_port = 20000;
constexpr size_t max_packet = 1500;

sockaddr_in echo_cache;
int64_t echo_cache_time;
sockaddr_in gateway_answer;
// Set by get_gate_addr on every call; the source port and the echo identifier come from it, so the
// two trace steps rely on it being set first.
pid_t probe_id;
uint16_t echo_sequence;

sockaddr *as_sa(sockaddr_in *a)
{
    return reinterpret_cast<sockaddr *>(a);
}

// Closes the descriptors it holds when it goes.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

const char *non_empty_env(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

bool echo_server(sockaddr_in &server)
{
    const char *text = non_empty_env("ECHOSVR_ADDR");
    if (!text)
        text = non_empty_env("GKADDR");
    std::string s = text ? text : default_echo_server;
    if (s.find(':') == std::string::npos)
        s += default_echo_port;
    // The limit applies with the port included: 26 characters without a port grow to 32 and are
    // refused.
    if (s.size() > max_echo_text)
        return false;
    socklen_t len = sizeof server;
    return sock_aton(s.c_str(), as_sa(&server), &len) == 0;
}

// The length is tested first, so memcmp and the caller's copies read only received bytes; address
// and port must both match the server's.
bool is_echo_answer(const char *buf, ssize_t n, const sockaddr_in &from, const sockaddr_in &server)
{
    return n >= static_cast<ssize_t>(echo_answer_size) && from.sin_family == AF_INET &&
           from.sin_addr.s_addr == server.sin_addr.s_addr && from.sin_port == server.sin_port &&
           memcmp(buf, echo_answer, echo_magic) == 0;
}

// Milliseconds of a time value, rounded up, as a poll time-out: a negative
// time (a negative GATE_TIMEOUT) is no time at all, not a wait without limit.
int timeval_ms(const timeval &t)
{
    int64_t ms = int64_t(t.tv_sec) * 1000 + (int64_t(t.tv_usec) + 999) / 1000;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint16_t probe_source_port()
{
    // The high bit lifts the port to 32768 or above, clear of the privileged range; process 1234
    // gives 34002. quotes_trace recognises answers by the same value.
    return static_cast<uint16_t>((probe_id & 0xffff) | 0x8000);
}

// Waits for `fd` for the share (at most the time left); the time spent is
// taken from both. 1 readable, 0 time up, -1 failure.
int wait_share(int fd, timeval &share, timeval &left)
{
    timeval limit = timeval_ms(share) < timeval_ms(left) ? share : left;
    int64_t start = now_us();
    int r = wait_socket(fd, POLLIN, timeval_ms(limit));
    int64_t spent = now_us() - start;
    timeval_sub(&share, static_cast<long>(spent / 1000000), static_cast<long>(spent % 1000000));
    timeval_sub(&left, static_cast<long>(spent / 1000000), static_cast<long>(spent % 1000000));
    if (r < 0)
        return -1;
    return r > 0 ? 1 : 0;
}

// Reads packets from `fd` for try `i`'s share of the time left until
// `take` accepts one: 0, GATE_NO_ANSWER when the share ran out, or
// GATE_ERR_WAIT.
template <typename Take>
int await_packet(int fd, int i, timeval &left, Take take)
{
    timeval share = left;
    // Dividing by the tries left spreads the rest evenly: 3 s gives try 0 one second, then 2 s are
    // split over two tries and 1 s remains for the last.
    timeval_div(&share, trace_tries - i);
    for (;;) {
        int r = wait_share(fd, share, left);
        if (r < 0)
            return GATE_ERR_WAIT;
        if (r == 0)
            return GATE_NO_ANSWER;
        unsigned char packet[max_packet];
        ssize_t n = recv(fd, packet, sizeof packet, 0);
        if (n < 0)
            return GATE_ERR_WAIT;
        // A raw ICMP socket also receives ICMP traffic meant for others, so a rejected packet
        // leads back to waiting on what is left of the same share.
        if (take(packet, static_cast<size_t>(n)))
            return 0;
    }
}

// An ICMP error that quotes this probe's trace datagram of try `i`.
bool quotes_trace(const unsigned char *p, size_t n, int i)
{
    size_t ihl = (p[0] & 0x0f) * 4u;
    if (n <= ihl || n - ihl <= 8)
        return false;
    const unsigned char *icmp = p + ihl;
    // A router where the TTL ran out sends time exceeded, code 0; the destination itself answers
    // port unreachable, code 3, when the datagram gets that far.
    bool wanted = (icmp[0] == ICMP_TIME_EXCEEDED && icmp[1] == 0) || (icmp[0] == ICMP_DEST_UNREACH && icmp[1] == 3);
    if (!wanted || n - ihl - 8 <= 20)
        return false;
    const unsigned char *quoted = icmp + 8;
    size_t qihl = (quoted[0] & 0x0f) * 4u;
    // The quoted datagram must reach through its 8-byte UDP header before the ports are read; byte
    // 9 of an IP header is the protocol.
    if (n - ihl - 8 < qihl + 8 || quoted[9] != IPPROTO_UDP)
        return false;
    const unsigned char *udp = quoted + qihl;
    uint16_t sport = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
    uint16_t dport = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
    // The source port ties the error to this process, the destination port to the try: for try 2
    // only port 20002 counts, so a late answer to try 1 is passed over.
    return sport == probe_source_port() && dport == trace_base_port + i;
}

// Recorded address `index` of an echo reply to this probe, if it has one.
bool recorded_address(const unsigned char *p, size_t n, int index, uint32_t &result)
{
    size_t ihl = (p[0] & 0x0f) * 4u;
    if (ihl <= 20 || n < ihl + 8)
        return false;
    const unsigned char *icmp = p + ihl;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    if (icmp[0] != ICMP_ECHOREPLY || ntohs(id) != (probe_id & 0xffff))
        return false;
    size_t o = 20;
    while (o < ihl && p[o] == IPOPT_NOP)
        ++o;
    if (o + 3 > ihl || p[o] != IPOPT_RR)
        return false;
    int pointer = p[o + 2];
    // The option's pointer is 1-based and names the next free slot, starting at 4. A pointer of 12
    // means two addresses; with the option at byte 21, index 1 is then read from byte 28.
    int recorded = (pointer - 4) / 4;
    size_t at = o + 3 + 4u * static_cast<size_t>(index);
    if (index < 0 || index >= recorded || at + 4 > ihl)
        return false;
    memcpy(&result, p + at, 4);
    return true;
}

} // namespace

void timeval_sub(timeval *t, long seconds, long microseconds)
{
    long long have = static_cast<long long>(t->tv_sec) * 1000000 + t->tv_usec;
    long long take = static_cast<long long>(seconds) * 1000000 + microseconds;
    if (have <= take) {
        t->tv_sec = 0;
        t->tv_usec = 0;
        return;
    }
    have -= take;
    t->tv_sec = static_cast<time_t>(have / 1000000);
    t->tv_usec = static_cast<suseconds_t>(have % 1000000);
}

void timeval_div(timeval *t, int n)
{
    if (n == 0)
        return;
    // The seconds that do not divide are carried into the microseconds: 4 s by 3 gives 1 s and
    // 333333 us.
    long rem = static_cast<long>(t->tv_sec % n);
    t->tv_sec /= n;
    t->tv_usec = static_cast<suseconds_t>((t->tv_usec + rem * 1000000L) / n);
}

// Adds the words as they lie in memory; the ones' complement sum comes out in the same byte order,
// which is why it can be stored without swapping.
uint16_t in_chksum(const void *buffer, int length)
{
    const auto *p = static_cast<const unsigned char *>(buffer);
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        memcpy(&word, p + i, 2);
        sum += word;
    }
    if (i < length) {
        uint16_t word = 0;
        memcpy(&word, p + i, 1);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    // The first fold can carry again: 0x1ffff becomes 0x10000, and this adds that carry to leave 1
    // in the low 16 bits.
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

// Repeats the request from one socket until a valid answer arrives; a time-out or a foreign
// datagram uses up one try, while a socket failure ends the probe. The first parameter is ignored.
sockaddr *echo_gateway_addr(sockaddr *, socklen_t length)
{
    int64_t now = app_clock_ms() / 1000;
    if (echo_cache.sin_family == AF_INET && now - echo_cache_time <= echo_cache_seconds)
        return as_sa(&echo_cache);
    // Cleared before anything can fail, so a failed probe leaves no stale answer and the next call
    // asks again.
    echo_cache = {};
    sockaddr_in server{};
    if (length < sizeof(sockaddr_in) || !echo_server(server))
        return nullptr;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    Fd sock;
    sock.fd = udp_bind(-1, as_sa(&local), sizeof local);
    if (sock.fd < 0)
        return nullptr;
    for (int t = 0; t < echo_tries; ++t) {
        if (sendto(sock.fd, echo_request, echo_magic, 0, as_sa(&server), sizeof server) != echo_magic)
            return nullptr;
        int r = wait_socket(sock.fd, POLLIN, app_clock_real_ms(echo_wait_ms));
        if (r < 0)
            return nullptr;
        if (r == 0)
            continue;
        char buf[20];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(sock.fd, buf, sizeof buf, 0, as_sa(&from), &from_len);
        if (n < 0)
            return nullptr;
        if (!is_echo_answer(buf, n, from, server))
            continue;
        echo_cache.sin_family = AF_INET;
        memcpy(&echo_cache.sin_addr, buf + echo_magic, 4);
        memcpy(&echo_cache.sin_port, buf + echo_magic + 4, 2);
        echo_cache_time = app_clock_ms() / 1000;
        return as_sa(&echo_cache);
    }
    return nullptr;
}

// Sends one datagram per try and takes the sender of the matching ICMP error as the router. The Fd
// objects close both sockets on every return.
int get_outside_addr(uint32_t destination, int hop, timeval *timeout, uint32_t *router)
{
    Fd udp, icmp;
    udp.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp.fd < 0)
        return GATE_ERR_UDP_SOCKET;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(probe_source_port());
    if (bind(udp.fd, as_sa(&source), sizeof source) < 0)
        return GATE_ERR_UDP_BIND;
    // Hop 1 gives TTL 2, so the second router on the path answers.
    int ttl = hop + 1;
    if (setsockopt(udp.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0)
        return GATE_ERR_TTL;
    // Opened before the first datagram goes out, so a quick answer is not missed.
    icmp.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (icmp.fd < 0)
        return GATE_ERR_ICMP_SOCKET;

    for (int i = 0; i < trace_tries; ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destination;
        to.sin_port = htons(static_cast<uint16_t>(trace_base_port + i));
        uint32_t payload = static_cast<uint32_t>(i);
        if (sendto(udp.fd, &payload, sizeof payload, 0, as_sa(&to), sizeof to) != sizeof payload)
            return GATE_ERR_UDP_SEND;
        int r = await_packet(icmp.fd, i, *timeout, [&](const unsigned char *packet, size_t n) {
            if (!quotes_trace(packet, n, i))
                return false;
            memcpy(router, packet + 12, 4);  // the packet's source address
            return true;
        });
        if (r != GATE_NO_ANSWER)
            return r;
    }
    return GATE_NO_ANSWER;
}

int get_gate_addr_ex(uint32_t router, int index, timeval *timeout, uint32_t *result)
{
    Fd icmp;
    icmp.fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (icmp.fd < 0)
        return GATE_ERR_ICMP_SOCKET;
    // NOP, then record route with room for nine addresses.
    unsigned char options[40] = {IPOPT_NOP, IPOPT_RR, 39, 4};
    if (setsockopt(icmp.fd, IPPROTO_IP, IP_OPTIONS, options, sizeof options) < 0)
        return GATE_ERR_IP_OPTIONS;

    for (int i = 0; i < trace_tries; ++i) {
        unsigned char request[56] = {};
        request[0] = ICMP_ECHO;
        uint16_t id = htons(static_cast<uint16_t>(probe_id & 0xffff));
        uint16_t seq = htons(echo_sequence++);
        memcpy(request + 4, &id, 2);
        memcpy(request + 6, &seq, 2);
        // The checksum field must still be zero while the sum is taken; the array's initialiser
        // sees to that.
        uint16_t sum = in_chksum(request, sizeof request);
        memcpy(request + 2, &sum, 2);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = router;
        if (sendto(icmp.fd, request, sizeof request, 0, as_sa(&to), sizeof to) != sizeof request)
            return GATE_ERR_ICMP_SEND;
        int r = await_packet(icmp.fd, i, *timeout, [&](const unsigned char *packet, size_t n) {
            return recorded_address(packet, n, index, *result);
        });
        if (r != GATE_NO_ANSWER)
            return r;
    }
    return GATE_NO_ANSWER;
}

// Each hop gets the full time-out anew, and only GATE_NO_ANSWER moves on to the next; any other
// code ends the search.
int get_gate_addr(uint32_t destination, int first_hop, long timeout_ms, uint32_t *result)
{
    probe_id = getpid();
    if (first_hop > max_hop)
        return GATE_NO_ANSWER;
    uint32_t router = 0;
    timeval step{};
    int r = GATE_NO_ANSWER;
    for (int hop = first_hop; hop <= max_hop && r == GATE_NO_ANSWER; ++hop) {
        step.tv_sec = timeout_ms / 1000;
        step.tv_usec = (timeout_ms % 1000) * 1000;
        r = get_outside_addr(destination, hop, &step, &router);
    }
    if (r != 0)
        return r;
    // The echo step runs on what the answering hop left in step, not on a fresh time-out.
    return get_gate_addr_ex(router, first_hop, &step, result);
}

sockaddr *trace_gateway_addr(const sockaddr *address)
{
    gateway_answer = {};
    if (!address || address->sa_family != AF_INET)
        return nullptr;
    const char *metric = getenv("GATE_METRIC");
    const char *timeout = getenv("GATE_TIMEOUT");
    // An unset or non-numeric metric gives hop 1; a metric of 8 gives hop 9, beyond max_hop, and
    // so no answer.
    int first_hop = (metric ? atoi(metric) : 0) + 1;
    long timeout_ms = timeout ? atol(timeout) : 3000;
    uint32_t outside = 0;
    uint32_t destination = reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr;
    if (get_gate_addr(destination, first_hop, timeout_ms, &outside) != 0)
        return nullptr;
    gateway_answer.sin_family = AF_INET;
    gateway_answer.sin_addr.s_addr = outside;
    return as_sa(&gateway_answer);
}

sockaddr *detect_gateway_addr(sockaddr *address, socklen_t length)
{
    if (sockaddr *echo = echo_gateway_addr(address, length))
        return echo;
    return trace_gateway_addr(address);
}
