// The server record, the connection cycle, the read wait with the request's
// time limits, and the logs.
#include "httpd_private.h"

#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdlib>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int read_wait_ms = 3000;
constexpr int head_limit_ms = 10000;
constexpr int body_grace_ms = 10000;
constexpr long body_rate = 8192;        // bytes per second after the grace
constexpr int body_limit_ms = 60000;    // a whole body
constexpr int send_wait_ms = 10000;     // an answer's wait for its client to take more
constexpr int answer_limit_ms = 60000;  // a whole answer
constexpr int taken_check_ms = 500;     // how often a waiting answer looks whether the client took more
constexpr int drain_ms = 200;
constexpr long drain_bytes = 1L << 20;
constexpr size_t max_pending = 32;      // connections whose heads are read side by side
constexpr int evict_after_ms = 1000;    // a silent one may make room for a new one then

struct answer_progress {
    int64_t start = 0;         // the first bytes were sent then; 0 before
    int64_t takenAt = 0;       // the client last took bytes then
    uint64_t taken = 0;        // bytes the client has acknowledged
};

struct connection_limits {
    int sock = -1;
    int64_t headDeadline = 0;
    bool body = false;
    int64_t bodyStart = 0;
    long bodyBytes = 0;
    bool expired = false;
    bool unread = false;
    bool ended = false;        // the input ended before the connection was taken
    answer_progress answer;
    bool cut = false;          // the answer was not taken: nothing more is sent
};

connection_limits limits;

// The clock milliseconds the current connection may still wait; a large
// value for a socket the limits do not cover.
int64_t limit_left_ms(int sock)
{
    if (sock != limits.sock)
        return read_wait_ms;
    int64_t now = app_clock_ms();
    if (!limits.body)
        return limits.headDeadline - now;
    int64_t by_rate = limits.bodyStart + body_grace_ms + limits.bodyBytes * 1000 / body_rate;
    return std::min(by_rate, limits.bodyStart + body_limit_ms) - now;
}

// Milliseconds the answer may still wait for the client to take more.
int64_t send_left_ms(const answer_progress &a)
{
    return std::min(a.takenAt + send_wait_ms, a.start + answer_limit_ms) - app_clock_ms();
}

// What the client acknowledged counts, not what the kernel accepted: the
// kernel takes some bytes now and then even from a client that reads
// nothing.
void note_taken(int sock, answer_progress &a)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked || info.tcpi_bytes_acked == a.taken)
        return;
    a.taken = info.tcpi_bytes_acked;
    a.takenAt = app_clock_ms();
}

void log_time(char *buf, size_t size, const char *format)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, size, format, &tm);
}

} // namespace

void httpd_limits_start(int sock)
{
    limits = {};
    limits.sock = sock;
    limits.headDeadline = app_clock_ms() + head_limit_ms;
}

void httpd_limits_body(int sock)
{
    if (limits.sock != sock)
        return;
    limits.body = true;
    limits.bodyStart = app_clock_ms();
    limits.bodyBytes = 0;
}

void httpd_limits_stop()
{
    limits = {};
}

bool httpd_limits_expired()
{
    return limits.expired;
}

bool httpd_output_cut()
{
    return limits.cut;
}

