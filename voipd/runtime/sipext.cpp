#include "runtime/sipext.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

#include <osip2/osip_time.h>

int retransmit_t1 = 500;
int retransmit_t2 = 4000;
int invite_ts_exp = 32000;
int non_invite_ts_exp = 32000;
int vsip_pound_as_alphanum = 0;
int gi_disable_route_field = 0;

void set_osip_timer_value(int t1, int t2, int non_invite_ms, int invite_ms)
{
    if (t1 > 0)
        retransmit_t1 = t1;
    if (t2 > 0)
        retransmit_t2 = t2;
    if (non_invite_ms > 0)
        non_invite_ts_exp = non_invite_ms;
    if (invite_ms > 0)
        invite_ts_exp = invite_ms;
    printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp,
           non_invite_ts_exp);
    fflush(stdout);
}

int set_osip_pound_as_alphanum(int flag)
{
    if (flag)
        vsip_pound_as_alphanum = 1;
    return flag;
}

int vsip_is_alphanum(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c == '#' && vsip_pound_as_alphanum == 1);
}

int str_n_cmp(const char *a, const char *b, const char *pattern)
{
    return a && b && pattern && strstr(a, pattern) && strstr(b, pattern) ? 1 : 0;
}

static void start_timer(struct timeval *start, int ms)
{
    osip_gettimeofday(start, nullptr);
    add_gettimeofday(start, ms);
}

// The library starts its timers with compiled-in lengths; these replace
// them with voipd's settings. A length of -1 (reliable transport) stays.
static void apply_timer_settings(osip_transaction_t *tr)
{
    if (osip_ict_t *ict = tr->ict_context) {
        if (ict->timer_a_length != -1) {
            ict->timer_a_length = retransmit_t1;
            start_timer(&ict->timer_a_start, retransmit_t1);
        }
        ict->timer_b_length = invite_ts_exp;
        start_timer(&ict->timer_b_start, invite_ts_exp);
    }
    if (osip_nict_t *nict = tr->nict_context) {
        if (nict->timer_e_length != -1)
            nict->timer_e_length = retransmit_t1;
        nict->timer_f_length = non_invite_ts_exp;
        start_timer(&nict->timer_f_start, non_invite_ts_exp);
    }
    if (osip_ist_t *ist = tr->ist_context)
        if (ist->timer_g_length != -1)
            ist->timer_g_length = retransmit_t1;
}

namespace {

// The stack gives each transaction a block of about 15 kB, which it clears;
// the C library serves a request that large only after sweeping all its
// small free chunks together, once per message. Transactions take their
// blocks from a slab of their own instead, while it has room.
constexpr size_t SLAB_SLOTS = 64;
constexpr size_t SLAB_BLOCK = sizeof(osip_transaction_t);

struct transaction_slab {
    char *base;  // kept for the process's life
    char *free_slots[SLAB_SLOTS];
    size_t free_count;
    // Set while the stack makes a transaction: only the transaction
    // itself then asks for a block of its size.
    bool filling;
};

transaction_slab g_slab;

bool slab_holds(const void *p)
{
    auto *c = static_cast<const char *>(p);
    return g_slab.base && c >= g_slab.base && c < g_slab.base + SLAB_SLOTS * SLAB_BLOCK;
}

void *slab_malloc(size_t n)
{
    if (g_slab.filling && n == SLAB_BLOCK && g_slab.free_count > 0)
        return g_slab.free_slots[--g_slab.free_count];
    return malloc(n);
}

void slab_free(void *p)
{
    if (slab_holds(p))
        g_slab.free_slots[g_slab.free_count++] = static_cast<char *>(p);
    else
        free(p);
}

void *slab_realloc(void *p, size_t n)
{
    if (!slab_holds(p))
        return realloc(p, n);
    void *q = malloc(n);
    if (q) {
        memcpy(q, p, std::min(n, SLAB_BLOCK));
        slab_free(p);
    }
    return q;
}

// Under AddressSanitizer every transaction has a block of the C
// library's, so that overruns and leaked transactions are still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SLAB_IN_USE = false;
#else
constexpr bool SLAB_IN_USE = true;
#endif

void slab_install()
{
    if (!SLAB_IN_USE || g_slab.base)
        return;
    g_slab.base = static_cast<char *>(malloc(SLAB_SLOTS * SLAB_BLOCK));
    if (!g_slab.base)
        return;
    for (size_t i = SLAB_SLOTS; i-- > 0;)
        g_slab.free_slots[g_slab.free_count++] = g_slab.base + i * SLAB_BLOCK;
    osip_set_allocators(slab_malloc, slab_realloc, slab_free);
}

// Runs `make` with the transaction's block taken from the slab.
template <typename Make> auto from_slab(Make make)
{
    slab_install();
    g_slab.filling = true;
    auto result = make();
    g_slab.filling = false;
    return result;
}

} // namespace

