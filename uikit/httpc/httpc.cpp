/*
 * An HTTP/1.0 client that runs one exchange per connection, over a plain socket or a TLS object
 * made by a registered factory. The order of calls is open, init, add variables and headers, send,
 * get the response, then read the body until 0 or -1, and close. All state sits in the client
 * record: the send step connects when no socket is open, the response step parses the head and
 * follows redirects by sending again, and the body readers first use up what arrived along with
 * the head. A variant field selects between two forms that differ in URL handling, logging,
 * buffering and redirects. Failures leave a text in the record's error field and close the socket.
 */
#include "httpc.h"

#include "clock.h"
#include "sock.h"
#include "urlenc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int write_wait_ms = 2000;
constexpr int read_wait_ms = 300000;  // clock time: PHONE_CLOCK_SCALE shortens it
constexpr int connect_pause_ms = 1000;
// A line buffer needs one byte more for the terminator.
constexpr int line_max = 511;
// The longest URL whose parts are sure to fit the 128-byte host and path buffers.
constexpr int url_max = 127;
constexpr int read_ahead = 64 * 1024;

// Shared by all clients and used both when a secure client is opened and when a redirect leads to
// https, so it must be set before either.
httpc_tls_factory tls_factory = nullptr;

bool fetch(const httpc_client *c)
{
    return c->variant == HTTPC_FETCH;
}

// The fetch form's failure line of its TLS steps.
void function_failed(const char *function, int line)
{
    std::fprintf(stderr, "%s:%s:%d: FUNCTION FAILED!\n", "httpc", function, line);
}

// Copies `from` into `to` (room for `size` bytes), cut to fit.
void copy_text(char *to, size_t size, const char *from)
{
    // The size must be at least 1, as one byte is kept for the terminator. A null source gives an
    // empty string, and memmove allows the source to lie inside the destination.
    size_t n = from ? strnlen(from, size - 1) : 0;
    std::memmove(to, from ? from : "", n);
    to[n] = '\0';
}

void log_failure(const char *function, int line, const char *text)
{
    std::fprintf(stderr, "%s:%s:line %d:recv error:%s\n", __FILE_NAME__, function, line, text);
}

// Stores `text` as the record's error and logs it.
#define HTTPC_FAIL(client, text)                                         \
    do {                                                                 \
        copy_text((client)->error, sizeof (client)->error, (text));     \
        log_failure(__func__, __LINE__, (client)->error);                \
    } while (0)

// A TLS connection says close notify before its socket is closed.
void close_socket(httpc_client *c)
{
    // Calling this again is harmless because the socket becomes -1. The TLS object stays, so the
    // same client can connect again; release_tls must come after this, never before.
    if (c->socket >= 0) {
        if (c->tls)
            c->tls->close_notify(c->tls);
        close(c->socket);
    }
    c->socket = -1;
}

void release_tls(httpc_client *c)
{
    if (c->tls)
        c->tls->release(c->tls);
    c->tls = nullptr;
}

// Closes the connection and records the failure; -1.
#define HTTPC_ABORT(client, text)   \
    do {                            \
        HTTPC_FAIL(client, text);   \
        close_socket(client);       \
        return -1;                  \
    } while (0)

// The list has two levels: "next" links the first entry of each name, and "same" links further
// values of that name. Both must be walked to free every entry, and the caller's head is set to
// null so that the list can be filled again.
void free_list(httpc_var *&list)
{
    for (httpc_var *head = list; head;) {
        httpc_var *next = head->next;
        for (httpc_var *p = head; p;) {
            httpc_var *same = p->same;
            delete p;
            p = same;
        }
        head = next;
    }
    list = nullptr;
}

// Adding a=1, b=2, a=3 gives two heads, a and b, with 3 hanging behind 1. Names are compared with
// case, after leading blanks are dropped, and new names go to the end so that the order of
// insertion is kept.
void add_pair(httpc_var *&list, const char *name, const char *value)
{
    name += std::strspn(name, " \t");
    httpc_var *pair = new httpc_var{name, value ? value : ""};
    httpc_var **at = &list;
    for (; *at; at = &(*at)->next) {
        if ((*at)->name == pair->name) {
            httpc_var *p = *at;
            while (p->same)
                p = p->same;
            p->same = pair;
            return;
        }
    }
    *at = pair;
}

