// The media path's cost and the jitter buffer's behaviour, run by hand:
//
//   build/bench/vgw_rtp_bench [packets]
//
// 1. CPU per 20 ms G.711 packet through an RTP session each way over
//    loopback (rtp_send: header, cipher, transport; rtp_recv: transport,
//    cipher, checks, statistics), plain, with fast crypt and with RC4,
//    beside a bare sendmsg + recvmsg loop of the same packets; then the relay
//    transport (through relaysim on loopback: out to a peer, the peer's
//    echo back) and the STUN transport (socket pairs mapped by a small STUN
//    responder of the bench, towards a peer on the phone).
// 2. The adaptive jitter buffer on fixed traces (arrival times made here
//    from a fixed seed), beside a fixed 60 ms buffer on the same traces:
//    mean and 95th-percentile delay, late fraction, underruns, ring drops.
#include "options.h"
#include "relay_client.h"
#include "rtp_session.h"
#include "jitter_buffer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double cpu_us()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

const app_opt_def options[] = {
    {"rc4-key", 0, nullptr, APP_OPT_STRING, ""},
    {"rtp-port", 0, nullptr, APP_OPT_STRING, ""},
    {"rtp-tos", 0, nullptr, APP_OPT_STRING, ""},
    {"relay-server", 0, nullptr, APP_OPT_STRING, ""},
    {"stun-server", 0, nullptr, APP_OPT_STRING, ""},
    {nullptr, 0, nullptr, 0, nullptr},
};

int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void session_pair(const char *name, int packets, bool fast = false);

// One way and back: a sends to b, b receives; the CPU per packet of each.
void session_row(const char *name, bool fast, const char *rc4, int packets)
{
    app_opt_clear();
    if (rc4)
        app_set_option(&options[0], rc4);
    rtp_transport_init(0, 2);
    session_pair(name, packets, fast);
}

// Two sessions of the chosen transport kind on loopback.
void session_pair(const char *name, int packets, bool fast)
{
    rtp_session *a = rtp_session_create(1), *b = rtp_session_create(2);
    rtp_session_open(a, 3);
    rtp_session_open(b, 3);
    if (fast) {
        rtp_set_crypt(a, create_fast_crypt());
        rtp_set_crypt(b, create_fast_crypt());
    }
    sockaddr_in to_b = loopback(port_of(rtp_session_get_rtp_socket(b)));
    rtp_session_set_remote_addr(a, &to_b, &to_b);
    uint8_t packet[172], in[RTP_RECV_BUFFER];
    double send_us = 0, recv_us = 0;
    int got = 0;
    for (int i = 0; i < packets; i++) {
        rtp_header_init(a, packet, sizeof packet);
        uint32_t ts = uint32_t(i) * 160;
        packet[4] = uint8_t(ts >> 24);
        packet[5] = uint8_t(ts >> 16);
        packet[6] = uint8_t(ts >> 8);
        packet[7] = uint8_t(ts);
        memset(packet + 12, 0x55 + i, 160);
        double t0 = cpu_us();
        rtp_send(a, packet, sizeof packet);
        double t1 = cpu_us();
        int n = rtp_recv(b, in, sizeof in);
        double t2 = cpu_us();
        send_us += t1 - t0;
        recv_us += t2 - t1;
        got += n > 0;
    }
    printf("%-22s send %7.2f us  receive %7.2f us  (%d of %d delivered)\n", name, send_us / packets,
           recv_us / packets, got, packets);
    rtp_session_destroy(a);
    rtp_session_destroy(b);
}

void bare_row(int packets)
{
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = loopback(0);
    bind(b, reinterpret_cast<sockaddr *>(&any), sizeof any);
    sockaddr_in to = loopback(port_of(b));
    uint8_t packet[172] = {0x80}, in[RTP_RECV_BUFFER];
    double send_us = 0, recv_us = 0;
    for (int i = 0; i < packets; i++) {
        iovec out_iov{packet, sizeof packet}, in_iov{in, sizeof in};
        msghdr out{};
        out.msg_name = &to;
        out.msg_namelen = sizeof to;
        out.msg_iov = &out_iov;
        out.msg_iovlen = 1;
        msghdr rcv{};
        rcv.msg_iov = &in_iov;
        rcv.msg_iovlen = 1;
        double t0 = cpu_us();
        sendmsg(a, &out, 0);
        double t1 = cpu_us();
        recvmsg(b, &rcv, 0);
        double t2 = cpu_us();
        send_us += t1 - t0;
        recv_us += t2 - t1;
    }
    printf("%-22s send %7.2f us  receive %7.2f us\n", "bare sendmsg/recvmsg", send_us / packets, recv_us / packets);
    close(a);
    close(b);
}

// A trace: arrival time in ms of packet i (sent every 20 ms), or < 0 lost.
struct trace {
    const char *name;
    std::vector<double> arrival;
};

