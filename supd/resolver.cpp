/*
 * Looks up DNS records over UDP without blocking: resolver_query sends the question to the servers
 * listed in resolv.conf, and the outcome arrives later through the completion callback. The event
 * loop drives the rest, with resolver_callback checking incoming answers and resolver_retry
 * resending on a timer until either ends the wait. The server list is shared by all resolver
 * objects and filled by _resolver_init, which has to run first. A resolver object carries one
 * query at a time and goes through resolver_init, resolver_setcallback and resolver_query, then
 * resolver_getresult in or after the callback.
 */
#include "resolver.h"

#include "loop.h"
#include "root.h"
#include "scheduler.h"
#include "sock.h"
#include "supd_log.h"
#include "timer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int SERVERS_MAX = 16;
constexpr uint16_t DNS_PORT = 53;
constexpr int QUERIES_MAX = 5;
constexpr int RETRY_STEP_MS = 1000;
constexpr int COMPLETION_PRIORITY = 128;
constexpr size_t HEADER_SIZE = 12;
constexpr size_t ENCODED_NAME_LIMIT = 508;
constexpr size_t LABEL_MAX = 63;
constexpr size_t ANSWER_MAX = 524;
constexpr int POINTER_JUMPS_MAX = 64;
constexpr size_t NAME_TEXT_MAX = 766;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t TYPE_MX = 15;
constexpr uint16_t TYPE_TXT = 16;

struct server_list {
    sockaddr_in servers[SERVERS_MAX];
    int count = 0;
};

server_list name_servers;

uint16_t read16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void append16(std::string &out, uint16_t v)
{
    out += char(v >> 8);
    out += char(v & 0xff);
}

// Reads the name at `at` of a message, following compression pointers,
// which must point backwards, at most POINTER_JUMPS_MAX times. Its labels
// go to `wire` in uncompressed form (length bytes and label bytes, the root
// label left out). Returns the offset after the name where it is written,
// or 0 when the name is malformed.
size_t read_name(const uint8_t *msg, size_t len, size_t at, std::string *wire)
{
    size_t end = 0;
    int jumps = 0;
    for (size_t pos = at;;) {
        if (pos >= len)
            return 0;
        uint8_t c = msg[pos];
        if ((c & 0xC0) == 0xC0) {
            if (pos + 1 >= len)
                return 0;
            size_t target = size_t(c & 0x3F) << 8 | msg[pos + 1];
            // Pointing backwards is not enough to end the loop: a label at 12 followed at 14 by a
            // pointer to 12 would repeat for ever, so the jumps are counted too.
            if (target >= pos || ++jumps > POINTER_JUMPS_MAX)
                return 0;
            // Only the first pointer fixes where the name ends in the message. For C0 0C at offset
            // 40 the result is 42, while reading goes on at 12.
            if (!end)
                end = pos + 2;
            pos = target;
            continue;
        }
        if (c > LABEL_MAX)
            return 0;
        if (c == 0)
            return end ? end : pos + 1;
        if (pos + 1 + c > len)
            return 0;
        if (wire)
            wire->append(reinterpret_cast<const char *>(msg + pos), 1 + c);
        pos += 1 + c;
    }
}

// Labels in uncompressed form as dot-separated text, cut after
// NAME_TEXT_MAX characters.
std::string name_text(const std::string &wire)
{
    std::string text;
    for (size_t at = 0; at < wire.size() && text.size() <= NAME_TEXT_MAX; at += 1 + uint8_t(wire[at])) {
        if (!text.empty())
            text += '.';
        text.append(wire, at + 1, uint8_t(wire[at]));
    }
    if (text.size() > NAME_TEXT_MAX)
        text.resize(NAME_TEXT_MAX + 1);
    return text;
}

// Letter case is ignored because DNS names are equal regardless of it. The casts keep bytes above
// 127 from reaching tolower as negative values.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower((unsigned char)x) == tolower((unsigned char)y); });
}

// The question of the query message: its labels, type and class.
std::string_view query_question(const resolver *ctx)
{
    return std::string_view(ctx->query).substr(HEADER_SIZE);
}

