/*
 * Turns host names into IPv4 addresses by asking the configured name servers, and remembers the
 * answers. resolver_start loads the servers and the hosts entries and opens the socket, then
 * resolver_register puts that socket into the loop. resolver_go only queues a waiter; resolver_run
 * sends its query, and resolv_recv matches the answer to it, fills the cache and runs the
 * callback. resolver_instant_go does the same exchange on a socket of its own and waits for it.
 * Both receive paths read into the shared gs_buffer.
 */
#include "runtime/resolv.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "clock.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/vlog.h"

constexpr int WAITER_LIFETIME_S = 60;
constexpr int ANSWER_LIFETIME_S = 3600;
// The sscanf widths of 99 repeat this number, and the word buffers add one byte for the NUL, so
// all of them have to change together.
constexpr int MAX_LINE = 99;

int64_t resolver_now_s() { return ktimer_now_us() / 1000000; }

static int lookup_item_destroy(void *p)
{
    auto *item = static_cast<lookup_item *>(p);
    if (!item)
        return -1;
    free(item->name);
    free(item);
    return 0;
}

static int wait_item_destroy(void *p)
{
    auto *item = static_cast<wait_item *>(p);
    if (!item)
        return -1;
    free(item->name);
    free(item);
    return 0;
}

// The key is a lookup_item of which only the name is filled in. Case counts here, unlike in
// names_match, so two spellings of one host are separate entries.
static int lookup_item_cmp(const void *item, const void *key)
{
    int c = strcmp(static_cast<const lookup_item *>(item)->name,
                   static_cast<const lookup_item *>(key)->name);
    return c == 0 ? 0 : c > 0 ? 1 : -1;
}

int resolver_init(resolver *res, void *app)
{
    *res = {};
    kobject_init(&res->obj, "resolver", app, resolver_destroy);
    // 0 is a valid descriptor, so -1 stands for no socket.
    res->fd = -1;
    klist_init(&res->cache, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp);
    klist_init(&res->waiters, KLIST_UNSORTED, wait_item_destroy, nullptr);
    return 0;
}

resolver *resolver_create(void *app) { return kobject_create(resolver_init, app); }

int resolver_destroy(void *p)
{
    auto *res = static_cast<resolver *>(p);
    if (!res)
        return -1;
    // Waiters still queued are freed without a call to their callbacks. An owner that needs to
    // hear of the end calls resolver_cancel first.
    klist_destroy(&res->cache);
    klist_destroy(&res->waiters);
    if (res->fd >= 0) {
        // The list entry is only marked here and the loop's next pass drops it. It must not keep
        // the number, which the kernel may give to another descriptor after the close.
        if (res->sockets)
            if (ksock *sock = ksock_find(res->sockets, res->fd))
                sock->fd = -1;
        close(res->fd);
        res->fd = -1;
    }
    kobject_release(res);
    return 0;
}

// `addr` is in network order. An `expiry` of 0 keeps the entry for ever, as for hosts-file names.
static int add_cache(resolver *res, const char *name, uint32_t addr, int64_t expiry)
{
    auto *item = static_cast<lookup_item *>(calloc(1, sizeof(lookup_item)));
    if (!item)
        return -1;
    kobject_init(&item->obj, "lookup_item", res, lookup_item_destroy);
    item->obj.magic = KOBJ_MAGIC_HEAP;
    item->name = strdup(name);
    item->addr = addr;
    item->expiry_s = expiry;
    if (!item->name || klist_insert(&res->cache, item) != 0) {
        lookup_item_destroy(item);
        return -1;
    }
    return 0;
}

// Reads one line; false at the end. Lines longer than MAX_LINE characters
// are consumed whole and reported through `too_long`.
static bool read_line(FILE *f, char *line, size_t size, bool *too_long)
{
    if (!fgets(line, int(size), f))
        return false;
    *too_long = false;
    // With the callers' 101-byte buffer a line of 99 characters and its newline just fits. One of
    // 100 characters arrives without the newline, and its rest is read away so that the next call
    // starts on a fresh line. A short last line without a newline is accepted, because feof is
    // then set.
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[--n] = 0;
    else if (!feof(f)) {
        *too_long = true;
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    if (n > MAX_LINE)
        *too_long = true;
    return true;
}

static int read_servers(resolver *res, const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        vlog("open config file error:%s", strerror(errno));
        return -1;
    }
    char line[MAX_LINE + 2];
    bool too_long;
    int n = 0;
    // Only accepted lines advance `n`, so servers fill the array from the front and reading stops
    // at the tenth. Unused slots keep the zero family set by resolver_init, by which every loop
    // over the servers skips them. A file without any usable server still counts as success.
    while (n < RESOLVER_MAX_SERVERS && read_line(f, line, sizeof line, &too_long)) {
        if (too_long) {
            vlog("the config line is too long!");
            continue;
        }
        char word[MAX_LINE + 1], value[MAX_LINE + 1];
        in_addr a;
        if (sscanf(line, "%99s %99s", word, value) == 2 && strcasecmp(word, "nameserver") == 0 &&
            inet_pton(AF_INET, value, &a) == 1) {
            res->servers[n].sin_family = AF_INET;
            res->servers[n].sin_port = htons(53);
            res->servers[n].sin_addr = a;
            n++;
        }
    }
    fclose(f);
    return 0;
}

