/*
 * Moves SIP datagrams between a UDP socket, or the relay standing in for it, and the oSIP stack.
 * Incoming data passes the STUN check, the optional decoding, the spam filter and the parser; then
 * two record lists are consulted, one of answers sent again on a timer and one of messages kept to
 * recognise or answer repeats, and what is left goes to a stack transaction. Outgoing messages are
 * serialised, queued on the socket and encoded only when written. The source address of the
 * datagram in hand is shared state that later steps read, so a datagram must be handled to the end
 * before the next is received.
 */
#include "runtime/transport.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "runtime/app.h"
#include "clock.h"
#include "runtime/cmdline.h"
#include "runtime/sipext.h"
#include "runtime/vlog.h"

// Three alternatives, tried on the whole message text. The piece of plain text they have in common
// is "RTC/1": transport_spam_needle finds it, and a message without it never reaches the regular
// expression. A new alternative lacking that text changes or removes this shortcut.
const char *gs_spam_pattern =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*"
    "[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt]."
    "*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*"
    "RTC/1.2";
int g_stun_ok = 0;

// How long a received or sent message stays in rerecv_list to be compared with repeats.
constexpr int RERECV_LIFETIME_MS = 10000;

static int64_t now_us() { return ktimer_now_us(); }

// ---- records ----------------------------------------------------------

int resend_msg_init(resend_msg *m, void *owner)
{
    *m = {};
    kobject_init(&m->obj, "resend_msg", owner, resend_msg_destroy);
    return 0;
}

resend_msg *resend_msg_create(void *owner) { return kobject_create(resend_msg_init, owner); }

// Serves as the list's destructor and is called directly for records already taken out of the
// list. The resend timer holds a bare pointer to the record, so callers stop the timer first.
int resend_msg_destroy(void *p)
{
    auto *m = static_cast<resend_msg *>(p);
    if (!m)
        return -1;
    if (m->message)
        osip_message_free(m->message);
    free(m->host);
    kobject_release(m);
    return 0;
}

int rerecv_msg_init(rerecv_msg *m, void *owner)
{
    *m = {};
    kobject_init(&m->obj, "rerecv_msg", owner, rerecv_msg_destroy);
    return 0;
}

rerecv_msg *rerecv_msg_create(void *owner) { return kobject_create(rerecv_msg_init, owner); }

// The three parts come from different allocators: host from strdup, text from the oSIP serialiser,
// message from the oSIP cloner. Each has to go back through its own free function.
int rerecv_msg_destroy(void *p)
{
    auto *m = static_cast<rerecv_msg *>(p);
    if (!m)
        return -1;
    if (m->message)
        osip_message_free(m->message);
    free(m->host);
    osip_free(m->text);
    kobject_release(m);
    return 0;
}

// ---- header helpers ---------------------------------------------------

static const char *to_tag(osip_message_t *m)
{
    osip_generic_param_t *tag = nullptr;
    return m && m->to && osip_to_get_tag(m->to, &tag) == 0 && tag ? tag->gvalue : nullptr;
}

static const char *from_tag(osip_message_t *m)
{
    osip_generic_param_t *tag = nullptr;
    return m && m->from && osip_from_get_tag(m->from, &tag) == 0 && tag ? tag->gvalue : nullptr;
}

static const char *cseq_number(osip_message_t *m)
{
    return m && m->cseq ? m->cseq->number : nullptr;
}

