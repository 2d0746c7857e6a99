/*
 * A chain of callbacks on the event loop drives the client: ntp_start opens the UDP socket and
 * asks the resolver, the resolver's callback sends a request, and the socket's callback checks the
 * reply and sets the clock. One timer serves both the reply time-out and the pause between cycles;
 * it ends in ntp_retry, which asks the resolver again or closes the cycle as failed. The socket,
 * the timer and the resolver are given a plain pointer to the entry, so a release has to detach
 * them before the entry is deleted.
 */
#include "ntp.h"

#include "loop.h"
#include "resolver.h"
#include "supd_log.h"
#include "sock.h"
#include "syscfg.h"
#include "sysaction.h"
#include "timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PACKET_SIZE = 48;
constexpr uint16_t NTP_PORT = 123;
constexpr int DEFAULT_INTERVAL_S = 600;
constexpr int UNSYNCED_INTERVAL_MAX_S = 60;
constexpr int REPLY_TIMEOUT_MS = 5000;
constexpr uint32_t SECONDS_1900_TO_1970 = 2208988800u;
// Intervals reach the timer as 32-bit milliseconds: 4294967 s gives 4294967000 ms, which still
// fits, and one second more would wrap.
constexpr long INTERVAL_MAX_S = UINT32_MAX / 1000;

// Offsets in a packet.
constexpr size_t ORIGINATE_AT = 24;
constexpr size_t TRANSMIT_AT = 40;

// The outcome so far, kept across a stop and a new start. Once it is SYNCED it stays so, even when
// a later cycle fails.
enum { NEVER_SYNCED = 0, SYNCED = 1, FIRST_CYCLE_FAILED = -1 };

struct ntp_svcent : svcent {
    int sock = -1;
    int probe_count = 0;
    std::string host;
    int interval = DEFAULT_INTERVAL_S;
    int tries = 0;
    uint16_t local_port = 0;
    resolver ctx;
    sockaddr_in server = {};
    timer *wait = nullptr;  // the reply time-out and the next cycle
    uint8_t packet[PACKET_SIZE] = {};
    int sync = NEVER_SYNCED;
    // The transmit timestamp of the request in flight; a reply must carry
    // it back as its originate timestamp.
    uint8_t sent_stamp[8] = {};
    bool awaiting = false;
};

int ntp_start(svcent *e, svcent_args argv);
int ntp_stop(svcent *e, svcent_args args);
int ntp_reload(svcent *e, svcent_args args);
void ntp_release(svcent *e);

const svcent_ops gst_ntp_svcent_ops = {ntp_start, ntp_stop, ntp_reload, ntp_release};

void ntp_retry(void *context);

// Called after the clock was set, after a failed first cycle and when no host is given, so the
// setting says that an attempt has ended, not that the time is right.
void report_sync()
{
    setsyscfg2("NTP_SYNC", "1", 16);
}

uint32_t read32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Replaces whatever deadline was pending, so a reply time-out and a pause between cycles cannot
// both be outstanding.
void arm_timer(ntp_svcent *n, uint32_t ms)
{
    if (!n->wait)
        n->wait = create_timer(ms, n, ntp_retry);
    else
        stop_timer(n->wait);
    if (!n->wait) {
        supd_log_failed();
        return;
    }
    set_timer_interval(n->wait, ms);
    start_timer(n->wait, 1);
}

void tryServer(ntp_svcent *n)
{
    uint8_t request[PACKET_SIZE] = {0x1B};  // LI 0, version 3, mode 3 (client)
    // The stamp need not hold a time, which this clock may not know yet: the server just copies it
    // into its reply.
    if (getrandom(n->sent_stamp, sizeof n->sent_stamp, 0) != sizeof n->sent_stamp)
        supd_log_syserr();
    memcpy(request + TRANSMIT_AT, n->sent_stamp, sizeof n->sent_stamp);
    n->awaiting = true;
    supd_log_info("packet size: %d", PACKET_SIZE);
    ssize_t sent = sendto(n->sock, request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&n->server), sizeof n->server);
    if (sent != PACKET_SIZE)
        supd_log_syserr();
    // Armed even when the send failed, so that such a failure is retried like a lost reply.
    arm_timer(n, REPLY_TIMEOUT_MS);
}

void ntp_schedule_next(ntp_svcent *n)
{
    // Until the first success the pause is at most 60 s: the default of 600 becomes 60, while an
    // interval of 30 stays 30.
    int seconds = n->sync == SYNCED ? n->interval : std::min(n->interval, UNSYNCED_INTERVAL_MAX_S);
    // ntp_retry raises this to 0 before the next request, the value ntp_start begins with, so
    // later cycles get as many attempts as the first.
    n->tries = -1;
    arm_timer(n, uint32_t(seconds) * 1000);
}

// Looks the server's name up; a query that cannot even start is tried
// again after the reply time-out, so the cycle never ends here.
void ask_resolver(ntp_svcent *n)
{
    if (resolver_query(&n->ctx, n->host.c_str()) < 0)
        arm_timer(n, REPLY_TIMEOUT_MS);
}