static int read_hosts(resolver *res, const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        vlog("open hosts file error:%s", strerror(errno));
        return -1;
    }
    char line[MAX_LINE + 2];
    bool too_long;
    while (read_line(f, line, sizeof line, &too_long)) {
        // Tested before the length, so that a long comment line is not logged.
        if (line[0] == '#')
            continue;
        if (too_long) {
            vlog("hosts file line too long!");
            continue;
        }
        char addr[MAX_LINE + 1], name[MAX_LINE + 1];
        in_addr a;
        if (sscanf(line, "%99s %99s", addr, name) == 2 && inet_pton(AF_INET, addr, &a) == 1)
            add_cache(res, name, a.s_addr, 0);
    }
    fclose(f);
    return 0;
}

// Non-blocking, so a read that finds no datagram after all returns EAGAIN instead of stalling the
// caller.
static int open_query_socket()
{
    // Bound to an ephemeral port the kernel picks at random.
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int resolver_start(resolver *res, const char *conf_path, const char *hosts_path)
{
    if (read_servers(res, conf_path) != 0 || read_hosts(res, hosts_path) != 0)
        return -1;
    res->fd = open_query_socket();
    if (res->fd < 0) {
        vlog("create resolver socket error!");
        return -1;
    }
    return 0;
}

// Comes after resolver_start, which opens the descriptor, and before resolver_run handles a
// waiter, since that needs `sockets` to send.
int resolver_register(resolver *res, klist *sockets)
{
    res->sockets = sockets;
    return ksock_register(sockets, res->fd, resolv_send, resolv_recv, resolv_error, res);
}

// Returns the address in network order, or 0 when the name is not cached. Expiry is not checked
// here: an old entry is served until resolver_run removes it.
uint32_t resolver_lookup(resolver *res, const char *name)
{
    lookup_item key{};
    key.name = const_cast<char *>(name);
    auto *item = static_cast<lookup_item *>(klist_search(&res->cache, &key));
    return item ? item->addr : 0;
}

// Neither looks into the cache nor sends anything, so callers try resolver_lookup first. On 0 the
// callback comes later, from an answer, the expiry or a cancel, and `context` has to live until
// then. On -1 it is never called.
int resolver_go(resolver *res, const char *name, void *context, resolver_cb callback)
{
    auto *w = static_cast<wait_item *>(calloc(1, sizeof(wait_item)));
    if (!w)
        return -1;
    kobject_init(&w->obj, "wait_item", res, wait_item_destroy);
    w->obj.magic = KOBJ_MAGIC_HEAP;
    w->name = strdup(name);
    w->expiry_s = resolver_now_s() + WAITER_LIFETIME_S;
    w->context = context;
    w->callback = callback;
    if (!w->name || klist_push_back(&res->waiters, w) != 0) {
        wait_item_destroy(w);
        return -1;
    }
    return 0;
}

// Query ids come from the kernel's random source so that an off-path
// sender cannot guess them.
static uint16_t random_id()
{
    uint16_t id = 0;
    // Tried again when a signal interrupts the call, so an id is never used half filled.
    while (getrandom(&id, sizeof id, 0) != sizeof id) {
    }
    return id;
}

// Builds an A query for `name` with a fresh id; false when c-ares refuses.
static bool build_query(const char *name, uint16_t *id, unsigned char **query, int *len)
{
    *id = random_id();
    // The 1 asks the server for recursion. The query is allocated by c-ares, and the caller
    // releases it with ares_free_string.
    return ares_mkquery(name, ns_c_in, ns_t_a, *id, 1, query, len) == ARES_SUCCESS;
}

static bool from_server(const resolver *res, const sockaddr_in &from)
{
    for (const sockaddr_in &s : res->servers)
        if (s.sin_family == AF_INET && s.sin_addr.s_addr == from.sin_addr.s_addr &&
            s.sin_port == from.sin_port)
            return true;
    return false;
}

static bool names_match(const hostent *host, const char *name)
{
    // When the name asked for is a CNAME, c-ares puts the final name in h_name and the one asked
    // for among the aliases, so both places count.
    if (host->h_name && strcasecmp(host->h_name, name) == 0)
        return true;
    for (char **alias = host->h_aliases; alias && *alias; ++alias)
        if (strcasecmp(*alias, name) == 0)
            return true;
    return false;
}

static int same_item(const void *item, const void *key) { return item == key ? 0 : 1; }

// Unlinks a waiter and hands it its result.
static void end_waiter(resolver *res, wait_item *w, int status, const uint32_t *addr)
{
    // Unlinked before the callback, so that a resolver_cancel made inside it cannot find this
    // waiter and end it twice. `addr` is only good during the callback, and `w` is gone on return.
    klist_remove_get(&res->waiters, w, same_item);
    w->callback(status, addr, w->context);
    wait_item_destroy(w);
}

static int expired_waiter(const void *item, const void *now)
{
    // 0 means a match, as in a comparison. A waiter queued at second 100 expires at 160 and is
    // ended by the first run at second 161 or later.
    return static_cast<const wait_item *>(item)->expiry_s < *static_cast<const int64_t *>(now) ? 0 : 1;
}

static int expired_entry(const void *item, const void *now)
{
    auto *e = static_cast<const lookup_item *>(item);
    return e->expiry_s != 0 && e->expiry_s < *static_cast<const int64_t *>(now) ? 0 : 1;
}

int resolver_run(resolver *res)
{
    int64_t now = resolver_now_s();
    while (klist_delete_ex(&res->cache, &now, expired_entry) == 0) {
    }
    // Searches from the head again each time, because the callback may have changed the list.
    while (auto *w = static_cast<wait_item *>(klist_search_ex(&res->waiters, &now, expired_waiter)))
        end_waiter(res, w, 1, nullptr);
    for (klist_item *n = res->waiters.head; n; n = n->next) {
        auto *w = static_cast<wait_item *>(n->item);
        if (w->sent)
            continue;
        unsigned char *query;
        int len;
        // A name that c-ares refuses stays unsent and is tried again on each run until the waiter
        // expires with status 1.
        if (!build_query(w->name, &w->id, &query, &len))
            continue;
        // Every server gets the same query at once and the first usable answer wins; later copies
        // find no waiter left. The queue holds its own copy of the datagram, so the query can be
        // freed straight after.
        for (const sockaddr_in &s : res->servers)
            if (s.sin_family == AF_INET && res->sockets)
                ksock_sendto(res->sockets, res->fd, query, len,
                             reinterpret_cast<const sockaddr *>(&s), sizeof s);
        ares_free_string(query);
        // A query is sent once and not repeated. If it or its answers are lost, the waiter ends by
        // its expiry.
        w->sent = 1;
    }
    return 0;
}

void resolver_cancel(resolver *res, resolver_cb callback,
                     int (*match)(void *context, void *key), void *key)
{
    for (klist_item *n = res->waiters.head; n;) {
        auto *w = static_cast<wait_item *>(n->item);
        // Stepped on first, since end_waiter unlinks the current node.
        n = n->next;
        if (w->callback == callback && match(w->context, key) == 0)
            end_waiter(res, w, 1, nullptr);
    }
}

int resolv_send(ksock *sock)
{
    auto *buf = static_cast<send_buf *>(klist_pop(&sock->send_queue));
    if (!buf)
        return 0;
    ssize_t rc;
    while ((rc = sendto(sock->fd, buf->data, buf->len, 0, buf->addr, buf->addrlen)) < 0 && errno == EINTR) {
    }
    // A full send buffer is not a failure: the datagram returns to the head, which keeps the
    // order, and the next writable event tries it again.
    if (rc < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        ksock_requeue(sock, buf);
        return 0;
    }
    send_buf_destroy(buf);
    if (rc < 0) {
        vlog("send error:%s", strerror(errno));
        return -1;
    }
    return 0;
}

// Reads one datagram into gs_buffer; its length, or -1.
static ssize_t read_answer(int fd, sockaddr_in *from)
{
    socklen_t fromlen = sizeof *from;
    ssize_t n;
    while ((n = recvfrom(fd, gs_buffer, GS_BUFFER_SIZE, 0, reinterpret_cast<sockaddr *>(from), &fromlen)) < 0 &&
           errno == EINTR) {
    }
    return n;
}

int resolv_recv(ksock *sock)
{
    auto *res = static_cast<resolver *>(sock->context);
    sockaddr_in from{};
    ssize_t n = read_answer(sock->fd, &from);
    if (n == 0) {
        vlog("recv 0 byte!");
        return -1;
    }
    if (n < 0) {
        if (errno == EAGAIN)
            return 0;
        vlog("recv error:%s", strerror(errno));
        return -1;
    }
    hostent *host = nullptr;
    // 12 bytes is the size of a DNS header. A datagram from elsewhere or one that does not parse
    // is dropped without ending a waiter, as another server may still answer.
    if (n < 12 || !from_server(res, from) ||
        ares_parse_a_reply(reinterpret_cast<unsigned char *>(gs_buffer), int(n), &host, nullptr, nullptr) !=
            ARES_SUCCESS)
        return 0;
    // The id is big-endian on the wire: bytes 0x12 0x34 give 0x1234. The casts keep a byte above
    // 0x7f from being sign-extended.
    uint16_t id = uint16_t((uint8_t(gs_buffer[0]) << 8) | uint8_t(gs_buffer[1]));
    if (host->h_addr_list && host->h_addr_list[0]) {
        uint32_t addr;
        memcpy(&addr, host->h_addr_list[0], sizeof addr);
        for (klist_item *node = res->waiters.head; node;) {
            auto *w = static_cast<wait_item *>(node->item);
            node = node->next;
            if (!w->sent || w->id != id || !names_match(host, w->name))
                continue;
            // Cached under the name that was asked for, which later lookups use, and before
            // end_waiter frees that name. The lifetime is the fixed hour, whatever the record's
            // own TTL says.
            add_cache(res, w->name, addr, resolver_now_s() + ANSWER_LIFETIME_S);
            end_waiter(res, w, 0, &addr);
        }
    }
    ares_free_hostent(host);
    return 0;
}

int resolv_error(ksock *) { return 0; }

// Blocks for up to `seconds` and needs only the servers read by resolver_start, not the loop.
// Returns 0 with `addr` set, 1 on a timeout or a name that cannot be put into a query, and -1 when
// poll or the read fails. Without a socket the whole process exits.
int resolver_instant_go(resolver *res, const char *name, uint32_t *addr, int seconds)
{
    int fd = open_query_socket();
    if (fd < 0) {
        vlog("socket create error:%s", strerror(errno));
        exit(255);
    }
    uint16_t id;
    unsigned char *query;
    int len;
    int result = 1;
    if (build_query(name, &id, &query, &len)) {
        for (const sockaddr_in &s : res->servers)
            if (s.sin_family == AF_INET)
                sendto(fd, query, len, 0, reinterpret_cast<const sockaddr *>(&s), sizeof s);
        ares_free_string(query);
        int64_t deadline = ktimer_now_us() + int64_t(seconds) * 1000000;
        for (;;) {
            // Less than a whole millisecond left rounds to 0 and ends the wait, so a negative
            // time, which poll takes as no limit, is never handed on. Stray datagrams and signals
            // come back here and do not extend the deadline.
            int64_t left_ms = (deadline - ktimer_now_us()) / 1000;
            if (left_ms <= 0) {
                vlog("resolve timeout");
                break;
            }
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, app_clock_real_ms(int(left_ms)));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0) {
                vlog("poll error:%s", strerror(errno));
                result = -1;
                break;
            }
            // The deadline above decides when to give up, not the end of one poll.
            if (rc == 0)
                continue;
            sockaddr_in from{};
            ssize_t n = read_answer(fd, &from);
            if (n < 0) {
                if (errno == EAGAIN)
                    continue;
                vlog("recv error:%s", strerror(errno));
                result = -1;
                break;
            }
            hostent *host = nullptr;
            if (n < 12 || !from_server(res, from) ||
                ares_parse_a_reply(reinterpret_cast<unsigned char *>(gs_buffer), int(n), &host, nullptr,
                                   nullptr) != ARES_SUCCESS)
                continue;
            uint16_t got = uint16_t((uint8_t(gs_buffer[0]) << 8) | uint8_t(gs_buffer[1]));
            bool ok = got == id && names_match(host, name) && host->h_addr_list && host->h_addr_list[0];
            if (ok) {
                memcpy(addr, host->h_addr_list[0], sizeof *addr);
                add_cache(res, name, *addr, resolver_now_s() + ANSWER_LIFETIME_S);
                result = 0;
            }
            // Freed for a rejected answer too, which is why the loop is left only afterwards.
            ares_free_hostent(host);
            if (ok)
                break;
        }
    }
    close(fd);
    return result;
}