// The message for `name`; empty when a label or the whole name is too long.
std::string build_query(const resolver *ctx, std::string_view name)
{
    std::string msg;
    msg.append(reinterpret_cast<const char *>(ctx->id), 2);
    msg += char(0x01);  // recursion desired
    msg += char(0x00);
    append16(msg, 1);
    append16(msg, 0);
    append16(msg, 0);
    append16(msg, 0);
    size_t encoded = 0;
    // Empty labels are skipped, so "a.bc" and "a.bc." both encode as 1 'a' 2 'bc', closed by the
    // zero byte added below.
    while (!name.empty()) {
        size_t dot = std::min(name.find('.'), name.size());
        std::string_view label = name.substr(0, dot);
        name.remove_prefix(std::min(dot + 1, name.size()));
        if (label.empty())
            continue;
        if (label.size() > LABEL_MAX)
            return {};
        msg += char(label.size());
        msg += label;
        encoded += 1 + label.size();
    }
    if (encoded + 1 >= ENCODED_NAME_LIMIT)
        return {};
    msg += char(0);
    append16(msg, ctx->qtype);
    append16(msg, ctx->qclass);
    return msg;
}

// Sends the query to every server, in order. A server that cannot be
// reached now (no route yet, say) is logged and passed over: the others
// still get the query, and the next attempt tries it again.
void send_requests(resolver *ctx)
{
    for (int i = 0; i < name_servers.count; ++i) {
        const sockaddr_in &to = name_servers.servers[i];
        if (sendto(ctx->sock, ctx->query.data(), ctx->query.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
            supd_log_syserr();
    }
}

bool from_a_server(const sockaddr_in &from)
{
    for (int i = 0; i < name_servers.count; ++i) {
        const sockaddr_in &s = name_servers.servers[i];
        if (s.sin_addr.s_addr == from.sin_addr.s_addr && s.sin_port == from.sin_port)
            return true;
    }
    return false;
}

void resolver_callback(void *context, int events, int fd);

// Answers are no longer awaited: late ones are not even read.
void end_waiting(resolver *ctx)
{
    ctx->awaiting = false;
    if (ctx->sock >= 0)
        unregister_sock(ctx->sock, ctx, resolver_callback);
    if (ctx->retry)
        stop_timer(ctx->retry);
}

// Callers make this their last step: the callback may start a new query on ctx or close it, so ctx
// must not be touched afterwards.
void complete(resolver *ctx, int error)
{
    if (ctx->done)
        ctx->done(ctx->requester, ctx, error);
}

void complete_scheduled(void *context)
{
    complete(static_cast<resolver *>(context), 0);
}

void resolver_retry(void *context)
{
    auto *ctx = static_cast<resolver *>(context);
    // resolver_query makes the first attempt and sets tries to 1. The waits after the five
    // attempts are 1, 2, 3, 4 and 5 seconds, so failure is reported about 15 seconds after the
    // start.
    if (ctx->tries >= QUERIES_MAX) {
        end_waiting(ctx);
        complete(ctx, RESOLVER_ERROR);
        return;
    }
    send_requests(ctx);
    ++ctx->tries;
    set_timer_interval(ctx->retry, uint32_t(std::max(ctx->tries, 1)) * RETRY_STEP_MS);
    start_timer(ctx->retry, 1);
}

// The result of a record's data: a name for PTR and MX, the first string of
// a TXT record, the data bytes themselves for any other type.
bool take_result(resolver *ctx, const uint8_t *msg, size_t len, size_t data, size_t data_len)
{
    std::string text;
    if (ctx->qtype == TYPE_PTR || ctx->qtype == TYPE_MX) {
        // MX data begins with a 2-byte preference. read_name gets the whole message, since the
        // name may point to labels outside the record.
        size_t at = data + (ctx->qtype == TYPE_MX ? 2 : 0);
        std::string wire;
        if (at >= data + data_len || !read_name(msg, len, at, &wire))
            return false;
        text = name_text(wire);
    } else if (ctx->qtype == TYPE_TXT) {
        // The first byte is the string's length: with 5 there, the record needs at least 6 bytes.
        // Later strings are left out.
        if (data_len < 1 || msg[data] + 1u > data_len)
            return false;
        text.assign(reinterpret_cast<const char *>(msg + data + 1), msg[data]);
    } else {
        if (ctx->qtype == RESOLVER_TYPE_A && data_len != 4)
            return false;
        text.assign(reinterpret_cast<const char *>(msg + data), data_len);
    }
    // One byte stays free for the closing zero. ctx->result is written only once every check has
    // passed, so a rejected answer leaves it alone.
    if (text.size() >= RESOLVER_RESULT_MAX)
        return false;
    memcpy(ctx->result, text.data(), text.size());
    ctx->result[text.size()] = 0;
    ctx->result_len = int32_t(text.size());
    return true;
}

// Checks an answer against the query and takes its first record of the
// query's type and class.
bool parse_answer(resolver *ctx, const uint8_t *msg, size_t len)
{
    if (len < HEADER_SIZE || memcmp(msg, ctx->id, 2) != 0)
        return false;
    bool response = msg[2] & 0x80;
    int opcode = (msg[2] >> 3) & 0x0F;
    int rcode = msg[3] & 0x0F;
    uint16_t questions = read16(msg + 4);
    uint16_t answers = read16(msg + 6);
    if (!response || opcode != 0 || rcode != 0 || answers == 0 || questions != 1)
        return false;
    // The question must be the one asked.
    std::string wire;
    size_t at = read_name(msg, len, HEADER_SIZE, &wire);
    if (!at || at + 4 > len)
        return false;
    wire += char(0);
    wire.append(reinterpret_cast<const char *>(msg + at), 4);
    // wire now holds labels, root byte, type and class, laid out as in the query sent, so one
    // comparison covers them all.
    if (!same_name(wire, query_question(ctx)))
        return false;
    at += 4;
    for (uint16_t i = 0; i < answers; ++i) {
        at = read_name(msg, len, at, nullptr);
        // A record's fixed part is 10 bytes: type, class, a 4-byte lifetime and the data length at
        // offset 8. at never exceeds len here, so the subtraction cannot wrap.
        if (!at || len - at < 10)
            return false;
        uint16_t type = read16(msg + at);
        uint16_t qclass = read16(msg + at + 2);
        size_t data_len = read16(msg + at + 8);
        size_t data = at + 10;
        if (data_len > len - data)
            return false;
        // Records of another type, such as a CNAME ahead of the address, are stepped over. The
        // first match decides: when its data is unfit, the answer is rejected without trying the
        // next.
        if (type == ctx->qtype && qclass == ctx->qclass)
            return data_len < RESOLVER_RESULT_MAX && take_result(ctx, msg, len, data, data_len);
        at = data + data_len;
    }
    return false;
}

void resolver_callback(void *context, int events, int fd)
{
    auto *ctx = static_cast<resolver *>(context);
    if (events & SOCK_EVENT_ERROR)
        supd_log_info("%s", strerror(getsockerr(fd)));
    if (!(events & SOCK_EVENT_READ))
        return;
    uint8_t msg[ANSWER_MAX];
    sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, msg, sizeof msg, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0)
        return;
    supd_log_info("received: %d", int(n));
    // A rejected datagram does not end the query: the socket stays registered and the timer keeps
    // running, so a proper answer can still arrive.
    if (!ctx->awaiting || from.sin_family != AF_INET || !from_a_server(from) || !parse_answer(ctx, msg, size_t(n))) {
        supd_log_failed();
        return;
    }
    supd_log_info("result_len: %d", ctx->result_len);
    end_waiting(ctx);
    complete(ctx, 0);
}

bool only_digits_and_dots(std::string_view name)
{
    return !name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

} // namespace

int _resolver_init()
{
    name_servers.count = 0;
    FILE *f = fopen(phone_path("/etc/resolv.conf").c_str(), "r");
    if (!f)
        f = fopen("resolv.conf", "r");
    if (!f) {
        supd_log_info("cannot open resolv.conf");
        return -1;
    }
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        const char *p = line + strspn(line, " \t");
        // strchr also finds the terminating zero of its string, so a line ending right after the
        // word needs its own test.
        if (strncmp(p, "nameserver", 10) != 0 || !strchr(" \t", p[10]) || p[10] == '\0')
            continue;
        p += 10 + strspn(p + 10, " \t");
        uint8_t addr[4];
        if (resolver_aton4_s(p, addr) < 0 || name_servers.count >= SERVERS_MAX)
            continue;
        sockaddr_in &s = name_servers.servers[name_servers.count++];
        s = {};
        s.sin_family = AF_INET;
        s.sin_port = htons(DNS_PORT);
        memcpy(&s.sin_addr, addr, 4);
    }
    fclose(f);
    return name_servers.count;
}