int vsip_transaction_init(osip_transaction_t **tr, osip_fsm_type_t type, osip_t *osip,
                          osip_message_t *request)
{
    int rc = from_slab([&] { return osip_transaction_init(tr, type, osip, request); });
    if (rc == 0)
        apply_timer_settings(*tr);
    return rc;
}

osip_transaction_t *vsip_create_transaction(osip_t *osip, osip_event_t *evt)
{
    osip_transaction_t *tr = from_slab([&] { return osip_create_transaction(osip, evt); });
    if (tr)
        apply_timer_settings(tr);
    return tr;
}

// The last interval of a non-INVITE request in the Trying state is kept in
// the transaction's sixth user pointer.
void vsip_before_send(osip_transaction_t *tr)
{
    osip_nict_t *nict = tr->nict_context;
    if (tr->ctx_type != NICT || !nict || nict->timer_e_length == -1 || tr->state != NICT_TRYING)
        return;
    intptr_t last = reinterpret_cast<intptr_t>(tr->reserved6);
    if (last <= 0)
        last = retransmit_t1;
    intptr_t next = last * 2 < retransmit_t2 ? last * 2 : retransmit_t2;
    tr->reserved6 = reinterpret_cast<void *>(next);
    nict->timer_e_length = int(next);
    start_timer(&nict->timer_e_start, int(next));
}