std::vector<trace> traces(int n)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<trace> list;
    auto make = [&](const char *name, auto arrive) {
        trace t{name, {}};
        for (int i = 0; i < n; i++)
            t.arrival.push_back(arrive(i));
        list.push_back(t);
    };
    make("none", [](int i) { return 20.0 * i + 5; });
    make("+-20 ms", [&](int i) { return 20.0 * i + 25 + (unit(rng) * 40 - 20); });
    make("bursts", [](int i) { return i % 50 < 10 ? 20.0 * (i - i % 50 + 10) + 5 : 20.0 * i + 5; });
    make("5 % reorder", [&](int i) { return 20.0 * i + 5 + (unit(rng) < 0.05 ? 45 : 0); });
    make("2 % loss", [&](int i) { return unit(rng) < 0.02 ? -1.0 : 20.0 * i + 5; });
    make("+-50 ppm drift", [](int i) { return 20.0 * i * (1 + 50e-6) + 5; });
    make("sequence jump", [](int i) { return 20.0 * i + 5; });
    return list;
}

uint32_t sim_now;
uint32_t sim_clock() { return sim_now; }

struct result {
    double mean = 0, p95 = 0, late = 0;
    int underruns = 0, drops = 0, played = 0;
};

void summarize(result &r, std::vector<double> &delays, int total)
{
    std::sort(delays.begin(), delays.end());
    double sum = 0;
    for (double d : delays)
        sum += d;
    r.played = int(delays.size());
    r.mean = delays.empty() ? 0 : sum / double(delays.size());
    r.p95 = delays.empty() ? 0 : delays[size_t(double(delays.size() - 1) * 0.95)];
    r.drops = total - r.played;
}

// The adaptive buffer: packets inserted at their arrival, a load every 10 ms
// at a playout time that follows the last packet played.
result adaptive(const trace &t, bool jump)
{
    jitter_buffer *b = jitter_buffer_create(30, 250, 200);
    b->clock = sim_clock;
    std::vector<std::pair<double, int>> order;
    for (size_t i = 0; i < t.arrival.size(); i++)
        if (t.arrival[i] >= 0)
            order.push_back({t.arrival[i], int(i)});
    std::sort(order.begin(), order.end());
    std::vector<double> arrived(t.arrival.size(), -1), delays;
    result r;
    size_t next = 0;
    uint32_t playout = 0;
    int late = 0;
    double end = t.arrival.size() * 20.0 + 1000;
    for (double now = 0; now < end; now += 10) {
        sim_now = uint32_t(now);
        while (next < order.size() && order[next].first <= now) {
            int i = order[next++].second;
            jitter_slot *in = jitter_buffer_input(b);
            uint16_t seq = uint16_t(jump && i >= int(t.arrival.size()) / 2 ? i + 20000 : i);
            in->seq = seq;
            in->timestamp = uint32_t(i) * 160;
            in->length = 4;
            memcpy(in->data, &i, sizeof i);
            jitter_buffer_insert_current(b);
            arrived[size_t(i)] = now;
        }
        playout += 80;
        bool playing = !b->resync;
        if (jitter_buffer_load(b, playout)) {
            int i;
            memcpy(&i, b->output->data, sizeof i);
            playout = b->output->timestamp;
            if (b->output->late)
                late++;
            delays.push_back(now - arrived[size_t(i)]);
        } else if (playing && b->resync && next < order.size()) {
            r.underruns++;  // ran empty while the stream goes on
        }
    }
    int total = 0;
    for (double a : t.arrival)
        total += a >= 0;
    summarize(r, delays, total);
    r.late = total ? double(late) / total : 0;
    jitter_buffer_destroy(b);
    return r;
}

// A fixed buffer: packet i plays at first arrival + 60 ms + 20 ms * i;
// later arrivals are late (not played, each an underrun).
result fixed(const trace &t)
{
    double first = -1;
    for (double a : t.arrival)
        if (a >= 0 && (first < 0 || a < first))
            first = a;
    std::vector<double> delays;
    int late = 0, total = 0;
    for (size_t i = 0; i < t.arrival.size(); i++) {
        if (t.arrival[i] < 0)
            continue;
        total++;
        double due = first + 60 + 20.0 * double(i);
        if (t.arrival[i] > due)
            late++;
        else
            delays.push_back(due - t.arrival[i]);
    }
    result r;
    summarize(r, delays, total);
    r.drops = 0;
    r.late = total ? double(late) / total : 0;
    r.underruns = late;
    return r;
}
bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// relaysim on 127.0.0.1:21080 without authentication; its pid, or -1.
pid_t start_relaysim(const char *self)
{
    std::string dir = self;
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string program = dir + "../bin/relaysim";
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), "relaysim", "--listen", "127.0.0.1:21080", "--record", "/dev/null", "--method", "0",
              nullptr);
        _exit(127);
    }
    for (int i = 0; i < 100; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(21080);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return pid;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    return -1;
}