// Gives the first value stored under the name. The pointer belongs to the list and dies when the
// list is freed.
const char *find_pair(const httpc_var *list, const char *name)
{
    for (; list; list = list->next)
        if (list->name == name)
            return list->value.c_str();
    return nullptr;
}

// Resets only what belongs to one response; socket, TLS object, request fields and error text
// stay. Clearing response_read is what lets httpcGetResponse read another head.
void clear_response(httpc_client *c)
{
    c->status = 0;
    c->reason[0] = '\0';
    c->response_type[0] = '\0';
    c->content_length = 0;
    c->length_given = 0;
    c->body_taken = 0;
    c->read_offset = 0;
    c->buffered = 0;
    c->buffer[0] = '\0';
    c->response_read = 0;
    c->end_of_stream = 0;
    c->ahead_offset = 0;
    c->ahead_length = 0;
    c->location.clear();
}

// 1 when readable or writable as asked, 0 after `clock_ms` of the clock,
// -1 on failure.
int wait_ready(httpc_client *c, short events, int clock_ms)
{
    struct pollfd p = {c->socket, events, 0};
    for (;;) {
        // An interrupted wait starts over with its full time. A result above zero can also mean an
        // error or hang-up on the socket, which the read or write that follows then reports.
        int r = poll(&p, 1, app_clock_real_ms(clock_ms));
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR) {
            std::fprintf(stderr, "%s:%s:%d %s \n", __FILE_NAME__, __func__, __LINE__, std::strerror(errno));
            return -1;
        }
    }
}

