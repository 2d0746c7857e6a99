// Answers: status, headers, body output, the fixed error answers and the
// Basic challenge with its check.
#include "httpd_private.h"

#include "clock.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/socket.h>

namespace {

// Bounds the status line and, separately, the sum of all extra headers, line ends included.
constexpr size_t max_text = 1024;

// Failed logins per client address.
constexpr int failure_limit = 5;
// Serves both as the span in which failures add up and as the length of the lock that follows.
constexpr int64_t failure_window_ms = 60000;
constexpr size_t tracked_addresses = 256;

// first is the time of the failure that opened the window; lockedUntil stays 0 until the limit is
// reached. Both are app_clock_ms times.
struct login_failures {
    int count = 0;
    int64_t first = 0;
    int64_t lockedUntil = 0;
};

// Keyed by client address and shared by all requests. A record goes away on a successful login, on
// a lookup after it has run out, or when record_failure needs room.
std::map<std::string, login_failures> failures;

bool locked_out(const std::string &addr)
{
    auto it = failures.find(addr);
    if (it == failures.end())
        return false;
    int64_t now = app_clock_ms();
    if (it->second.lockedUntil > now)
        return true;
    // A lock that has run out is dropped with its count, so the address starts again with the full
    // number of tries.
    if (it->second.lockedUntil || now - it->second.first >= failure_window_ms)
        failures.erase(it);
    return false;
}

void record_failure(const std::string &addr)
{
    int64_t now = app_clock_ms();
    // Room is made only for an address not yet in the map. Records that have run out go first; if
    // that frees nothing, the first one in key order goes, which need not be the oldest.
    if (failures.size() >= tracked_addresses && !failures.count(addr)) {
        std::erase_if(failures, [&](const auto &f) {
            return f.second.lockedUntil <= now && now - f.second.first >= failure_window_ms;
        });
        if (failures.size() >= tracked_addresses)
            failures.erase(failures.begin());
    }
    login_failures &f = failures[addr];
    // A new record has count 0 and opens its window here; a window that has run out is opened
    // anew.
    if (f.count == 0 || now - f.first >= failure_window_ms)
        f = {0, now, 0};
    // Failures at 0, 10, 20, 30 and 40 seconds fall into one window, so the fifth locks the
    // address until second 100.
    if (++f.count >= failure_limit)
        f.lockedUntil = now + failure_window_ms;
}

// A text that would add lines to the answer is refused.
bool one_line(const char *msg)
{
    // One closing LF is allowed, as with_newline would add it anyway. "A: b\r\n" is refused,
    // because its CR stays in the part that is searched.
    size_t n = strlen(msg);
    if (n && msg[n - 1] == '\n')
        n--;
    return !memchr(msg, '\r', n) && !memchr(msg, '\n', n);
}

std::string with_newline(const char *msg)
{
    std::string text(msg);
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return text;
}

} // namespace

std::string httpd_http_time(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    // The day and month names follow the process's locale; HTTP needs the English ones of the "C"
    // locale.
    strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &tm);
    return buf;
}

int httpd_status_number(const httpd_server *server)
{
    return atoi(server->response.response.c_str());
}

// On -1 the earlier status stays in place.
int httpdSetResponse(httpd_server *server, const char *msg)
{
    std::string text = with_newline(msg);
    if (!one_line(msg) || text.size() > max_text)
        return -1;
    server->response.response = text;
    return 0;
}

int httpdAddHeader(httpd_server *server, const char *msg)
{
    std::string text = with_newline(msg);
    if (!one_line(msg) || server->response.headers.size() + text.size() > max_text)
        return -1;
    server->response.headers += text;
    return 0;
}

// The status and the extra headers are kept as lines ending in LF; on the
// wire every line of the head ends in CR LF.
void httpdSendHeaders(httpd_server *server)
{
    httpd_response &r = server->response;
    // The head is built once, by whichever output comes first. A status or header set later does
    // not reach the client.
    if (r.headersSent)
        return;
    r.headersSent = true;
    std::string lines = "HTTP/1.0 " + r.response + r.headers;
    lines += "Date: " + httpd_http_time(time(nullptr)) + "\n";
    lines += "Connection: close\n";
    lines += "Content-Type: " + r.contentType + "\n";
    // Without a known length the client finds the end of the body by the close of the connection.
    if (r.knownLength > 0) {
        lines += "Content-Length: " + std::to_string(r.knownLength) + "\n";
        lines += "Last-Modified: " + httpd_http_time(r.lastModified) + "\n";
    }
    lines += "\n";
    for (char c : lines) {
        if (c == '\n')
            server->output += '\r';
        server->output += c;
    }
}