// A missing text equals nothing, not even another missing one. Messages without a To tag, such as
// a plain 100 answer, therefore never match a record by dialog.
static bool same_text(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// Compares only the beginning of the method, so a longer method with the same start matches too.
// The message must not be null; for a response the result is false.
static bool method_starts(osip_message_t *m, const char *method)
{
    return MSG_IS_REQUEST(m) && m->sip_method && strncmp(m->sip_method, method, strlen(method)) == 0;
}

// To tag, From tag and CSeq number equal, all tags present.
static bool same_dialog_and_cseq(osip_message_t *a, osip_message_t *b)
{
    return same_text(to_tag(a), to_tag(b)) && same_text(from_tag(a), from_tag(b)) &&
           same_text(cseq_number(a), cseq_number(b));
}

// The list comparators return 0 for a match, as strcmp does. The CSeq method is left out because
// an ACK carries ACK there while the stored answer carries INVITE; the number is the same in both.
// transport_drop_resends passes a final answer instead of an ACK, which works for the same reason.
int resend_msg_ack_cmp(const void *item, const void *ack)
{
    auto *r = static_cast<const resend_msg *>(item);
    return same_dialog_and_cseq(r->message, static_cast<osip_message_t *>(const_cast<void *>(ack))) ? 0 : 1;
}

// The To tag is not compared: a CANCEL copies the To of the original INVITE, which has no tag yet,
// whereas the stored answer may have one.
int resend_msg_cancel_cmp(const void *item, const void *cancel)
{
    auto *r = static_cast<const resend_msg *>(item);
    auto *c = static_cast<osip_message_t *>(const_cast<void *>(cancel));
    return same_text(from_tag(r->message), from_tag(c)) &&
                   same_text(cseq_number(r->message), cseq_number(c))
               ? 0
               : 1;
}

// Strictly less: a record whose deadline is exactly now stays. The early returns in the purges use
// the same boundary, so the two must change together.
int resend_msg_timeout_cmp(const void *item, const void *now)
{
    return static_cast<const resend_msg *>(item)->deadline_us < *static_cast<const int64_t *>(now) ? 0 : 1;
}

int rerecv_msg_timeout_cmp(const void *item, const void *now)
{
    return static_cast<const rerecv_msg *>(item)->deadline_us < *static_cast<const int64_t *>(now) ? 0 : 1;
}

// Finds the stored ACK that belongs to a repeated answer to an INVITE, so that the ACK can be sent
// once more.
int rerecv_msg_inv_resp_cmp(const void *item, const void *resp)
{
    auto *r = static_cast<const rerecv_msg *>(item);
    return method_starts(r->message, "ACK") &&
                   same_dialog_and_cseq(r->message, static_cast<osip_message_t *>(const_cast<void *>(resp)))
               ? 0
               : 1;
}

static const char *top_branch(osip_message_t *m)
{
    osip_via_t *via = nullptr;
    osip_message_get_via(m, 0, &via);
    return vsip_via_branch(via);
}

// Pointer equality is there for the case of both being null, which counts as equal here, unlike in
// same_text. A field absent from both INVITEs does not tell them apart.
static bool same_or_none(const char *a, const char *b) { return a == b || same_text(a, b); }

// Texts written equal have equal Call-IDs, CSeq numbers and top Via
// branches: an INVITE whose differ is no repeat of the stored one.
static int rerecv_msg_may_repeat(const void *item, const void *msg)
{
    auto *r = static_cast<const rerecv_msg *>(item);
    auto *m = static_cast<osip_message_t *>(const_cast<void *>(msg));
    return r->text && r->message->call_id && m->call_id && r->message->call_id->number && m->call_id->number &&
                   strcmp(r->message->call_id->number, m->call_id->number) == 0 &&
                   same_or_none(cseq_number(r->message), cseq_number(m)) &&
                   same_or_none(top_branch(r->message), top_branch(m))
               ? 0
               : 1;
}

namespace {
// Carries the length with the text, so that records of another length are rejected before any
// bytes are compared.
struct text_key {
    const char *text;
    size_t len;
};
}

// The decisive comparison: the INVITE must be identical byte for byte once serialised. A new
// INVITE in the same call, with a higher CSeq number, differs and passes.
int rerecv_msg_inv_cmp(const void *item, const void *key)
{
    auto *r = static_cast<const rerecv_msg *>(item);
    auto *k = static_cast<const text_key *>(key);
    return r->text && method_starts(r->message, "INVITE") && r->text_len == k->len &&
                   memcmp(r->text, k->text, k->len) == 0
               ? 0
               : 1;
}

// ---- set-up -------------------------------------------------------------

int transport_init(transport *t)
{
    *t = {};
    t->sip_fd = -1;
    // INT64_MAX stands for an empty list: no clock value exceeds it, so the purges return without
    // walking anything.
    t->resend_earliest_us = t->rerecv_earliest_us = INT64_MAX;
    klist_init(&t->resend_list, KLIST_UNSORTED, resend_msg_destroy, nullptr);
    klist_init(&t->rerecv_list, KLIST_UNSORTED, rerecv_msg_destroy, nullptr);
    t->servers = srvtrans_create();
    return 0;
}

void transport_destroy(transport *t)
{
    klist_destroy(&t->resend_list);
    klist_destroy(&t->rerecv_list);
    srvtrans_destroy(t->servers);
    t->servers = nullptr;
    if (t->spam_ready)
        regfree(&t->spam);
    t->spam_ready = 0;
}

// The runs of plain characters that every match of one alternative of an
// extended regular expression holds; false when that is not certain. A
// run ends at a bracket expression, '.', an anchor or a quantifier; a
// character that '*', '?' or an interval follows may be absent and is
// left out.
static bool alternative_runs(std::string_view alt, std::vector<std::string> *runs)
{
    std::string run;
    auto end_run = [&] {
        if (!run.empty())
            runs->push_back(run);
        run.clear();
    };
    for (size_t i = 0; i < alt.size(); ++i) {
        char c = alt[i];
        // Groups and escapes are given up on rather than understood. A false result only costs the
        // shortcut; a wrong run would let spam through unseen.
        if (c == '(' || c == ')' || c == '\\')
            return false;
        if (c == '[') {
            // A ']' standing first in a set, or first after '^', is a member and not the end, so
            // the search starts behind it: at i + 2 for "[]a]", at i + 3 for "[^]a]".
            size_t close = alt.find(']', i + (i + 1 < alt.size() && alt[i + 1] == '^' ? 3 : 2));
            std::string_view set = alt.substr(i, close == std::string_view::npos ? alt.npos : close - i);
            // Classes such as "[:alpha:]" hold a ']' of their own, which would make the closing
            // bracket found here the wrong one.
            if (close == std::string_view::npos || set.find("[:") != set.npos || set.find("[.") != set.npos ||
                set.find("[=") != set.npos)
                return false;
            end_run();
            i = close;
        } else if (c == '*' || c == '?' || c == '{' || c == '+') {
            // "b+*" makes the b optional after all
            if (i > 0 && strchr("*?}+", alt[i - 1]))
                return false;
            // Only '+' demands at least one occurrence, so "ab+c" yields "ab" and "c", while
            // "ab*c" yields "a" and "c".
            if (c != '+' && !run.empty())
                run.pop_back();
            end_run();
            // Jumps to the closing brace, so that the digits of an interval are not taken for
            // plain text.
            if (c == '{' && (i = alt.find('}', i)) == std::string_view::npos)
                return false;
        } else if (c == '.' || c == '^' || c == '$' || c == ']' || c == '}') {
            end_run();
        } else {
            run += c;
        }
    }
    end_run();
    return !runs->empty();
}

// Looks for a text that must occur in whatever the pattern matches, the longest such run of the
// first alternative that is also part of a run in each other one. For gs_spam_pattern
// "SJLabs-SJPhone/1" is tried first and fails, as the third alternative lacks it; "RTC/1" is in
// all three and is chosen. An empty result means that no text is certain and the expression has to
// be run each time.
void transport_spam_needle(const char *pattern, char *out, size_t cap)
{
    out[0] = 0;
    std::vector<std::vector<std::string>> alts;
    std::string_view rest(pattern);
    for (;;) {
        // Splits at each bar without regard to brackets or groups. That does no harm: a bar inside
        // one leaves a piece with an unclosed '[' or a '(' in it, which alternative_runs refuses.
        size_t bar = rest.find('|');
        alts.emplace_back();
        if (!alternative_runs(rest.substr(0, bar), &alts.back()))
            return;
        if (bar == std::string_view::npos)
            break;
        rest.remove_prefix(bar + 1);
    }
    std::vector<std::string> candidates = alts.front();
    // Longest first, because a longer text is rarer in ordinary messages and spares more runs of
    // the expression.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &c : candidates) {
        bool in_all = std::all_of(alts.begin() + 1, alts.end(), [&](const std::vector<std::string> &runs) {
            return std::any_of(runs.begin(), runs.end(),
                               [&](const std::string &r) { return r.find(c) != std::string::npos; });
        });
        if (in_all) {
            // cut to the room there is: a part of the run is as certain
            snprintf(out, cap, "%s", c.c_str());
            return;
        }
    }
}