// The wait for the client counts across the sends of one answer and
// restarts whenever the client takes bytes; the whole answer has its own
// limit besides.
bool httpd_send_all(int sock, const char *buf, size_t size)
{
    if (sock < 0 || (sock == limits.sock && limits.cut))
        return false;
    answer_progress own;
    answer_progress &answer = sock == limits.sock ? limits.answer : own;
    if (answer.start == 0)
        answer.start = answer.takenAt = app_clock_ms();
    while (size > 0) {
        ssize_t n = send(sock, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        int err = n < 0 ? errno : 0;
        if (n > 0) {
            buf += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (err == EINTR)
            continue;
        bool full = err == EAGAIN || err == EWOULDBLOCK;
        if (full)
            note_taken(sock, answer);
        int64_t left = full ? send_left_ms(answer) : 0;
        if (left > 0) {
            struct pollfd p{sock, POLLOUT, 0};
            poll(&p, 1, app_clock_real_ms(static_cast<int>(std::min<int64_t>(left, taken_check_ms))));
            continue;
        }
        if (sock == limits.sock) {
            limits.cut = true;
            fprintf(stderr, "answer not taken: connection cut (%s)\n", full ? "the client took too long" : strerror(err));
        }
        return false;
    }
    return true;
}

int _httpd_net_read(int sock, char *buf, int len)
{
    if (sock == limits.sock && limits.ended)
        return 0;
    int64_t left = limit_left_ms(sock);
    if (left <= 0) {
        limits.expired = true;
        return 0;
    }
    int wait_ms = static_cast<int>(std::min<int64_t>(read_wait_ms, left));
    struct pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, app_clock_real_ms(wait_ms));
    if (r < 0) {
        fprintf(stderr, "%s:%s:%d %s \n", "protocol", __func__, __LINE__, strerror(errno));
        return -1;
    }
    if (r == 0) {
        if (wait_ms < read_wait_ms && sock == limits.sock)
            limits.expired = true;
        return 0;
    }
    ssize_t n = read(sock, buf, len);
    if (n < 0)
        return -1;
    if (sock == limits.sock && limits.body)
        limits.bodyBytes += n;
    return static_cast<int>(n);
}

httpd_server *httpdCreate(const char *host, int port)
{
    // Non-blocking: every waiting connection is taken at once.
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return nullptr;
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = host ? inet_addr(host) : htonl(INADDR_ANY);
    if (host && addr.sin_addr.s_addr == INADDR_NONE && strcmp(host, "255.255.255.255") != 0)
        errno = EINVAL;
    else if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
             bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(sock, 128) == 0) {
        httpd_server *server = new httpd_server;
        server->serverPort = port;
        server->serverSock = sock;
        server->startTime = time(nullptr);
        if (host)
            server->host = host;
        server->content = new httpd_dir;
        server->readBufPtr = server->readBuf;
        return server;
    }
    int saved = errno;
    close(sock);
    errno = saved;
    return nullptr;
}

void httpdDestroy(httpd_server *server)
{
    if (!server)
        return;
    httpdEndRequest(server);
    for (const httpd_pending &p : server->pending)
        close(p.sock);
    if (server->serverSock >= 0)
        close(server->serverSock);
    httpd_free_content(server->content);
    delete server;
}

void httpdSetAccessLog(httpd_server *server, FILE *fp)
{
    server->accessLog = fp;
}

void httpdSetErrorLog(httpd_server *server, FILE *fp)
{
    server->errorLog = fp;
}

void httpdSetFileBase(httpd_server *server, const char *path)
{
    char resolved[PATH_MAX];
    server->fileBasePath = realpath(path, resolved) ? resolved : path;
    if (server->fileBasePath.size() > 1023)
        server->fileBasePath.resize(1023);
}

void httpdSetLoginCheck(httpd_server *server, httpd_login_check check)
{
    server->loginCheck = check;
}