int resolver_init(resolver *ctx, uint16_t type, uint16_t qclass)
{
    // Releases the socket and timer of an earlier use, so ctx must hold valid members, not raw
    // memory. The reset that follows also drops the callback, which is why resolver_setcallback
    // comes after this.
    resolver_close(ctx);
    *ctx = resolver{};
    ctx->qtype = type;
    ctx->qclass = qclass;
    ctx->sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ctx->sock < 0) {
        supd_log_syserr();
        return -1;
    }
    // Any address, and a port that the kernel picks at random.
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    if (bind(ctx->sock, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0) {
        supd_log_syserr();
        close(ctx->sock);
        ctx->sock = -1;
        return -1;
    }
    return 0;
}

void resolver_setcallback(resolver *ctx, void *requester, resolver_completion done)
{
    ctx->requester = requester;
    ctx->done = done;
}

int resolver_query(resolver *ctx, const char *name)
{
    size_t name_len = strlen(name);
    if (name_len >= 256) {
        supd_log_failed();
        return -1;
    }
    // A new query replaces the one in progress, whose callback is then not called.
    end_waiting(ctx);
    cancel_task(ctx, complete_scheduled);
    ctx->name.assign(name, name_len);
    ctx->tries = 0;
    uint8_t addr[4];
    if (only_digits_and_dots(ctx->name) && std::count(ctx->name.begin(), ctx->name.end(), '.') == 3 &&
        resolver_aton4_s(name, addr) == 0) {
        memcpy(ctx->result, addr, 4);
        ctx->result[4] = 0;
        ctx->result_len = 4;
        app_schedule(ctx, complete_scheduled, COMPLETION_PRIORITY);
        return 0;
    }
    ctx->result_len = -1;
    // A new id per query makes late answers to an earlier one fail in parse_answer. Retries resend
    // the same message, so an answer to an earlier attempt still counts.
    if (getrandom(ctx->id, sizeof ctx->id, 0) != sizeof ctx->id) {
        supd_log_syserr();
        return -1;
    }
    ctx->query = build_query(ctx, ctx->name);
    if (ctx->sock < 0 || ctx->query.empty()) {
        supd_log_failed();
        return -1;
    }
    send_requests(ctx);
    ctx->tries = 1;
    if (!ctx->retry)
        ctx->retry = create_timer(RETRY_STEP_MS, ctx, resolver_retry);
    if (!ctx->retry) {
        supd_log_failed();
        return -1;
    }
    set_timer_interval(ctx->retry, RETRY_STEP_MS);
    start_timer(ctx->retry, 1);
    ctx->awaiting = true;
    register_sock(ctx->sock, SOCK_EVENT_READ, ctx, resolver_callback);
    return 0;
}