void ntp_retry(void *context)
{
    auto *n = static_cast<ntp_svcent *>(context);
    n->awaiting = false;
    // With "-c 3" the attempts run with tries at 0, 1, 2 and 3, so four are made before the cycle
    // fails. A count of zero or less sets no limit.
    if (n->probe_count > 0 && n->tries >= n->probe_count) {
        supd_log_info("get ntp failed");
        if (n->sync == NEVER_SYNCED) {
            n->sync = FIRST_CYCLE_FAILED;
            report_sync();
        }
        ntp_schedule_next(n);
        return;
    }
    ++n->tries;
    ask_resolver(n);
}

void ntp_resolverCallback(void *requester, resolver *ctx, int error)
{
    auto *n = static_cast<ntp_svcent *>(requester);
    if (error) {
        supd_log_info("resolver error\n");
        ntp_retry(n);
        return;
    }
    uint8_t addr[RESOLVER_RESULT_MAX + 1];
    int len = resolver_getresult(ctx, addr, sizeof addr);
    supd_log_info("resolver result: len=%d\n", len);
    if (len != 4) {
        supd_log_failed();
        ntp_retry(n);
        return;
    }
    n->server = {};
    n->server.sin_family = AF_INET;
    n->server.sin_port = htons(NTP_PORT);
    memcpy(&n->server.sin_addr, addr, 4);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n->server.sin_addr, text, sizeof text);
    printf("resolver result: addr = %s\n", text);
    fflush(stdout);
    tryServer(n);
}

// The checks of a server's reply to the request in flight.
bool reply_acceptable(const ntp_svcent *n, const uint8_t *p)
{
    int leap = p[0] >> 6;
    int mode = p[0] & 7;
    int stratum = p[1];
    // Mode 4 is a server's answer, leap 3 says that its clock is not synchronised, and stratum 0
    // carries a refusal instead of a time. A transmit time of zero would set the clock to 2036.
    return n->awaiting && memcmp(p + ORIGINATE_AT, n->sent_stamp, sizeof n->sent_stamp) == 0 && mode == 4 &&
           leap != 3 && stratum >= 1 && stratum <= 15 &&
           (read32(p + TRANSMIT_AT) != 0 || read32(p + TRANSMIT_AT + 4) != 0);
}

void take_reply(ntp_svcent *n)
{
    const uint8_t *p = n->packet;
    // A refused reply leaves awaiting and the time-out as they are, so the right answer can still
    // arrive within the 5 s.
    if (!reply_acceptable(n, p)) {
        supd_log_info("FAILED: reply refused");
        return;
    }
    // From here on a duplicate of this reply is refused.
    n->awaiting = false;
    struct timeval tv = NTP2Timeval(read32(p + TRANSMIT_AT), read32(p + TRANSMIT_AT + 4));
    if (sysaction_settimeofday(&tv) < 0) {
        // A failed attempt: the time-out retries.
        supd_log_syserr();
        return;
    }
    stop_timer(n->wait);
    n->sync = SYNCED;
    report_sync();
    ntp_schedule_next(n);
}

void ntp_recvCallback(void *context, int events, int fd)
{
    auto *n = static_cast<ntp_svcent *>(context);
    if (events & SOCK_EVENT_ERROR)
        supd_log_info("%s", strerror(getsockerr(fd)));
    if (!(events & SOCK_EVENT_READ))
        return;
    sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    // The buffer takes 48 bytes: a longer datagram is cut to its first 48 and still goes on to the
    // checks.
    ssize_t got = recvfrom(fd, n->packet, sizeof n->packet, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            printf("Can't receive: %s\n", strerror(errno));
            fflush(stdout);
        }
        return;
    }
    // The socket is not connected, so datagrams from other senders arrive here too; just the
    // address and port last asked count.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != n->server.sin_addr.s_addr ||
        from.sin_port != n->server.sin_port)
        return;
    if (got == 0) {
        supd_log_info("Unexpected EOF");
        return;
    }
    supd_log_info("received %d m_packet=%d", int(got), PACKET_SIZE);
    if (got < PACKET_SIZE)
        return;
    take_reply(n);
}

// "$(NAME)" gives the setting NAME; any other text is the host itself.
std::string host_argument(ntp_svcent *n, const char *value)
{
    std::string text = value;
    if (text.empty() || text[0] != '$')
        return text;
    size_t close = text.find(')');
    if (text.rfind("$(", 0) != 0 || close == std::string::npos)
        return {};
    // In "$(HOST)" the bracket is at index 6, so the name is the four characters from index 2 on.
    // Text behind the bracket is dropped.
    return svcent_getSyscfg(n, text.substr(2, close - 2)).value_or("");
}

// A number option within [low, high]; false for any other text.
bool number_option(const char *text, long low, long high, int &out)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // Text behind the digits is refused, so "10s" is no number. The caller's limits must fit an
    // int, as the value is narrowed below.
    if (end == text || *end != '\0' || v < low || v > high)
        return false;
    out = int(v);
    return true;
}