namespace {

// Empty lines before the request line are passed over: a head of nothing
// else is no request yet.
size_t request_start(const std::string &head)
{
    return head.find_first_not_of("\r\n");
}

// A head is in once an empty line ends it (CR bytes do not count).
bool head_complete(const std::string &head)
{
    size_t start = request_start(head);
    return start != std::string::npos &&
           (head.find("\n\n", start) != std::string::npos || head.find("\n\r\n", start) != std::string::npos);
}

void drop_pending(httpd_server *server, size_t i)
{
    close(server->pending[i].sock);
    server->pending.erase(server->pending.begin() + static_cast<long>(i));
}

// The clock time at which a pending connection's wait ends: a read wait
// after its last bytes, and the head's limit as a whole.
int64_t pending_until(const httpd_pending &p)
{
    return std::min(p.last + read_wait_ms, p.accepted + head_limit_ms);
}

// A connection that sent nothing for a read wait has ended its input: what
// came is processed, a connection that sent nothing is closed. One whose
// head did not come within the head's limit is cut.
void drop_expired(httpd_server *server)
{
    int64_t now = app_clock_ms();
    for (size_t i = 0; i < server->pending.size();) {
        httpd_pending &p = server->pending[i];
        bool over = !p.ready && now >= pending_until(p);
        if (over && now - p.accepted >= head_limit_ms)
            fprintf(stderr, "request head too slow from %s: connection cut\n", p.addr);
        if (over && (request_start(p.head) == std::string::npos || now - p.accepted >= head_limit_ms)) {
            drop_pending(server, i);
            continue;
        }
        if (over)
            p.ready = p.ended = true;
        i++;
    }
}

void read_pending(httpd_pending &p)
{
    char buf[HTTP_READ_BUF_LEN];
    size_t room = HTTP_READ_BUF_LEN - p.head.size();
    ssize_t n = read(p.sock, buf, room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n > 0) {
        p.head.append(buf, static_cast<size_t>(n));
        p.last = app_clock_ms();
    }
    p.ended = n <= 0;
    p.ready = p.ended || head_complete(p.head) || p.head.size() >= HTTP_READ_BUF_LEN;
}

// With every place taken, the connection that has been silent longest
// (at least `evict_after_ms`) and has not sent its head makes room.
bool make_room(httpd_server *server)
{
    if (server->pending.size() < max_pending)
        return true;
    auto idle = server->pending.end();
    for (auto it = server->pending.begin(); it != server->pending.end(); ++it)
        if (!it->ready && (idle == server->pending.end() || it->last < idle->last))
            idle = it;
    if (idle == server->pending.end() || app_clock_ms() - idle->last < evict_after_ms)
        return false;
    drop_pending(server, static_cast<size_t>(idle - server->pending.begin()));
    return true;
}

// Accepts what waits while there is room.
void accept_waiting(httpd_server *server)
{
    for (;;) {
        if (!make_room(server))
            return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int sock = accept4(server->serverSock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (sock < 0)
            return;
        httpd_pending p;
        p.sock = sock;
        p.accepted = p.last = app_clock_ms();
        inet_ntop(AF_INET, &peer.sin_addr, p.addr, sizeof p.addr);
        read_pending(p);  // what came with the connection
        server->pending.push_back(std::move(p));
    }
}

// The oldest connection whose head is in becomes the current one.
void take_ready(httpd_server *server, size_t i)
{
    httpd_pending &p = server->pending[i];
    server->clientSock = p.sock;
    memcpy(server->clientAddr, p.addr, sizeof server->clientAddr);
    memcpy(server->readBuf, p.head.data(), p.head.size());
    server->readBuf[p.head.size()] = 0;
    server->readBufRemain = static_cast<int>(p.head.size());
    server->readBufPtr = server->readBuf;
    httpd_limits_start(p.sock);
    limits.headDeadline = p.accepted + head_limit_ms;
    limits.ended = p.ended;
    server->pending.erase(server->pending.begin() + static_cast<long>(i));
}

} // namespace

int httpdGetConnection(httpd_server *server, struct timeval *timeout)
{
    int64_t end = timeout ? app_clock_ms() + timeout->tv_sec * 1000 + timeout->tv_usec / 1000 : 0;
    for (;;) {
        drop_expired(server);
        for (size_t i = 0; i < server->pending.size(); i++) {
            if (server->pending[i].ready && request_start(server->pending[i].head) == std::string::npos) {
                drop_pending(server, i--);  // gone without a word
            } else if (server->pending[i].ready) {
                take_ready(server, i);
                return 1;
            }
        }
        int64_t now = app_clock_ms();
        int64_t wait = timeout ? end - now : -1;
        if (timeout && wait <= 0)
            return 0;
        // With every place taken, new connections wait in the backlog
        // until one of the silent ones may make room.
        bool full = server->pending.size() >= max_pending;
        std::vector<pollfd> fds{{server->serverSock, static_cast<short>(full ? 0 : POLLIN), 0}};
        for (const httpd_pending &p : server->pending) {
            fds.push_back({p.sock, POLLIN, 0});
            int64_t until = full ? std::min(pending_until(p), p.last + evict_after_ms) : pending_until(p);
            int64_t left = std::max<int64_t>(until - now, 0);
            wait = wait < 0 ? left : std::min(wait, left);
        }
        int r = poll(fds.data(), fds.size(), wait < 0 ? -1 : app_clock_real_ms(static_cast<int>(std::min<int64_t>(wait, INT_MAX))));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents)
                read_pending(server->pending[i - 1]);
        if ((fds[0].revents & POLLIN) || full)
            accept_waiting(server);
    }
}