int connect_server(httpc_client *c)
{
    // The loopback address stands for the server given at opening, because httpcParseURL fills it
    // in for a URL without a host. A client opened for port 8080 thus connects there for "/p",
    // though the parser set port 80.
    bool local = std::strcmp(c->request_host, "127.0.0.1") == 0;
    const char *host = local ? c->server_host : c->request_host;
    uint16_t port = local ? c->server_port : c->request_port;
    if (c->tls) {
        c->socket = c->tls->connect(c->tls, host, port);
        if (c->socket < 0) {
            HTTPC_FAIL(c, "TLS connection failed");
            return -1;
        }
        return 0;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        HTTPC_FAIL(c, "unknown host");
        return -1;
    }
    struct sockaddr_in addr;
    // The copy is valid because the hints allow IPv4 results only. Just the first address is
    // tried, and the port is filled in afterwards since the lookup was given no service.
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(port);
    c->socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this linger setting a close may block for up to five seconds while unsent data drains.
    struct linger lg = {1, 5};
    bool connected = c->socket >= 0 && setsockopt(c->socket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
    if (connected && c->connect_timeout > 0) {
        int result = timed_connect(c->socket, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr,
                                   app_clock_real_ms(c->connect_timeout * 1000));
        std::fprintf(stderr, "timed_connect(): %d\n", result);
        // A result of 0 is taken as a time-out and is given an errno here, so that the message
        // below names the right cause.
        if (result == 0)
            errno = ETIMEDOUT;
        connected = result == 1;
    } else if (connected) {
        connected = connect(c->socket, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    }
    if (!connected) {
        // The error text must be taken before the socket is closed, since closing may change
        // errno. The pause then holds up a caller that retries in a loop.
        HTTPC_FAIL(c, std::strerror(errno));
        close_socket(c);
        usleep(static_cast<useconds_t>(app_clock_real_ms(connect_pause_ms)) * 1000);
        return -1;
    }
    return 0;
}

// Writes one piece of the request: its length, or -1.
int guarded_write(httpc_client *c, const char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // The wait is renewed for every partial write, so the limit applies to a stall and not to
        // the whole piece.
        int ready = wait_ready(c, POLLOUT, write_wait_ms);
        if (ready <= 0) {
            HTTPC_FAIL(c, ready == 0 ? "write timed out" : std::strerror(errno));
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Fetches an error already pending on the socket before more is written. The fetch form
        // doesn't stop here on EACCES.
        if (getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err == EPIPE ||
            (!fetch(c) && err == EACCES)) {
            HTTPC_FAIL(c, std::strerror(err ? err : errno));
            return -1;
        }
        ssize_t n;
        if (c->tls) {
            std::fprintf(stderr, "write buf: %.*s len: %d\n", int(length - done), data + done, int(length - done));
            n = c->tls->write(c->tls, data + done, int(length - done));
        } else {
            // Without MSG_NOSIGNAL, writing to a connection closed by the peer would raise SIGPIPE
            // and could end the process.
            n = send(c->socket, data + done, length - done, MSG_NOSIGNAL);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            HTTPC_FAIL(c, std::strerror(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}

// The request variables in form encoding; false when they do not fit.
bool encode_form(httpc_client *c)
{
    // The text is built aside and copied only when everything fits, so a false result leaves
    // form_body alone. Variables a=1 and b=2 give "a=1&b=2"; the walk follows "next", so a
    // repeated name contributes its first value.
    std::string body;
    char name[HTTPC_BODY_SIZE], value[HTTPC_BODY_SIZE];
    for (const httpc_var *p = c->vars; p; p = p->next) {
        int n = _encode_string(p->name.c_str(), name, sizeof name - 1);
        int v = _encode_string(p->value.c_str(), value, sizeof value - 1);
        if (n < 0 || v < 0)
            return false;
        if (!body.empty())
            body += '&';
        body.append(name, static_cast<size_t>(n)).append("=").append(value, static_cast<size_t>(v));
        // Equality is refused too, because the terminator needs the last byte.
        if (body.size() >= sizeof c->form_body)
            return false;
    }
    copy_text(c->form_body, sizeof c->form_body, body.c_str());
    return true;
}

// A path that would end the request line or start a header is refused.
bool path_is_clean(const char *path)
{
    // The bytes are read as unsigned, otherwise those from 0x80 up could be negative and be
    // refused as control characters. An empty path passes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

// Must run after encode_form and before the body is written, as it settles both form_body and
// content_length.
std::string request_head(httpc_client *c)
{
    std::string head;
    // A GET carries its variables in the query: path "/p?x=1" with form "a=2" gives "/p?x=1&a=2".
    // Emptying the form afterwards makes the Content-Length 0 and keeps httpcSendRequest from
    // writing a body.
    if (c->method == HTTPC_GET) {
        head = std::string("GET ") + c->request_path;
        if (c->form_body[0])
            head += std::string(std::strchr(c->request_path, '?') ? "&" : "?") + c->form_body;
        head += " HTTP/1.0\r\n";
        c->form_body[0] = '\0';
    } else if (c->method == HTTPC_POST) {
        head = std::string("POST ") + c->request_path + " HTTP/1.0\r\n";
    }
    if (fetch(c)) {
        std::string line = head.substr(0, head.size() - 2);
        std::fprintf(stderr, "write(%d, (%s), %d)\n", c->socket, line.c_str(), int(head.size()));
    } else {
        head += "Accept: */*\r\n";
    }
    head += "Accept-Language: zh-cn\r\n";
    if (c->content_type[0])
        head += std::string("Content-type: ") + c->content_type + "\r\n";
    // The field holds the length of the request body for now; httpcGetResponse resets it before
    // the response's own length is read into it.
    c->content_length = static_cast<int>(std::strlen(c->form_body));
    head += "Content-Length: " + std::to_string(c->content_length) + "\r\n";
    bool local = std::strcmp(c->request_host, "127.0.0.1") == 0;
    head += std::string("Host: ") + (local ? c->server_host : c->request_host) + "\r\n";
    // A header with an empty name or value, a blank or control character in its name, or a line
    // break in its value is left out silently; the request still goes ahead. Otherwise a value
    // could add lines of its own to the head.
    for (const httpc_var *p = c->headers; p; p = p->next)
        if (!p->name.empty() && !p->value.empty() && path_is_clean(p->name.c_str()) &&
            p->value.find_first_of("\r\n") == std::string::npos)
            head += p->name + ": " + p->value + "\r\n";
    head += "\r\n";
    return head;
}

// One read of the connection, after waiting at most read_wait_ms for it
// (bytes a TLS connection already holds are read without waiting): the
// count, 0 at its end, -1 on failure or time-out (recorded).
ssize_t net_read(httpc_client *c, char *buf, size_t n)
{
    for (;;) {
        // Bytes already decrypted inside the TLS object don't make the socket readable, so polling
        // for them could wait until the time-out.
        if (!c->tls || c->tls->pending(c->tls) <= 0) {
            int ready = wait_ready(c, POLLIN, read_wait_ms);
            if (ready <= 0) {
                HTTPC_FAIL(c, ready == 0 ? "read timed out" : std::strerror(errno));
                return -1;
            }
        }
        ssize_t got;
        if (c->tls) {
            c->tls->quiet = c->quiet;
            got = c->tls->read(c->tls, buf, int(n));
            if (!c->quiet)
                std::fprintf(stderr, "len: %d, rlen=%d\n", int(n), int(got));
            // Lower error codes are folded into -1, the one failure value callers are promised.
            if (got < -1)
                got = -1;
        } else {
            got = read(c->socket, buf, n);
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            HTTPC_FAIL(c, c->tls ? "TLS read failed" : std::strerror(errno));
        return got;
    }
}

// Refills the empty receive buffer: until it holds HTTPC_BUFFER bytes or
// the server closes (the fetch form takes what one read brings, so a
// server that keeps the connection open after its answer costs no wait).
// 0; -1 on failure or time-out.
int fill_buffer(httpc_client *c)
{
    // Must be called only when nothing is buffered, because unread bytes would be overwritten.
    c->read_offset = 0;
    c->buffered = 0;
    while (c->buffered < HTTPC_BUFFER && !c->end_of_stream) {
        ssize_t n = net_read(c, c->buffer + c->buffered, static_cast<size_t>(HTTPC_BUFFER - c->buffered));
        if (n < 0)
            return -1;
        if (n == 0)
            c->end_of_stream = 1;
        c->buffered += static_cast<int>(n);
        if (fetch(c) && n > 0)
            break;
    }
    // A full buffer puts the terminator at index HTTPC_BUFFER, so the array must have one byte
    // beyond that size.
    c->buffer[c->buffered] = '\0';
    return 0;
}

// One line of the response head, CR dropped, at most line_max characters:
// its length; -2 when the server closed before it began; -1 on failure.
int read_line(httpc_client *c, char *line)
{
    int n = 0;
    for (;;) {
        if (c->buffered == 0) {
            if (c->end_of_stream || fill_buffer(c) < 0 || c->buffered == 0) {
                // The error text tells a failed read from a plain end of stream. This relies on
                // httpcInitRequest having cleared it. A last line without a line feed is still
                // returned.
                if (c->error[0])
                    return -1;
                line[n] = '\0';
                return n ? n : -2;
            }
        }
        char ch = c->buffer[c->read_offset++];
        c->buffered--;
        if (fetch(c) && !c->quiet)
            std::fprintf(stderr, "%s:%d: %c-%d\n", "_httpc_read_char", 333, ch, ch);
        if (ch == '\n')
            break;
        if (ch != '\r')
            line[n++] = ch;
        // A longer line is cut here, and the next call continues with its remainder.
        if (n == line_max)
            break;
    }
    line[n] = '\0';
    return n;
}

// A Content-Length value: decimal digits that fit an int, blanks around
// them. Anything else (a sign, an overflow, garbage) is no length at all,
// so the body is read to the end of the connection: 1 when read, else 0.
int read_length(const char *text, int *length)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    // Tested by hand because strtoll would accept a sign and skip other white space. " 12 " gives
    // 12, while "-5", "12a" and "3000000000" return 0 and leave the caller's length untouched.
    if (*text < '0' || *text > '9')
        return 0;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value could be
    // mistaken for an overflow.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    while (*end == ' ' || *end == '\t')
        ++end;
    if (errno == ERANGE || value > INT_MAX || *end != '\0')
        return 0;
    *length = static_cast<int>(value);
    return 1;
}

void store_header(httpc_client *c, char *line)
{
    char *colon = std::strchr(line, ':');
    if (!colon)
        return;
    // "Cookie: a=1; b=2" is stored as the two pairs a and b, with add_pair dropping the blank
    // before each name. Items without "=" are skipped.
    if (strncasecmp(line, "Cookie:", 7) == 0) {
        char *save = nullptr;
        for (char *item = strtok_r(colon + 1, ";", &save); item; item = strtok_r(nullptr, ";", &save)) {
            char *eq = std::strchr(item, '=');
            if (!eq)
                continue;
            *eq = '\0';
            add_pair(c->headers, item, eq + 1);
        }
        return;
    }
    *colon = '\0';
    const char *value = colon + 1;
    if (*value == ' ')
        ++value;
    add_pair(c->headers, line, value);
}

// The status line and the headers of one response.
int read_head(httpc_client *c)
{
    char line[line_max + 1];
    int n = read_line(c, line);
    // The reader has already recorded the cause, so only the socket is closed here and the message
    // isn't replaced.
    if (n == -1) {
        close_socket(c);
        return -1;
    }
    if (fetch(c) && n >= 0)
        std::fprintf(stderr, "buf: %s\n", line);
    if (n < 0 || strncasecmp(line, "HTTP/", 5) != 0)
        HTTPC_ABORT(c, "not an HTTP response");
    // From "HTTP/1.0 200 OK" the status is 200 and the reason "OK". A line without a blank gives
    // status 0 and no reason.
    const char *blank = std::strchr(line, ' ');
    c->status = blank ? std::atoi(blank + 1) : 0;
    const char *second = blank ? std::strchr(blank + 1, ' ') : nullptr;
    copy_text(c->reason, sizeof c->reason, second ? second + 1 : "");
    // An empty line returns 0 and ends the head; a close by the server before another line,
    // returned as -2, ends it as well. Header names match in either case but need one blank after
    // the colon, and a repeated header overrides the earlier one.
    while ((n = read_line(c, line)) > 0) {
        if (fetch(c))
            std::fprintf(stderr, "buf: %s\n", line);
        if (strncasecmp(line, "Content-Type: ", 14) == 0) {
            copy_text(c->response_type, sizeof c->response_type, line + 14);
        } else if (strncasecmp(line, "Content-Length: ", 16) == 0) {
            c->length_given = read_length(line + 16, &c->content_length);
        } else if (strncasecmp(line, "Location: ", 10) == 0) {
            c->location = line + 10;
        }
        // This must come last, because store_header writes terminators into the line.
        if (c->store_headers)
            store_header(c, line);
    }
    if (n == -1) {
        close_socket(c);
        return -1;
    }
    c->response_read = 1;
    return 0;
}

bool is_redirect(int status)
{
    // A 304 is followed only when it carries a Location; httpcGetResponse returns it to the caller
    // otherwise. Statuses such as 303 or 307 count as ordinary results.
    return status == 301 || status == 302 || status == 304;
}

// The end of the body: a body cut short of its Content-Length fails.
int end_of_body(httpc_client *c, const char **pointer)
{
    if (pointer)
        *pointer = nullptr;
    // With 100 bytes announced and 60 taken this is a failure. Without a usable length, the close
    // of the connection is the regular end and gives 0.
    bool cut = c->length_given && c->body_taken < c->content_length;
    close_socket(c);
    if (cut) {
        HTTPC_FAIL(c, "connection cut before the end of the body");
        return -1;
    }
    return 0;
}

int body_room(const httpc_client *c, int n)
{
    // With a length of 100, 90 bytes taken and 64 asked for, 10 are allowed. Once everything is
    // taken the result is 0, which the readers treat as the end of the body.
    if (!c->length_given)
        return n;
    return static_cast<int>(std::min<long>(n, c->content_length - c->body_taken));
}

int take_buffered(httpc_client *c, int n)
{
    // The bytes themselves aren't moved, so a pointer to them stays good until the buffer is
    // filled again.
    int k = std::min(n, c->buffered);
    c->read_offset += k;
    c->buffered -= k;
    c->body_taken += k;
    return k;
}

} // namespace

// The fetch form's redirect: the Location may name another host and
// switch from http to https (a new TLS connection), never from https to
// plain http. Sends the request again; 0 or -1.
static int follow_fetch_redirect(httpc_client *c, const std::string &target)
{
    char scheme[10];
    // The parser writes straight into the request fields, so host, port and path are those of the
    // new target from here on.
    if (httpcParseURL(target.c_str(), scheme, c->request_host, &c->request_port, c->request_path) < 0)
        HTTPC_ABORT(c, "bad Location");
    // Noted before the old TLS object is released below, since its presence is the record of a
    // secure connection.
    bool was_secure = c->tls != nullptr;
    bool secure = std::strcmp(scheme, "HTTPS") == 0;
    if (was_secure && !secure)
        HTTPC_ABORT(c, "redirect from https to plain http refused");
    // The close needs the TLS object for its close notify, so it precedes the release. It also
    // leaves the socket at -1, which makes httpcSendRequest connect to the new host.
    close_socket(c);
    release_tls(c);
    if (secure) {
        c->tls = tls_factory ? tls_factory() : nullptr;
        if (!c->tls) {
            function_failed("_httpc_dispose_redirect", 437);
            return -1;
        }
    }
    httpcFreeHeaders(c);
    clear_response(c);
    if (httpcSendRequest(c) < 0)
        return -1;
    std::fprintf(stderr, "%s:%s:%d: client->ssl = %p\n", "httpc", "httpcGetResponse", 504, static_cast<void *>(c->tls));
    return 0;
}

int httpcParseURL(const char *url, char *host, uint16_t *port, char *path)
{
    if (!url) {
        log_failure(__func__, __LINE__, "no URL");
        return -1;
    }
    char copy[128];
    copy_text(copy, sizeof copy, url);
    if (copy[0] == '/') {
        copy_text(host, 128, "127.0.0.1");
        *port = 80;
        copy_text(path, 128, copy);
        return 0;
    }
    char *rest = copy;
    if (std::strncmp(rest, "http://", 7) == 0)
        rest += 7;
    char *slash = std::strchr(rest, '/');
    char *colon = std::strchr(rest, ':');
    // A colon behind the first slash belongs to the path and doesn't start a port.
    if (colon && (!slash || colon < slash)) {
        *colon = '\0';
        copy_text(host, 128, rest);
        *port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
        copy_text(path, 128, slash ? slash : "");
    } else if (slash) {
        // The path is copied before the slash is overwritten to end the host.
        copy_text(path, 128, slash);
        *slash = '\0';
        copy_text(host, 128, rest);
        *port = 80;
    } else {
        copy_text(host, 128, "127.0.0.1");
        *port = 80;
        copy_text(path, 128, rest);
    }
    return 0;
}

// Stricter than the form without a scheme: a URL that is too long or a port that is no number up
// to 65535 fails. A bare "h" is a host here, with "/" as its path. The scheme buffer needs 10
// bytes and receives "HTTP" or "HTTPS", which set the default port to 80 or 443.
int httpcParseURL(const char *url, char *scheme, char *host, uint16_t *port, char *path)
{
    if (!url) {
        log_failure(__func__, __LINE__, "no URL");
        return -1;
    }
    if (std::strlen(url) > url_max) {
        log_failure(__func__, __LINE__, "URL too long");
        return -1;
    }
    copy_text(scheme, 10, "HTTP");
    if (url[0] == '/') {
        copy_text(host, 128, "127.0.0.1");
        *port = 80;
        copy_text(path, 128, url);
        return 0;
    }
    std::string rest = url;
    unsigned long default_port = 80;
    if (rest.compare(0, 7, "http://") == 0) {
        rest.erase(0, 7);
    } else if (rest.compare(0, 8, "https://") == 0) {
        rest.erase(0, 8);
        copy_text(scheme, 10, "HTTPS");
        default_port = 443;
    }
    size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    unsigned long number = default_port;
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        std::string digits = rest.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
        char *end = nullptr;
        number = std::strtoul(digits.c_str(), &end, 10);
        if (number > 65535 || (end && *end)) {
            log_failure(__func__, __LINE__, "bad port");
            return -1;
        }
        slash = rest.find('/', colon);
        copy_text(host, 128, rest.substr(0, colon).c_str());
    } else {
        copy_text(host, 128, rest.substr(0, slash).c_str());
    }
    *port = static_cast<uint16_t>(number);
    copy_text(path, 128, slash == std::string::npos ? "/" : rest.c_str() + slash);
    return 0;
}

void httpcSetTlsFactory(httpc_tls_factory factory)
{
    tls_factory = factory;
}

// Giving the third argument, even as 0, selects the fetch form. The TLS object is made here, but
// nothing connects before the first request is sent.
httpc_client *httpcOpenClient(const char *host, uint16_t port, int secure)
{
    if (!host || port == 0)
        return nullptr;
    std::fprintf(stderr, "host: %s, port: %d\n", host, port);
    httpc_client *c = httpcOpenClient(host, port);
    c->variant = HTTPC_FETCH;
    if (secure) {
        c->tls = tls_factory ? tls_factory() : nullptr;
        if (!c->tls) {
            function_failed("httpcOpenClient", 68);
            // A plain delete is enough, as the new client has no socket, lists or TLS object yet.
            delete c;
            return nullptr;
        }
    }
    return c;
}

// The caller owns the result and gives it back through httpcCloseClient. A null host or port 0
// yields null.
httpc_client *httpcOpenClient(const char *host, uint16_t port)
{
    if (!host || port == 0)
        return nullptr;
    httpc_client *c = new httpc_client;
    copy_text(c->server_host, sizeof c->server_host, host);
    c->server_port = port;
    return c;
}

int httpcCloseClient(httpc_client *client)
{
    if (!client)
        return 0;
    // Over a plain connection that is still open, one last byte is sent; MSG_DONTWAIT keeps a full
    // send buffer from blocking the close, and the result is ignored.
    if (client->socket > (fetch(client) ? 0 : -1) && !client->tls)
        send(client->socket, "0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close_socket(client);
    release_tls(client);
    free_list(client->vars);
    free_list(client->headers);
    delete client;
    return 0;
}

int httpcInitRequest(httpc_client *client, int method, const char *url)
{
    // HTTP/1.0 carries one exchange per connection: a connection left
    // from the previous one (its body not read to the end) is not reused.
    close_socket(client);
    clear_response(client);
    // The list serves both request and response headers. Only headers stored from a response are
    // dropped here, so those the caller added for the coming request survive.
    if (client->headers_stored)
        free_list(client->headers);
    client->headers_stored = 0;
    client->error[0] = '\0';
    client->form_body[0] = '\0';
    client->request_host[0] = '\0';
    client->request_path[0] = '\0';
    client->request_port = 0;
    if (!url) {
        log_failure(__func__, __LINE__, "no URL");
        return -1;
    }
    // The fetch form takes the text as a path on the server given at opening, unparsed. The other
    // form lets the URL name its own host and port.
    if (fetch(client)) {
        copy_text(client->request_host, sizeof client->request_host, client->server_host);
        client->request_port = client->server_port;
        copy_text(client->request_path, sizeof client->request_path, url);
    } else {
        httpcParseURL(url, client->request_host, &client->request_port, client->request_path);
    }
    client->method = method;
    return 0;
}

int httpcPushVar(httpc_client *client, const char *name, const char *value)
{
    // Variables gather until httpcGetResponse frees them, and httpcInitRequest doesn't clear them.
    add_pair(client->vars, name ? name : "", value);
    return 0;
}

int httpcAddHeader(httpc_client *client, const char *name, const char *value)
{
    add_pair(client->headers, name ? name : "", value);
    return 0;
}

int httpcSetContentType(httpc_client *client, const char *type)
{
    copy_text(client->content_type, sizeof client->content_type, type);
    return 0;
}

void httpcFreeVars(httpc_client *client)
{
    free_list(client->vars);
}

void httpcFreeHeaders(httpc_client *client)
{
    free_list(client->headers);
}

int httpcSendRequest(httpc_client *client)
{
    httpc_client *c = client;
    // Path and variables are checked before connecting, so a request that can't be sent opens no
    // connection.
    if (!path_is_clean(c->request_path))
        HTTPC_ABORT(c, "request path holds blanks or control characters");
    if (!encode_form(c))
        HTTPC_ABORT(c, "request variables do not fit into the form body");
    if (c->socket < 0 && connect_server(c) < 0)
        return -1;
    std::string head = request_head(c);
    if (guarded_write(c, head.data(), head.size()) < 0) {
        close_socket(c);
        return -1;
    }
    int total = static_cast<int>(head.size());
    // A body of 1200 bytes goes out as 512, 512 and 176, each piece with its own write time limit.
    // For a GET the length is 0 and the loop does nothing.
    for (int at = 0; at < c->content_length; at += 512) {
        int piece = std::min(512, c->content_length - at);
        if (guarded_write(c, c->form_body + at, static_cast<size_t>(piece)) < 0) {
            close_socket(c);
            return -1;
        }
        total += piece;
    }
    return total;
}

// Returns the final status, -1 on failure, or 0 when the head of this response was read before.
// Passing a nonzero store_headers keeps the headers for httpcGetHeader.
int httpcGetResponse(httpc_client *client, int store_headers)
{
    httpc_client *c = client;
    if (c->response_read)
        return 0;
    c->content_length = 0;
    // The request's variables and headers are freed before reading, so a request repeated for a
    // redirect carries neither, and the list is empty for the response's headers.
    httpcFreeVars(c);
    httpcFreeHeaders(c);
    c->store_headers = store_headers;
    c->headers_stored = store_headers ? 1 : 0;
    if (c->socket < 0)
        HTTPC_ABORT(c, "not connected");
    for (int redirects = 0;; ++redirects) {
        if (read_head(c) < 0)
            return -1;
        if (fetch(c))
            std::fprintf(stderr, "%s:%s:%d: client->ssl = %p\n", "httpc", __func__, 493, static_cast<void *>(c->tls));
        if (!is_redirect(c->status))
            return c->status;
        if (c->location.empty()) {
            if (c->status == 304)
                return c->status;
            HTTPC_ABORT(c, "redirect without Location");
        }
        // The count is tested before following, so HTTPC_MAX_REDIRECTS redirects are followed and
        // the next one fails.
        if (redirects == HTTPC_MAX_REDIRECTS)
            HTTPC_ABORT(c, "too many redirects");
        // A copy is needed because clear_response empties the location before the request is sent
        // again.
        std::string target = c->location;
        if (fetch(c)) {
            if (follow_fetch_redirect(c, target) < 0)
                return -1;
            continue;
        }
        httpcParseURL(target.c_str(), c->request_host, &c->request_port, c->request_path);
        // Closing the old connection forces httpcSendRequest to connect to the host just parsed.
        close_socket(c);
        // The next request names its own host and carries nothing of the
        // redirecting response.
        httpcFreeHeaders(c);
        clear_response(c);
        if (httpcSendRequest(c) < 0)
            return -1;
    }
}

const char *httpcGetHeader(httpc_client *client, const char *name)
{
    return find_pair(client->headers, name);
}

const char *httpcGetVar(httpc_client *client, const char *name)
{
    return find_pair(client->vars, name);
}

const char *httpcGetContent(httpc_client *client)
{
    // Points at the body bytes that arrived with the head, which may be only part of the body. The
    // pointer is good until the buffer is refilled.
    return client->buffer + client->read_offset;
}

int httpcGetContentLength(httpc_client *client)
{
    // 0 when the response gave no usable length, which can't be told from an empty body here.
    return client->content_length;
}

const char *httpcGetContentType(httpc_client *client)
{
    return client->response_type;
}

const char *httpcProcessResponse(httpc_client *client)
{
    // Gives the start of the buffer whatever has been read from it, unlike httpcGetContent.
    return client->buffer;
}

// Hands out bytes without copying: the pointer leads into the client's buffer and is good until a
// later call refills it. Returns the count, 0 with a null pointer at the end, or -1. The caller's
// n must be positive, because zero or less is handled as the end and closes the connection.
int httpcRecvResponse(httpc_client *client, const char **pointer, int n)
{
    httpc_client *c = client;
    n = body_room(c, n);
    if (n <= 0 || c->socket < 0)
        return end_of_body(c, pointer);
    if (c->buffered == 0) {
        if (c->end_of_stream)
            return end_of_body(c, pointer);
        if (fill_buffer(c) < 0) {
            close_socket(c);
            return -1;
        }
        if (c->buffered == 0)
            return end_of_body(c, pointer);
    }
    *pointer = c->buffer + c->read_offset;
    return take_buffered(c, n);
}

// Copies the body out, first from the receive buffer and then from a larger read-ahead store that
// only this method uses. A call may return fewer than n bytes before the end, so callers go on
// until 0 or -1.
int httpcReadResponse(httpc_client *client, char *buffer, int n)
{
    httpc_client *c = client;
    n = body_room(c, n);
    // Once the body has ended, further calls return 0 and record no new error.
    if (c->socket < 0 && c->buffered == 0 && c->ahead_length == 0)
        return 0;
    if (n <= 0)
        return end_of_body(c, nullptr);
    if (c->buffered > 0) {
        std::memcpy(buffer, c->buffer + c->read_offset, static_cast<size_t>(std::min(n, c->buffered)));
        return take_buffered(c, n);
    }
    if (c->ahead_length == 0) {
        if (c->end_of_stream)
            return end_of_body(c, nullptr);
        // Never past the Content-Length: what follows it is not read.
        c->ahead.resize(read_ahead);
        ssize_t got = net_read(c, c->ahead.data(), static_cast<size_t>(body_room(c, read_ahead)));
        if (got < 0) {
            close_socket(c);
            return -1;
        }
        // The end of the stream is settled by end_of_body, which tells a complete body from one
        // shorter than announced.
        if (got == 0) {
            c->end_of_stream = 1;
            return end_of_body(c, nullptr);
        }
        c->ahead_offset = 0;
        c->ahead_length = static_cast<int>(got);
    }
    // What the caller has no room for stays in the store, and later calls use it up before the
    // connection is read again. With 5000 bytes held and n at 2000, three calls give 2000, 2000
    // and 1000.
    int k = std::min(n, c->ahead_length);
    std::memcpy(buffer, c->ahead.data() + c->ahead_offset, static_cast<size_t>(k));
    c->ahead_offset += k;
    c->ahead_length -= k;
    c->body_taken += k;
    return k;
}