int read_options(ntp_svcent *n, svcent_args argv)
{
    // getopt takes an array of writable strings. The copies own the characters, so this vector
    // must not change once pointers into it are taken.
    std::vector<std::string> copies(argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &a : copies)
        args.push_back(a.data());
    args.push_back(nullptr);
    n->probe_count = 0;
    n->interval = DEFAULT_INTERVAL_S;
    n->local_port = 0;
    n->host.clear();
    optind = 0;  // a fresh scan of a new vector
    opterr = 0;
    int port = 0;
    for (int c; (c = getopt(int(copies.size()), args.data(), "+c:h:i:p:")) != -1;) {
        bool ok = true;
        switch (c) {
        case 'c': ok = number_option(optarg, INT32_MIN, INT32_MAX, n->probe_count); break;
        case 'h':
            // An empty result does not replace an earlier host, so of several -h options the last
            // one that yields a name wins.
            if (std::string host = host_argument(n, optarg); !host.empty())
                n->host = host;
            break;
        case 'i': ok = number_option(optarg, 1, INTERVAL_MAX_S, n->interval); break;
        case 'p': ok = number_option(optarg, 0, 65535, port); break;
        default:
            fprintf(stderr, "unknown option: -%c\n", optopt);
            return -1;
        }
        if (!ok) {
            fprintf(stderr, "invalid value: -%c %s\n", c, optarg);
            return -1;
        }
    }
    n->local_port = uint16_t(port);
    return 0;
}

int open_socket(ntp_svcent *n)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        printf("Can't create socket: %s\n", strerror(errno));
        return -1;
    }
    int on = 1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(n->local_port);
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        printf("Can't set socket reuse: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        printf("Can't bind socket: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

int ntp_start(svcent *e, svcent_args argv)
{
    auto *n = static_cast<ntp_svcent *>(e);
    if (n->sock >= 0)
        return 0;  // already running: a second start must not open a second socket
    if (read_options(n, argv) < 0)
        return -1;
    if (n->host.empty()) {
        fprintf(stderr, "missing hostname\n");
        report_sync();
        return -1;
    }
    supd_log_info("Configuration:\n  -c probe_count %d\n  -h hostname    %s\n  -i interval    %d\n  -p local_port  %d\n",
                  n->probe_count, n->host.c_str(), n->interval, n->local_port);
    n->sock = open_socket(n);
    fflush(stdout);
    if (n->sock < 0)
        return -1;
    register_sock(n->sock, SOCK_EVENT_READ, n, ntp_recvCallback);
    if (resolver_init(&n->ctx, RESOLVER_TYPE_A, RESOLVER_CLASS_IN) < 0)
        supd_log_failed();
    resolver_setcallback(&n->ctx, n, ntp_resolverCallback);
    n->tries = 0;
    n->awaiting = false;
    ask_resolver(n);
    return 0;
}

void close_socket(ntp_svcent *n)
{
    if (n->sock < 0)
        return;
    unregister_sock(n->sock, n, ntp_recvCallback);
    close(n->sock);
    n->sock = -1;
}

int ntp_stop(svcent *e, svcent_args)
{
    auto *n = static_cast<ntp_svcent *>(e);
    // This also sets the descriptor to -1, without which a later ntp_start would return early as
    // already running.
    close_socket(n);
    if (n->wait)
        stop_timer(n->wait);
    resolver_close(&n->ctx);
    n->awaiting = false;
    return 0;
}

int ntp_reload(svcent *, svcent_args)
{
    return -1;
}

void ntp_release(svcent *e)
{
    auto *n = static_cast<ntp_svcent *>(e);
    if (n->wait)
        destroy_timer(n->wait);
    close_socket(n);
    resolver_close(&n->ctx);
    delete n;
}

} // namespace

struct timeval NTP2Timeval(uint32_t seconds, uint32_t fraction)
{
    constexpr int64_t ERA = int64_t(1) << 32;
    // Seconds of 2208988800 give 0, the start of 1970. Seconds of 0 become 4294967296 and give
    // 2085978496, in February 2036.
    int64_t since_1900 = seconds < 0x80000000u ? int64_t(seconds) + ERA : int64_t(seconds);
    struct timeval tv;
    tv.tv_sec = time_t(since_1900 - SECONDS_1900_TO_1970);
    // A microsecond is about 4294.967 units of the fraction. Dividing by 4295 loses a few
    // microseconds at most, and the largest fraction gives 999992, which stays below a full
    // second.
    tv.tv_usec = suseconds_t(fraction / 4295);
    return tv;
}

svcent *create_ntp_svcent(supd_service *slot, const std::string &name)
{
    supd_log_info("create ntp svcent");
    auto *n = svcent_new<ntp_svcent>(&gst_ntp_svcent_ops, slot, name);
    _resolver_init();
    return n;
}