int httpd_read_char(httpd_server *server, char *c)
{
    if (server->readBufRemain <= 0) {
        int n = _httpd_net_read(server->clientSock, server->readBuf, HTTP_READ_BUF_LEN);
        if (n <= 0)
            return 0;
        server->readBuf[n] = 0;
        server->readBufRemain = n;
        server->readBufPtr = server->readBuf;
    }
    *c = *server->readBufPtr++;
    server->readBufRemain--;
    return 1;
}

void httpd_mark_unread_input(httpd_server *)
{
    limits.unread = true;
}

bool httpd_take_unread_input(httpd_server *server)
{
    bool unread = limits.unread || server->contentRemain > 0 || server->readBufRemain > 0;
    limits.unread = false;
    return unread;
}

// Half-closes, then reads what the client still sends for a short bounded
// time, so the answer is not lost to a reset.
static void drain_input(int sock)
{
    shutdown(sock, SHUT_WR);
    char buf[4096];
    long total = 0;
    int64_t end = app_clock_ms() + drain_ms;
    while (total < drain_bytes) {
        int64_t left = end - app_clock_ms();
        struct pollfd p{sock, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, app_clock_real_ms(static_cast<int>(left))) <= 0)
            return;
        ssize_t n = read(sock, buf, sizeof buf);
        if (n <= 0)
            return;
        total += n;
    }
}

void httpdEndRequest(httpd_server *server)
{
    httpd_free_variables(server);
    if (server->clientSock >= 0) {
        httpdFlush(server);
        if (httpd_take_unread_input(server))
            drain_input(server->clientSock);
        shutdown(server->clientSock, SHUT_RDWR);
        close(server->clientSock);
        server->clientSock = -1;
    }
    httpd_limits_stop();
    server->output.clear();
    server->request = httpd_request{};
    server->response = httpd_response{};
    server->contentRemain = 0;
    server->readBufRemain = 0;
    server->readBufPtr = server->readBuf;
}

void _httpd_writeErrorLog(httpd_server *server, const char *level, const char *message)
{
    if (!server->errorLog)
        return;
    char when[64];
    log_time(when, sizeof when, "%a %b %d %T %Y");
    if (server->clientAddr[0])
        fprintf(server->errorLog, "[%s] [%s] [client %s] %s\n", when, level, server->clientAddr, message);
    else
        fprintf(server->errorLog, "[%s] [%s] %s\n", when, level, message);
}

void httpd_write_access_log(httpd_server *server)
{
    if (!server->accessLog)
        return;
    char when[64];
    log_time(when, sizeof when, "%d/%b/%Y:%T %Z");
    fprintf(server->accessLog, "%s - - [%s] %s \"%s\" %d %d\n", server->clientAddr, when,
            httpdRequestMethodName(server), server->request.path.c_str(), httpd_status_number(server),
            server->response.responseLength);
}

const char *httpdRequestMethodName(httpd_server *server)
{
    static char invalid[32];
    switch (server->request.method) {
    case HTTP_GET:
        return "GET";
    case HTTP_POST:
        return "POST";
    case HTTP_HEAD:
        return "HEAD";
    default:
        snprintf(invalid, sizeof invalid, "Invalid method '%d'", server->request.method);
        return invalid;
    }
}

bool httpd_secret_name(const std::string &name)
{
    std::string upper(name);
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const char *word : {"PASS", "KEY", "SECU", "AUTH"})
        if (upper.find(word) != std::string::npos)
            return true;
    return false;
}