int resolver_getresult(const resolver *ctx, void *buffer, size_t size)
{
    // A buffer of exactly the result's length is enough, 4 bytes for an address; the closing zero
    // is added only when there is room.
    if (ctx->result_len < 0 || size < size_t(ctx->result_len))
        return -1;
    memcpy(buffer, ctx->result, size_t(ctx->result_len));
    if (size > size_t(ctx->result_len))
        static_cast<uint8_t *>(buffer)[ctx->result_len] = 0;
    return ctx->result_len;
}

void resolver_close(resolver *ctx)
{
    // The socket leaves the loop before it is closed, because its number may be reused at once. A
    // second call finds nothing left to release.
    end_waiting(ctx);
    cancel_task(ctx, complete_scheduled);
    if (ctx->sock >= 0) {
        close(ctx->sock);
        ctx->sock = -1;
    }
    if (ctx->retry) {
        destroy_timer(ctx->retry);
        ctx->retry = nullptr;
    }
}

int resolver_aton4_s(const char *text, uint8_t out[4])
{
    uint8_t parts[4];
    int part = 0;
    int value = 0;
    bool digit = false;
    for (int i = 0; i < 16; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (value > 255)
                return -1;
            digit = true;
            continue;
        }
        if (!digit)
            return -1;
        parts[part++] = uint8_t(value);
        if (part == 4) {
            memcpy(out, parts, 4);
            return 0;
        }
        if (c != '.')
            return -1;
        value = 0;
        digit = false;
    }
    if (part != 3 || !digit)
        return -1;
    parts[3] = uint8_t(value);
    memcpy(out, parts, 4);
    return 0;
}