int vsip_timers_gettimeout(osip_t *osip)
{
    struct timeval tv;
    osip_timers_gettimeout(osip, &tv);
    // An idle stack answers about a year ahead: more than an int of ms.
    int64_t ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (ms < 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

// The writer escapes every '%' itself, so "%23" in the start line or a
// header can only stand for a '#'.
static void unescape_pound(char *text, size_t *len)
{
    char *end = strstr(text, "\r\n\r\n");
    size_t head = end ? size_t(end - text) : *len;
    size_t out = 0, in = 0;
    while (in < *len) {
        if (in + 2 < head && text[in] == '%' && text[in + 1] == '2' && text[in + 2] == '3') {
            text[out++] = '#';
            in += 3;
        } else {
            text[out++] = text[in++];
        }
    }
    text[out] = 0;
    *len = out;
}

int vsip_message_to_str_route(osip_message_t *sip, char **dest, size_t *len, int omit_route)
{
    size_t n = 0;
    int rc;
    if (omit_route && !osip_list_eol(&sip->routes, 0)) {
        osip_list_t routes = sip->routes;
        osip_list_init(&sip->routes);
        osip_message_force_update(sip);
        rc = osip_message_to_str(sip, dest, &n);
        sip->routes = routes;
        osip_message_force_update(sip);
    } else {
        rc = osip_message_to_str(sip, dest, &n);
    }
    if (rc != 0)
        return -1;
    if (vsip_pound_as_alphanum)
        unescape_pound(*dest, &n);
    if (len)
        *len = n;
    return 0;
}

int vsip_message_to_str(osip_message_t *sip, char **dest, size_t *len)
{
    return vsip_message_to_str_route(sip, dest, len, 0);
}

int vsip_message_to_str2_route(osip_message_t *sip, char **dest, size_t *len, int omit_route)
{
    // The library writes bodies by length, raw bytes included.
    return vsip_message_to_str_route(sip, dest, len, omit_route);
}

int vsip_message_to_str2(osip_message_t *sip, char **dest, size_t *len)
{
    return vsip_message_to_str2_route(sip, dest, len, 0);
}

int vsip_message_set_body2(osip_message_t *sip, const char *data, size_t len)
{
    return osip_message_set_body(sip, data, len) == 0 ? 0 : -1;
}

int vsip_body_parse2(osip_body_t *body, const char *data, size_t len)
{
    if (!body || !data || !body->headers)
        return -1;
    return osip_body_parse(body, data, len) == 0 ? 0 : -1;
}

std::string vsip_parser_text(std::string_view text)
{
    std::string copy(text.substr(0, text.find('\0')));
    copy.append(8, '\0');
    return copy;
}

sdp_message_t *vsip_sdp_parse(std::string_view text)
{
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return nullptr;
    if (sdp_message_parse(sdp, vsip_parser_text(text).c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

const char *vsip_via_branch(osip_via_t *via)
{
    osip_generic_param_t *branch = nullptr;
    return via && osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) == 0 && branch
               ? branch->gvalue
               : nullptr;
}

int vsip_message_clone(const osip_message_t *sip, osip_message_t **dest)
{
    if (osip_message_clone(sip, dest) != 0)
        return -1;
    osip_message_force_update(*dest);
    return 0;
}

static bool is_length_header(const char *line, size_t n)
{
    auto starts = [&](const char *name) {
        size_t k = strlen(name);
        if (n < k || strncasecmp(line, name, k) != 0)
            return false;
        size_t i = k;
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        return i < n && line[i] == ':';
    };
    return starts("Content-Length") || starts("l");
}

// The start line and headers of `buf` without any length header, ended by
// an empty line.
static std::string head_without_body(const char *buf, size_t len)
{
    std::string_view text(buf, len);
    size_t end = text.find("\r\n\r\n");
    std::string_view head = text.substr(0, end == std::string_view::npos ? len : end);
    std::string out;
    out.reserve(head.size() + 4);
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        size_t stop = eol == std::string_view::npos ? head.size() : eol;
        if (!is_length_header(head.data() + pos, stop - pos)) {
            out.append(head.substr(pos, stop - pos));
            out.append("\r\n");
        }
        pos = eol == std::string_view::npos ? head.size() : eol + 2;
    }
    out.append("\r\n");
    return out;
}

// Parses `len` bytes into a new message; none when they do not parse.
static bool parse_into(osip_message_t **sip, const char *text, size_t len)
{
    if (osip_message_init(sip) != 0) {
        *sip = nullptr;
        return false;
    }
    if (osip_message_parse(*sip, text, len) == 0)
        return true;
    osip_message_free(*sip);
    *sip = nullptr;
    return false;
}

// Says which part of a message that does not parse is at fault: its start
// line, or else one of its headers.
static void report_bad_head(const char *buf, size_t len)
{
    std::string_view text(buf, len);
    std::string start(text.substr(0, text.find("\r\n")));
    start += "\r\n\r\n";
    osip_message_t *probe;
    if (parse_into(&probe, start.data(), start.size())) {
        osip_message_free(probe);
        fprintf(stderr, "%s %d: error in msg_header_parse().\n", __FILE__, __LINE__);
    } else {
        fprintf(stderr, "%s %d: Could not parse start line of message.\n", __FILE__, __LINE__);
    }
}

namespace {

// One line of a header block, as the library splits them: a line ends at
// CR LF, CR or LF, and a line that starts with a blank continues the one
// before.
struct head_line {
    std::string_view text;
    size_t next;  // offset after its end
};

head_line line_at(std::string_view text, size_t pos)
{
    size_t at = pos;
    for (;;) {
        size_t eol = text.find_first_of("\r\n", at);
        if (eol == std::string_view::npos)
            return {text.substr(pos), text.size()};
        size_t next = eol + (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n' ? 2 : 1);
        if (next < text.size() && (text[next] == ' ' || text[next] == '\t') && eol > pos) {
            at = next;
            continue;
        }
        return {text.substr(pos, eol - pos), next};
    }
}

bool header_named(std::string_view line, std::string_view name, std::string_view *value)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view n = line.substr(0, colon);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
        n.remove_suffix(1);
    if (n.size() != name.size() || strncasecmp(n.data(), name.data(), n.size()) != 0)
        return false;
    *value = line.substr(colon + 1);
    while (!value->empty() && (value->front() == ' ' || value->front() == '\t'))
        value->remove_prefix(1);
    return true;
}

// Whether the text holds "multipart" in any case. Each 'u' or 'U' found
// (by the library's fast scan; the rarest of its letters in SIP) is
// looked at as the word's second letter.
bool names_multipart(const char *buf, size_t len)
{
    if (len < 9)
        return false;
    auto folds_to = [](const char *at, const char *word, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if ((at[i] | 0x20) != word[i])
                return false;
        return true;
    };
    for (char u : {'u', 'U'}) {
        for (const char *at = buf + 1, *end = buf + len - 7; at < end; ++at) {
            at = static_cast<const char *>(memchr(at, u, size_t(end - at)));
            if (!at)
                break;
            if ((at[-1] | 0x20) == 'm' && folds_to(at + 1, "ltipart", 7))
                return true;
        }
    }
    return false;
}

// A message whose Content-Type is multipart: its header block without
// length headers, ended by an empty line, and its body.
struct multipart_message {
    std::string head;
    std::string_view body;
};

std::optional<multipart_message> multipart_of(const char *buf, size_t len)
{
    std::string_view text(buf, len);
    // Most messages never name it: the cheap test first.
    if (!names_multipart(buf, len))
        return std::nullopt;
    multipart_message out;
    bool multipart = false;
    long declared = -1;
    head_line l = line_at(text, 0);
    out.head.append(l.text).append("\r\n");  // start line
    size_t pos = l.next;
    while (pos < text.size()) {
        l = line_at(text, pos);
        pos = l.next;
        if (l.text.empty())
            break;
        std::string_view value;
        if (header_named(l.text, "Content-Type", &value) || header_named(l.text, "c", &value)) {
            multipart = multipart || (value.size() >= 9 && strncasecmp(value.data(), "multipart", 9) == 0);
        } else if (header_named(l.text, "Content-Length", &value) || header_named(l.text, "l", &value)) {
            declared = atol(std::string(value).c_str());
            continue;
        }
        out.head.append(l.text).append("\r\n");
    }
    if (!multipart)
        return std::nullopt;
    out.head.append("\r\n");
    out.body = text.substr(std::min(pos, text.size()));
    if (declared >= 0 && size_t(declared) < out.body.size())
        out.body = out.body.substr(0, size_t(declared));
    return out;
}

// The library's MIME parse of multipart bodies loses memory on some
// malformed parts, and the phone uses single bodies only: a multipart body
// is kept whole, as one body.
int parse_multipart(osip_message_t **sip, const multipart_message &m)
{
    if (!parse_into(sip, m.head.data(), m.head.size())) {
        report_bad_head(m.head.data(), m.head.size());
        return -1;
    }
    if (!m.body.empty() && osip_message_set_body(*sip, m.body.data(), m.body.size()) != 0)
        fprintf(stderr, "%s %d: error in msg_osip_body_parse().\n", __FILE__, __LINE__);
    return 0;
}

} // namespace

int vsip_message_parse(osip_message_t **sip, const char *buf, size_t len)
{
    // The parser's header table is built once per process (osip_init
    // does it too, but parsing may come first).
    static const bool parser_ready = parser_init() == 0;
    if (!parser_ready)
        return -1;
    if (auto multipart = multipart_of(buf, len))
        return parse_multipart(sip, *multipart);
    if (parse_into(sip, buf, len))
        return 0;
    std::string head = head_without_body(buf, len);
    if (parse_into(sip, head.data(), head.size())) {
        fprintf(stderr, "%s %d: error in msg_osip_body_parse().\n", __FILE__, __LINE__);
        return 0;
    }
    report_bad_head(buf, len);
    return -1;
}

// The event type of a received message, as the library gives it.
static type_t incoming_type(const osip_message_t *sip)
{
    if (MSG_IS_REQUEST(sip)) {
        if (MSG_IS_INVITE(sip))
            return RCV_REQINVITE;
        return MSG_IS_ACK(sip) ? RCV_REQACK : RCV_REQUEST;
    }
    if (MSG_IS_STATUS_1XX(sip))
        return RCV_STATUS_1XX;
    return MSG_IS_STATUS_2XX(sip) ? RCV_STATUS_2XX : RCV_STATUS_3456XX;
}

osip_event_t *vsip_parse(const char *buf, size_t len)
{
    osip_message_t *sip;
    if (vsip_message_parse(&sip, buf, len) != 0)
        return nullptr;
    auto *evt = static_cast<osip_event_t *>(osip_malloc(sizeof(osip_event_t)));
    if (!evt) {
        osip_message_free(sip);
        return nullptr;
    }
    evt->type = incoming_type(sip);
    evt->transactionid = 0;
    evt->sip = sip;
    return evt;
}

// The rtpmap text from its first space on: " PCMU/8000...".
static const char *encoding_part(const char *rtpmap)
{
    const char *sp = rtpmap ? strchr(rtpmap, ' ') : nullptr;
    return sp ? sp : rtpmap;
}

static bool rtpmaps_match(const char *local, const char *offered)
{
    const char *a = encoding_part(local);
    const char *b = encoding_part(offered);
    if (str_n_cmp(a, b, "723") || str_n_cmp(a, b, "729"))
        return true;
    size_t n = std::min(strlen(a), strlen(b));
    return strncasecmp(a, b, n) == 0;
}

int vsip_find_audio(const vsip_codec *codecs, int count, const char *payload, const char *rtpmap)
{
    if (count > 100)
        count = 100;
    for (int i = 0; i < count; ++i) {
        const vsip_codec &c = codecs[i];
        if (rtpmap) {
            if (c.rtpmap && rtpmaps_match(c.rtpmap, rtpmap))
                return i;
        } else if (c.payload && payload) {
            fprintf(stderr, "%s:%d:%s():compare between %s and %s\n", __FILE__, __LINE__, __func__,
                    c.payload, payload);
            if (strlen(c.payload) == strlen(payload) && strcasecmp(c.payload, payload) == 0)
                return i;
        }
    }
    return -1;
}