int httpdFlush(httpd_server *server)
{
    // The buffer is emptied even when sending failed, so output for a dead connection does not
    // pile up.
    bool sent = server->output.empty() || httpd_send_all(server->clientSock, server->output.data(), server->output.size());
    server->output.clear();
    return sent ? 0 : -1;
}

int httpdWrite(httpd_server *server, const char *buf, int size)
{
    httpdSendHeaders(server);
    // Counted for HEAD too, although the bytes are then left out.
    server->response.responseLength += size;
    if (server->request.method != HTTP_HEAD)
        server->output.append(buf, static_cast<size_t>(size));
    if (server->output.size() >= HTTP_OUTPUT_FLUSH)
        return httpdFlush(server);
    // -1 tells the caller to stop producing output; httpd_send_file ends its loop on it.
    return server->clientSock < 0 || httpd_output_cut() ? -1 : 0;
}

void httpdPrintf(httpd_server *server, const char *fmt, ...)
{
    char buf[HTTP_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, so n is capped at what buf holds.
    // Longer text is cut; httpdOutput has no such limit.
    httpdWrite(server, buf, std::min(n, static_cast<int>(sizeof buf - 1)));
}

void httpdOutput(httpd_server *server, const char *msg)
{
    httpdWrite(server, msg, static_cast<int>(strlen(msg)));
}

void _httpd_send404(httpd_server *server)
{
    std::string msg = "File does not exist: " + server->request.path;
    _httpd_writeErrorLog(server, "error", msg.c_str());
    httpdSetResponse(server, "404 Not Found\n");
    server->response.contentType = "text/html";
    // Clears a file length set earlier, which would announce the wrong size for this page.
    server->response.knownLength = 0;
    httpdSendHeaders(server);
    httpdOutput(server, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n");
    httpdOutput(server, "<BODY><H1>The request URL was not found!</H1>\n");
    httpdOutput(server, "</BODY></HTML>\n");
}

void httpdSendFile(httpd_server *server, const std::string &path)
{
    httpd_send_file(server, path);
}

void _httpd_send304(httpd_server *server)
{
    httpdSetResponse(server, "304 Not Modified\n");
    server->response.knownLength = 0;
    httpdSendHeaders(server);
}

// The status doubles as log text and page title. Both texts enter the page as they are, so they
// must already be valid HTML.
void _httpd_sendError(httpd_server *server, const char *status, const char *text)
{
    _httpd_writeErrorLog(server, "error", status);
    httpdSetResponse(server, status);
    server->response.contentType = "text/html";
    server->response.knownLength = 0;
    httpdPrintf(server, "<HTML><HEAD><TITLE>%s</TITLE></HEAD>\n<BODY><H1>%s</H1>\n</BODY></HTML>\n", status, text);
}

void httpdForceAuthenticate(httpd_server *server, const char *realm)
{
    httpdSetResponse(server, "401 Please Authenticate");
    char header[max_text];
    snprintf(header, sizeof header, "WWW-Authenticate: Basic realm=\"%s\"\n", realm);
    // A realm with a line break is refused by httpdAddHeader; the fixed realm then keeps the
    // challenge in the answer.
    if (httpdAddHeader(server, header) != 0)
        httpdAddHeader(server, "WWW-Authenticate: Basic realm=\"Login\"\n");
    server->response.contentType = "text/html";
    server->response.knownLength = 0;
    httpdOutput(server, "<HTML><HEAD><TITLE>401 Please Authenticate</TITLE></HEAD>\n"
                        "<BODY><H1>This page needs the administrator's login.</H1>\n</BODY></HTML>\n");
}

// Returns 1 with nothing sent when the login is right. On 0 the 401 page has already been written,
// so the caller must add nothing to it.
int httpdAuthenticate(httpd_server *server, const char *realm)
{
    const httpd_request &req = server->request;
    if (req.authLength > 0) {
        std::string addr = server->clientAddr;
        // Asked before loginCheck, so during a lock even the right password is refused. Such a try
        // is not recorded and does not lengthen the lock.
        if (locked_out(addr)) {
            _httpd_writeErrorLog(server, "error", "login refused: too many failures");
        } else if (server->loginCheck && server->loginCheck(req.authUser.c_str(), req.authPassword.c_str())) {
            failures.erase(addr);
            return 1;
        } else {
            _httpd_writeErrorLog(server, "error", "login failed");
            record_failure(addr);
        }
    }
    // Reached without credentials as well: a browser's first request gets the challenge but does
    // not count as a failure.
    httpdForceAuthenticate(server, realm);
    return 0;
}
