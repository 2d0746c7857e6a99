// The server record, the connection cycle, the read wait with the request's
// time limits, and the logs.
#include "httpd_private.h"

#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int read_wait_ms = 3000;
constexpr int head_limit_ms = 10000;
constexpr int body_grace_ms = 10000;
constexpr long body_rate = 8192;  // bytes per second after the grace
constexpr int send_limit_s = 10;  // a client that reads nothing
constexpr int drain_ms = 200;
constexpr long drain_bytes = 1L << 20;

struct connection_limits {
    int sock = -1;
    int64_t headDeadline = 0;
    bool body = false;
    int64_t bodyStart = 0;
    long bodyBytes = 0;
    bool expired = false;
    bool unread = false;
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
    return limits.bodyStart + body_grace_ms + limits.bodyBytes * 1000 / body_rate - now;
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

int _httpd_net_read(int sock, char *buf, int len)
{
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
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int httpdGetConnection(httpd_server *server, struct timeval *timeout)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(server->serverSock, &fds);
    int r = select(server->serverSock + 1, &fds, nullptr, nullptr, timeout);
    if (r <= 0)
        return r < 0 ? -1 : 0;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int sock = accept4(server->serverSock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (sock < 0)
        return -1;
    server->clientSock = sock;
    inet_ntop(AF_INET, &peer.sin_addr, server->clientAddr, sizeof server->clientAddr);
    server->readBufRemain = 0;
    server->readBufPtr = server->readBuf;
    server->readBuf[0] = 0;
    struct timeval send_limit{send_limit_s, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    httpd_limits_start(sock);
    return 1;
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
        if (httpd_take_unread_input(server))
            drain_input(server->clientSock);
        shutdown(server->clientSock, SHUT_RDWR);
        close(server->clientSock);
        server->clientSock = -1;
    }
    httpd_limits_stop();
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