void transport_compile_spam(transport *t, const char *pattern)
{
    if (t->spam_ready)
        regfree(&t->spam);
    // Without REG_NEWLINE a '.' also matches line ends, which the pattern needs to reach from the
    // request or status line across to later headers.
    t->spam_ready = regcomp(&t->spam, pattern, REG_EXTENDED | REG_NOSUB) == 0;
    transport_spam_needle(pattern, t->spam_needle, sizeof t->spam_needle);
    if (!t->spam_ready) {
        vlog("compile spam pattern error");
        // Switches the filter off globally, so messages go on being handled without it.
        gi_spam_filter = 0;
    }
}

// The app becomes the socket's context, from which transport_send and transport_recv take it back.
// The descriptor stays the caller's to close when registering fails, as transport_open does.
int transport_attach(app *a, int fd)
{
    a->transport.sip_fd = fd;
    return ksock_register(&a->sockets, fd, transport_send, transport_recv, transport_error, a);
}

// Returns the bound descriptor, or -1 with nothing left open. A null or empty address leaves
// sin_addr zero, which binds to all local interfaces.
int transport_open(app *a, const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        vlog("cannot create SIP socket:%s", strerror(errno));
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    if (addr && *addr && inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
        vlog("bad SIP address %s", addr);
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        vlog("cannot bind SIP port %d:%s", port, strerror(errno));
        close(fd);
        return -1;
    }
    if (transport_attach(a, fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- sending ------------------------------------------------------------

int transport_send(ksock *sock)
{
    auto *a = static_cast<app *>(sock->context);
    auto *buf = static_cast<send_buf *>(klist_pop(&sock->send_queue));
    if (!buf)
        return 0;
    const char *data = buf->data;
    int len = buf->len;
    relay_sock *relay = app_relay_of(a, sock->fd);
    const transport_scheme *scheme = a->transport.scheme;
    // Through the relay datagrams go unscrambled, and so do STUN requests.
    if (!relay && !buf->plain && scheme && scheme->encode) {
        int n = scheme->encode(buf->data, buf->len, gs_buffer, GS_BUFFER_SIZE);
        if (n < 0) {
            // the frame would not fit: better nothing than a cut datagram
            send_buf_destroy(buf);
            return 0;
        }
        // A result of 0 means that the scheme left the data as it was, and the original bytes are
        // sent.
        if (n > 0) {
            data = gs_buffer;
            len = n;
        }
    }
    ssize_t rc;
    do {
        if (relay) {
            rc = app_relay_ops().relay_sendto(relay, data, size_t(len), 0, buf->addr, buf->addrlen);
            // The relay keeps its own error code; copying it to errno lets the retry and
            // socket-full tests below serve both paths.
            if (rc < 0)
                errno = app_relay_ops().relay_get_last_error(relay);
        } else {
            rc = sendto(sock->fd, data, len, 0, buf->addr, buf->addrlen);
        }
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        // The socket is full: the datagram waits for the next writable event.
        ksock_requeue(sock, buf);
        return 0;
    }
    send_buf_destroy(buf);
    if (rc < 0) {
        vlog("send error:%s", strerror(errno));
        return -1;
    }
    if (!gi_is_stun && app_phone_ops().phone_keepalive)
        app_phone_ops().phone_keepalive(a->phone);
    return 0;
}

static bool is_dotted(const char *host)
{
    in_addr a;
    return inet_pton(AF_INET, host, &a) == 1;
}

// Takes a numeric IPv4 address straight to the socket queue and anything else through the
// resolver. The size check comes first, which also keeps the later conversions of len to int in
// range.
int transport_queue(app *a, const char *data, size_t len, const char *host, int port)
{
    if (!host)
        return -1;
    if (len > TRANSPORT_DATAGRAM_MAX) {
        vlog("message of %zu bytes for %s:%d is larger than a datagram, not sent", len, host, port);
        return -1;
    }
    if (!is_dotted(host))
        return ksock_dns_sendto(&a->sockets, a->transport.sip_fd, data, int(len), host, port, &a->resolver);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &sin.sin_addr);
    return ksock_sendto(&a->sockets, a->transport.sip_fd, data, int(len), reinterpret_cast<sockaddr *>(&sin),
                        sizeof sin);
}

// The message stays the caller's; only the text made from it is freed here. A return of 0 means
// accepted for sending, not delivered, since the datagram may still wait in the queue or for the
// resolver.
int transport_send_message(app *a, osip_message_t *msg, const char *host, int port)
{
    // The stack gives no host for an answer whose Via names none it can use
    // (a "received" without a value).
    if (!host) {
        vlog("no destination for the message, not sent");
        return -1;
    }
    char *text = nullptr;
    size_t len = 0;
    if (vsip_message_to_str_route(msg, &text, &len, gi_disable_route_field) != 0)
        return -1;
    vlog_sip(("Sending Message to " + std::string(host) + ":" + std::to_string(port) + ":").c_str(), text, len);
    int rc = transport_queue(a, text, len, host, port);
    osip_free(text);
    return rc;
}

// Called by the stack to send. The app is the one hand_to_stack attached to the transaction;
// ast_app stands in when none was attached. A nonzero result tells the stack of a transport
// failure.
int transport_osip_send(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int)
{
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!a)
        a = &ast_app;
    vsip_before_send(tr);
    if (transport_send_message(a, msg, host, port) != 0)
        return -1;
    if (app_phone_ops().phone_sent)
        app_phone_ops().phone_sent(a->phone, tr, msg, host, port);
    return 0;
}

// ---- records in use ---------------------------------------------------------

static void lower_bound_to(int64_t *earliest, int64_t deadline)
{
    if (deadline < *earliest)
        *earliest = deadline;
}

// The earliest deadline of the records left after a purge.
template <typename record> static int64_t earliest_deadline(const klist &list)
{
    int64_t earliest = INT64_MAX;
    for (klist_item *n = list.head; n; n = n->next)
        lower_bound_to(&earliest, static_cast<const record *>(n->item)->deadline_us);
    return earliest;
}

// Keeps a copy of an answer and sends it every interval_ms until it is acknowledged, cancelled or
// too old. With a lifetime of 32000 ms the deadline is 32,000,000 microseconds ahead. Returns null
// with nothing kept on failure; the record otherwise belongs to resend_list, and the pointer is
// good only while it stays there.
resend_msg *transport_add_resend(app *a, osip_message_t *answer, const char *host, int port,
                                 int interval_ms, int lifetime_ms)
{
    resend_msg *r = resend_msg_create(a->phone);
    if (!r)
        return nullptr;
    r->host = strdup(host);
    r->port = port;
    r->app = a;
    r->deadline_us = now_us() + int64_t(lifetime_ms) * 1000;
    if (!r->host || vsip_message_clone(answer, &r->message) != 0 || klist_push(&a->transport.resend_list, r) != 0) {
        resend_msg_destroy(r);
        return nullptr;
    }
    lower_bound_to(&a->transport.resend_earliest_us, r->deadline_us);
    if (ktimer_set(&a->timers, interval_ms, transport_resend, r) != 0) {
        // The record is in the list by now, so it has to leave through the list; destroying it
        // directly would leave a dangling entry behind.
        klist_delete_ex(&a->transport.resend_list, r, [](const void *x, const void *y) { return x == y ? 0 : 1; });
        return nullptr;
    }
    return r;
}

rerecv_msg *transport_add_rerecv(app *a, osip_message_t *msg, const char *host, int port)
{
    rerecv_msg *r = rerecv_msg_create(a->phone);
    if (!r)
        return nullptr;
    r->host = host ? strdup(host) : nullptr;
    r->port = port;
    r->app = a;
    r->deadline_us = now_us() + int64_t(RERECV_LIFETIME_MS) * 1000;
    bool ok = vsip_message_clone(msg, &r->message) == 0;
    // The text is made from the clone with the same serialiser that transport_rerecv_filter uses
    // on later INVITEs. Both sides must be written alike, or true repeats would differ.
    if (ok && method_starts(msg, "INVITE"))
        ok = vsip_message_to_str(r->message, &r->text, &r->text_len) == 0;
    if (!ok || klist_push(&a->transport.rerecv_list, r) != 0) {
        rerecv_msg_destroy(r);
        return nullptr;
    }
    lower_bound_to(&a->transport.rerecv_earliest_us, r->deadline_us);
    return r;
}

void transport_drop_resends(app *a, osip_message_t *final_answer)
{
    while (auto *r = static_cast<resend_msg *>(
               klist_remove_get(&a->transport.resend_list, final_answer, resend_msg_ack_cmp))) {
        // The timer goes before the record, as transport_resend would otherwise run on freed
        // memory.
        ktimer_reset(&a->timers, transport_resend, r);
        resend_msg_destroy(r);
    }
}

// Timer callback: 1 keeps the timer going, 0 ends it. An expired record is not freed here; it
// stays in the list until purge_resends takes it out with the next parsed message.
int transport_resend(void *p)
{
    auto *r = static_cast<resend_msg *>(p);
    if (r->deadline_us < now_us()) {
        vlog("timeout!");
        return 0;
    }
    transport_send_message(r->app, r->message, r->host, r->port);
    return 1;
}

int rerecv_send(rerecv_msg *r) { return transport_send_message(r->app, r->message, r->host, r->port); }

// ---- receiving ------------------------------------------------------------

int transport_spam_filter(const char *text)
{
    transport &t = ast_app.transport;
    // The needle is a fast refusal: strstr costs far less than the expression, and most messages
    // lack it. An empty needle skips this test and leaves the decision to regexec.
    if (!gi_spam_filter || !t.spam_ready || (t.spam_needle[0] && !strstr(text, t.spam_needle)))
        return 0;
    return regexec(&t.spam, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

int transport_stun_filter(app *a, const char *data, int len)
{
    const phone_ops &ops = app_phone_ops();
    // 0 means the datagram was a STUN answer and is used up. Without a hook the result is -1, and
    // the data is treated as SIP.
    return ops.stun_filter ? ops.stun_filter(a->phone, data, len) : -1;
}

static void purge_resends(app *a)
{
    int64_t now = now_us();
    if (now <= a->transport.resend_earliest_us)
        return;
    while (auto *r = static_cast<resend_msg *>(
               klist_remove_get(&a->transport.resend_list, &now, resend_msg_timeout_cmp))) {
        ktimer_reset(&a->timers, transport_resend, r);
        resend_msg_destroy(r);
        vlog("Delete 1 resend message!");
    }
    a->transport.resend_earliest_us = earliest_deadline<resend_msg>(a->transport.resend_list);
}

// Returns 1 when the message is used up. An ACK stops the repeats of all answers it matches, but
// only one to a 200 is passed to transport_process_ack, whose result decides whether the stack
// still sees it. A CANCEL stops one repeat and always goes on to the stack, which has to answer
// it.
int transport_resend_filter(app *a, osip_message_t *msg)
{
    purge_resends(a);
    if (method_starts(msg, "ACK")) {
        vlog("is ack!");
        int result = 0;
        while (auto *r = static_cast<resend_msg *>(
                   klist_remove_get(&a->transport.resend_list, msg, resend_msg_ack_cmp))) {
            ktimer_reset(&a->timers, transport_resend, r);
            if (r->message->status_code == 200)
                result = transport_process_ack(a, msg);
            resend_msg_destroy(r);
        }
        return result;
    }
    if (method_starts(msg, "CANCEL")) {
        vlog("is Cancel!");
        if (auto *r = static_cast<resend_msg *>(
                klist_remove_get(&a->transport.resend_list, msg, resend_msg_cancel_cmp))) {
            ktimer_reset(&a->timers, transport_resend, r);
            resend_msg_destroy(r);
        }
    }
    return 0;
}

// Returns 1 for a repeat that must not reach the stack. A repeated answer to an INVITE is met by
// sending the stored ACK again; a repeated INVITE is swallowed without a reply from here.
int transport_rerecv_filter(app *a, osip_message_t *msg)
{
    klist &list = a->transport.rerecv_list;
    int64_t now = now_us();
    if (now > a->transport.rerecv_earliest_us) {
        while (klist_delete_ex(&list, &now, rerecv_msg_timeout_cmp) == 0)
            vlog("Delete 1 message!");
        a->transport.rerecv_earliest_us = earliest_deadline<rerecv_msg>(list);
    }
    if (MSG_IS_RESPONSE(msg) && msg->cseq && msg->cseq->method && strcmp(msg->cseq->method, "INVITE") == 0) {
        vlog("is invite response");
        vlog("rerecv_list size = %d", list.count);
        if (auto *r = static_cast<rerecv_msg *>(klist_search_ex(&list, msg, rerecv_msg_inv_resp_cmp))) {
            rerecv_send(r);
            return 1;
        }
        return 0;
    }
    if (method_starts(msg, "INVITE")) {
        vlog("is invite msg!");
        // Serialised only when a stored INVITE may be the same.
        if (!klist_search_ex(&list, msg, rerecv_msg_may_repeat))
            return 0;
        text_key key{};
        char *text = nullptr;
        if (vsip_message_to_str(msg, &text, &key.len) != 0)
            return 0;
        key.text = text;
        bool repeated = klist_search_ex(&list, &key, rerecv_msg_inv_cmp) != nullptr;
        osip_free(text);
        return repeated ? 1 : 0;
    }
    return 0;
}

static bool is_sdp(osip_message_t *m)
{
    osip_content_type_t *ct = m->content_type;
    return ct && ct->type && ct->subtype && strcasecmp(ct->type, "application") == 0 &&
           strcasecmp(ct->subtype, "sdp") == 0;
}

// Acts on the ACK of a 200 and returns 1 when it is used up, 0 when it should go on to the stack.
// If the INVITE held the offer, session data in the ACK has no part to play and is ignored; if
// not, the 200 made the offer and the ACK brings the answer, which is given to the call before
// media starts.
int transport_process_ack(app *a, osip_message_t *ack)
{
    const phone_ops &ops = app_phone_ops();
    vlog("transport process ack");
    call *c = ops.phone_search_call_by_dialog_uas ? ops.phone_search_call_by_dialog_uas(a->phone, ack) : nullptr;
    // Zeroed, so that a call whose state cannot be asked for counts as not current and gets no
    // media.
    call_ack_info info{};
    if (c && ops.call_ack_state)
        ops.call_ack_state(a->phone, c, &info);
    if (c && info.is_current && info.offer_in_invite && gi_is_stun && !info.line_held) {
        if (ops.phone_init_media)
            ops.phone_init_media(a->phone, c, 1, 0);
        return 1;
    }
    osip_body_t *body = nullptr;
    if (osip_message_get_body(ack, 0, &body) < 0 || !body)
        return 0;
    if (!is_sdp(ack)) {
        vlog("no sdp in message for ack!");
        return 1;
    }
    sdp_message_t *sdp = body->body ? vsip_sdp_parse(body->body) : nullptr;
    if (!sdp) {
        vlog("sdp errror!");
        return 0;
    }
    int result = 0;
    if (!c) {
        vlog("can't find call!");
    } else if (!info.is_current) {
        vlog("call is not current call");
    } else if (info.offer_in_invite) {
        result = 1;
    } else if (ops.call_set_remote_sdp) {
        ops.call_set_remote_sdp(a->phone, c, sdp);
        // The call owns the description from here on. Clearing the pointer keeps the free below
        // from releasing it a second time; freeing null does nothing.
        sdp = nullptr;
        if (ops.phone_init_media)
            ops.phone_init_media(a->phone, c, 0, 0);
    }
    sdp_message_free(sdp);
    return result;
}

// Valid only while the datagram just received is being processed, as the next receive overwrites
// it.
static const sockaddr_in &source_of(app *a)
{
    return *reinterpret_cast<const sockaddr_in *>(&a->transport.from);
}

// A CANCEL of an INVITE whose server transaction is still open: the same
// top Via branch and Call-ID.
static bool cancels_open_invite(app *a, osip_message_t *cancel)
{
    if (!method_starts(cancel, "CANCEL") || !cancel->call_id)
        return false;
    const char *branch = top_branch(cancel);
    if (!branch)
        return false;
    osip_list_iterator_t it;
    // Walks the open INVITE server transactions. A terminated one is passed over even while still
    // listed, as there is nothing left in it to cancel.
    for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(&a->osip->osip_ist_transactions, &it)); tr;
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        if (tr->state != IST_TERMINATED && same_text(vsip_via_branch(tr->topvia), branch) && tr->callid &&
            osip_call_id_match(tr->callid, cancel->call_id) == 0)
            return true;
    return false;
}

// Requests the bound never drops: from the accounts' servers and
// proxies, requests inside a call, and the CANCEL of an open INVITE.
static bool exempt_request(app *a, osip_message_t *sip)
{
    const phone_ops &ops = app_phone_ops();
    if (ops.phone_trusted_source && ops.phone_trusted_source(a->phone, &source_of(a)))
        return true;
    // A request that starts a call has no To tag, so the tag test spares it the search through the
    // calls.
    if (to_tag(sip) && ops.phone_search_call_by_dialog_uas && ops.phone_search_call_by_dialog_uas(a->phone, sip))
        return true;
    return cancels_open_invite(a, sip);
}

// With retransmit_t1 at 500 this is 32000 ms.
static int64_t server_lifetime_ms() { return int64_t(retransmit_t1) * 64; }

void transport_transaction_ended(app *a, osip_transaction_t *tr)
{
    if (a->transport.servers)
        srvtrans_ended(a->transport.servers, tr);
}

// Both steps use one reading of the clock, and unanswered transactions are ended before finished
// ones are parked. Does nothing until both guard and stack exist.
void transport_expire_servers(app *a)
{
    if (!a->transport.servers || !a->osip)
        return;
    int64_t now = app_clock_ms();
    srvtrans_expire(a->transport.servers, a->osip, now, server_lifetime_ms());
    srvtrans_park_finished(a->transport.servers, a->osip, now, server_lifetime_ms());
}

// Gives the main loop its longest wait; the lifetime must be the same one that
// transport_expire_servers uses, or the loop would wake at the wrong time.
int64_t transport_servers_due(app *a)
{
    return a->transport.servers ? srvtrans_next_due(a->transport.servers, app_clock_ms(), server_lifetime_ms()) : -1;
}

// Without a guard (benchmarks only) requests are not bounded.
static void hand_to_stack(app *a, osip_event_t *evt)
{
    srvtrans_guard *servers = a->transport.servers;
    // A new request is not looked for among all open transactions.
    bool may_match = !servers || !EVT_IS_INCOMINGREQ(evt) || srvtrans_may_match(servers, a->osip, evt->sip);
    if (may_match && osip_find_transaction_and_add_event(a->osip, evt) == OSIP_SUCCESS)
        return;
    vlog("no transaction found! type = %d", int(evt->type));
    // The stack makes no transaction for an ACK: it passes unbounded.
    srvtrans_repeat repeat{};
    if (servers && EVT_IS_INCOMINGREQ(evt) && srvtrans_repeat_of(servers, evt->sip, source_of(a), &repeat)) {
        if (repeat.answer) {
            vlog("repeated request: its answer again");
            transport_send_message(a, repeat.answer, repeat.host, repeat.port);
        } else {
            vlog("repeated request from another source: dropped");
        }
        osip_event_free(evt);
        return;
    }
    // An ACK or a response that fits no transaction falls through and is freed.
    if (EVT_IS_INCOMINGREQ(evt) && evt->type != RCV_REQACK) {
        bool exempt = exempt_request(a, evt->sip);
        int64_t now = app_clock_ms();
        if (servers && !srvtrans_admit(servers, source_of(a), exempt, now)) {
            osip_event_free(evt);
            return;
        }
        vlog("new transaction!");
        if (osip_transaction_t *tr = vsip_create_transaction(a->osip, evt)) {
            // Set before the event is queued, because transport_osip_send reads it as soon as the
            // transaction answers.
            osip_transaction_set_your_instance(tr, a);
            if (servers)
                srvtrans_opened(servers, tr, source_of(a), exempt, now);
            osip_transaction_add_event(tr, evt);
            return;
        }
    }
    osip_event_free(evt);
}

// Answers go back where the request came from: the top Via gets the
// source as received and rport. Done before the filters, so that a
// repeated INVITE compares equal to the copy the stack was given.
static void note_source(app *a, osip_message_t *sip)
{
    auto *sin = reinterpret_cast<sockaddr_in *>(&a->transport.from);
    // Datagrams come from a few peers: the text of the last address is kept.
    static in_addr last_addr;
    static char ip[INET_ADDRSTRLEN];
    if (!MSG_IS_REQUEST(sip) || sin->sin_family != AF_INET)
        return;
    if (!ip[0] || sin->sin_addr.s_addr != last_addr.s_addr) {
        if (!inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip)) {
            ip[0] = 0;
            return;
        }
        last_addr = sin->sin_addr;
    }
    osip_message_fix_last_via_header(sip, ip, ntohs(sin->sin_port));
}

// Handles one datagram in place. The buffer needs room for a zero byte behind len, since the spam
// filter reads it as a C string. Returns -1 only when decoding fails; filtered or unparsable data
// counts as handled and gives 0.
int transport_process(app *a, char *buf, int len)
{
    buf[len] = 0;
    const phone_ops &ops = app_phone_ops();
    // A STUN answer is taken before any scheme could garble it; only one
    // from the STUN server itself can be one.
    if (transport_stun_filter(a, buf, len) == 0) {
        if (ops.phone_keepalive)
            ops.phone_keepalive(a->phone);
        vlog("recv stun msg filtered!");
        return 0;
    }
    const transport_scheme *scheme = a->transport.scheme;
    if (scheme && scheme->decode) {
        // Decodes within the same buffer and may change the length, so the end mark has to be set
        // again.
        len = scheme->decode(buf, len, GS_BUFFER_SIZE);
        if (len < 0)
            return -1;
        buf[len] = 0;
    }
    if (transport_spam_filter(buf)) {
        vlog("message filtered by spam filter!");
        return 0;
    }
    if (ops.phone_keepalive)
        ops.phone_keepalive(a->phone);
    osip_event_t *evt = vsip_parse(buf, size_t(len));
    if (!evt)
        return 0;
    if (!gi_log_quiet)
        vlog_sip("Receive a Message:", buf, size_t(len));
    // From here on only the parsed event is used. The buffer is gs_buffer, which transport_send
    // also encodes into, so an answer going out may overwrite the received text.
    note_source(a, evt->sip);
    if (transport_resend_filter(a, evt->sip) == 1) {
        vlog("resend message filtered!");
        osip_event_free(evt);
        return 0;
    }
    if (transport_rerecv_filter(a, evt->sip) == 1) {
        vlog("rerecv message filtered!");
        osip_event_free(evt);
        return 0;
    }
    hand_to_stack(a, evt);
    return 0;
}

// Reads one datagram and processes it fully before returning. A wakeup with nothing to read is no
// error and gives 0.
int transport_recv(ksock *sock)
{
    auto *a = static_cast<app *>(sock->context);
    transport &t = a->transport;
    relay_sock *relay = app_relay_of(a, sock->fd);
    auto *from = reinterpret_cast<sockaddr *>(&t.from);
    ssize_t n;
    do {
        // The call replaces this with the actual address length, so it has to be set to the full
        // size before each attempt.
        t.fromlen = sizeof t.from;
        if (relay) {
            n = app_relay_ops().relay_recvfrom(relay, gs_buffer, GS_BUFFER_SIZE, 0, from, &t.fromlen);
            if (n < 0)
                errno = app_relay_ops().relay_get_last_error(relay);
        } else {
            n = recvfrom(sock->fd, gs_buffer, GS_BUFFER_SIZE, 0, from, &t.fromlen);
        }
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN)
            return 0;
        vlog("recv error:%s", strerror(errno));
        return -1;
    }
    if (!gi_log_quiet) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&t.from);
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
        vlog("recv %d bytes from:%s:%d", int(n), host, ntohs(sin->sin_port));
    }
    return transport_process(a, gs_buffer, int(n));
}

int transport_error(ksock *) { return 0; }