// Through the relay to a peer on 127.0.0.2, which echoes every packet to
// the relay; the relay hands the echo back with its header.
void relay_row(const char *self, int packets)
{
    pid_t relay = start_relaysim(self);
    if (relay < 0) {
        printf("%-22s (relaysim did not start)\n", "relay transport");
        return;
    }
    app_opt_clear();
    app_set_option(&options[3], "127.0.0.1:21080");
    relay_socket_init();
    if (rtp_transport_init(2, 1) < 0) {
        printf("%-22s (no association)\n", "relay transport");
        kill(relay, SIGTERM);
        waitpid(relay, nullptr, 0);
        return;
    }
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loopback(0);
    at.sin_addr.s_addr = inet_addr("127.0.0.2");
    bind(peer, reinterpret_cast<sockaddr *>(&at), sizeof at);
    sockaddr_in to_peer = at;
    to_peer.sin_port = htons(uint16_t(port_of(peer)));
    rtp_session *a = rtp_session_create(1);
    rtp_session_open(a, 3);
    rtp_session_set_remote_addr(a, &to_peer, &to_peer);
    uint8_t packet[172], in[RTP_RECV_BUFFER];
    double send_us = 0, recv_us = 0;
    int got = 0;
    for (int i = 0; i < packets; i++) {
        rtp_header_init(a, packet, sizeof packet);
        memset(packet + 12, 0x55 + i, 160);
        double t0 = cpu_us();
        rtp_send(a, packet, sizeof packet);
        double t1 = cpu_us();
        send_us += t1 - t0;
        if (!readable(peer, 1000))
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(peer, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len);
        in[2] = uint8_t(i >> 8);  // a sequence of its own, the echo's source
        in[3] = uint8_t(i);
        in[8] ^= 0xff;
        sendto(peer, in, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        if (!readable(rtp_session_get_rtp_socket(a), 1000))
            continue;
        double t2 = cpu_us();
        int r = rtp_recv(a, in, sizeof in);
        recv_us += cpu_us() - t2;
        got += r > 0;
    }
    printf("%-22s send %7.2f us  receive %7.2f us  (%d of %d delivered)\n", "relay transport", send_us / packets,
           recv_us / packets, got, packets);
    rtp_session_destroy(a);
    close(peer);
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
}

// Answers Binding Requests with the sender's address as mapped address.
void stun_responder(int fd, int answers)
{
    for (int i = 0; i < answers && readable(fd, 3000); i++) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 20)
            continue;
        unsigned char r[32] = {0x01, 0x01, 0x00, 0x0c};
        memcpy(r + 4, buf + 4, 16);
        unsigned char attr[12] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01};
        memcpy(attr + 6, &from.sin_port, 2);
        memcpy(attr + 8, &from.sin_addr.s_addr, 4);
        memcpy(r + 20, attr, 12);
        sendto(fd, r, sizeof r, 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

void stun_row(int packets)
{
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loopback(0);
    bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at);
    std::string where = "127.0.0.1:" + std::to_string(port_of(server));
    app_opt_clear();
    app_set_option(&options[4], where.c_str());
    std::thread responder(stun_responder, server, 4);
    int ok = rtp_transport_init(3, 2);
    responder.join();
    close(server);
    if (ok < 0) {
        printf("%-22s (no STUN pool)\n", "STUN transport");
        return;
    }
    // Towards a peer on the phone: no probes hold the media back.
    session_pair("STUN transport", packets);
}
}  // namespace

int main(int argc, char **argv)
{
    int packets = argc > 1 ? atoi(argv[1]) : 20000;
    printf("CPU per 20 ms G.711 packet (172 bytes) over loopback, %d packets\n", packets);
    bare_row(packets);
    session_row("RTP session", false, nullptr, packets);
    session_row("RTP session, fast crypt", true, nullptr, packets);
    session_row("RTP session, RC4", false, "bench-key", packets);
    relay_row(argv[0], packets);
    stun_row(packets);

    printf("\njitter buffer on 3000-packet traces: adaptive (30-250 ms) | fixed 60 ms\n");
    printf("%-16s %8s %8s %7s %6s %6s | %8s %8s %7s\n", "trace", "mean ms", "p95 ms", "late", "under", "drops",
           "mean ms", "p95 ms", "late");
    for (const trace &t : traces(3000)) {
        bool jump = !strcmp(t.name, "sequence jump");
        result a = adaptive(t, jump), f = fixed(t);
        printf("%-16s %8.1f %8.1f %6.2f%% %6d %6d | %8.1f %8.1f %6.2f%%\n", t.name, a.mean, a.p95, a.late * 100,
               a.underruns, a.drops, f.mean, f.p95, f.late * 100);
    }
    return 0;
}
