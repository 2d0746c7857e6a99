// The HTTP/1.0 server core of the web configuration server: one listening
// socket, one connection at a time, request variables from the query
// string, form bodies and cookies, Basic credentials, a tree of content
// directories (C functions or file-system directories), a static-file
// sender, response headers and the access and error logs. Every answer
// closes the connection.
//
// Limits that keep one client from holding the single server: connections
// are accepted as they come and their request heads read side by side, so
// a connection is served only once its head is in (or after 10 s of its
// own, when it is cut); a body must keep 8 KiB/s after its first 10 s and
// be in within 60 s; an answer that the client takes nothing of for 10 s,
// or that is not taken within 60 s, ends the connection; every read waits
// at most 3 s (all on the applib clock). Heads and bodies over their
// limits are refused before anything runs.
#pragma once

#include <cstdio>
#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#define HTTPD_CORE_VERSION "1.3"

constexpr int HTTP_GET = 1;
constexpr int HTTP_POST = 2;
constexpr int HTTP_HEAD = 3;  // answered as GET, without the body

constexpr size_t HTTP_MAX_LEN = 10240;      // line buffer: lines and form bodies hold one less
constexpr size_t HTTP_READ_BUF_LEN = 4096;
constexpr size_t HTTP_MAX_URL = 1024;
constexpr size_t HTTP_MAX_HEAD = 32768;     // all lines of a request head together
constexpr long HTTP_MAX_BODY = 32L << 20;   // any request body
constexpr size_t HTTP_MAX_PATH = 255;       // a file-system path built from a request path

struct httpd_server;
typedef void (*httpd_function)(httpd_server *);
// Checks Basic credentials: 1 when they admit the client, else 0.
typedef int (*httpd_login_check)(const char *user, const char *password);

struct httpd_var {
    std::string name;
    std::string value;
    httpd_var *nextValue = nullptr;     // the next value of the same name
    httpd_var *nextVariable = nullptr;  // the next name
};

struct httpd_content;

struct httpd_dir {
    std::string name;  // one path component; empty for the root
    httpd_dir *children = nullptr;
    httpd_dir *next = nullptr;
    httpd_content *entries = nullptr;
};

enum httpd_content_kind { HTTP_C_FUNCT = 1, HTTP_WILDCARD = 2, HTTP_C_WILDCARD = 3 };

struct httpd_content {
    int type;
    std::string name;        // C content only
    int indexFlag = 0;       // C content only: also answers the directory itself
    httpd_function function = nullptr;
    std::string path;        // wildcard file content: the file-system directory
    httpd_content *next = nullptr;
};

struct httpd_request {
    int method = 0;
    int contentLength = 0;
    int authLength = 0;       // decoded Basic credentials; 0 without
    std::string path;         // sanitised, without the query string
    std::string host;
    std::string userAgent;    // never filled: no User-Agent header is read
    std::string referer;
    std::string origin;
    std::string ifModified;
    std::string contentType;
    std::string authUser;
    std::string authPassword;
    bool badPath = false;     // the path names "." or ".." itself
    bool partWithoutFile = false;  // the multipart part read last is a file field left empty
};

struct httpd_response {
    int responseLength = 0;
    httpd_content *content = nullptr;
    bool headersSent = false;
    std::string headers;      // extra header lines, each ending in "\n"
    std::string response = "200 OK\n";  // status text
    std::string contentType = "text/html";
    time_t lastModified = 0;  // file answers only
    long knownLength = 0;     // file answers only
};

// A connection accepted whose request head is still coming in.
struct httpd_pending {
    int sock = -1;
    char addr[17] = "";
    int64_t accepted = 0;   // applib clock, ms
    int64_t last = 0;       // the last bytes came then
    std::string head;       // what came so far, at most the read buffer
    bool ready = false;     // the head is in, or the input ended
    bool ended = false;     // nothing more is to be read (closed, or a read wait passed)
};

struct httpd_server {
    int serverPort = 80;
    int serverSock = -1;
    int clientSock = -1;
    int readBufRemain = 0;
    time_t startTime = 0;
    char clientAddr[17] = "";
    std::string fileBasePath;
    char readBuf[HTTP_READ_BUF_LEN + 1] = "";
    std::string host;           // bind address; empty: all addresses
    char *readBufPtr = nullptr;
    httpd_request request;
    int contentRemain = 0;
    httpd_response response;
    httpd_var *variables = nullptr;
    httpd_dir *content = nullptr;
    FILE *accessLog = nullptr;
    FILE *errorLog = nullptr;
    httpd_login_check loginCheck = nullptr;
    std::vector<httpd_pending> pending;  // oldest first
    std::string output;         // answer bytes not sent yet (kept across requests for its room)
};

httpd_server *httpdCreate(const char *host, int port);
void httpdDestroy(httpd_server *server);
void httpdSetAccessLog(httpd_server *server, FILE *fp);
void httpdSetErrorLog(httpd_server *server, FILE *fp);
void httpdSetFileBase(httpd_server *server, const char *path);
// The check that httpdAuthenticate asks; without one nobody is admitted.
void httpdSetLoginCheck(httpd_server *server, httpd_login_check check);

// Content registration; 0, or -1 when memory runs out. `preload` is unused.
int httpdAddCContent(httpd_server *server, const char *dir, const char *name, int indexFlag,
                     int (*preload)(httpd_server *), httpd_function function);
int httpdAddWildcardContent(httpd_server *server, const char *dir, int (*preload)(httpd_server *),
                            const char *path);
int httpdAddCWildcardContent(httpd_server *server, const char *dir, int (*preload)(httpd_server *),
                             httpd_function function);

// 1 when a connection was accepted, 0 when `timeout` passed, -1 on failure.
int httpdGetConnection(httpd_server *server, struct timeval *timeout);
// 0, or -1 when the request was refused (an answer has been sent when one
// is due) or is not to be dispatched.
int httpdReadRequest(httpd_server *server);
void httpdProcessRequest(httpd_server *server);
void httpdEndRequest(httpd_server *server);

httpd_var *httpdGetVariableByName(httpd_server *server, const char *name);
int httpdAddVariable(httpd_server *server, const char *name, const char *value);

// Both refuse (-1) a text with CR or LF inside; "\n" is appended unless the
// text ends with one.
int httpdSetResponse(httpd_server *server, const char *msg);
int httpdAddHeader(httpd_server *server, const char *msg);

// The answer is gathered and goes out in few sends: whenever
// HTTP_OUTPUT_FLUSH bytes are waiting, on httpdFlush and when the request
// ends.
constexpr size_t HTTP_OUTPUT_FLUSH = 16384;

void httpdSendHeaders(httpd_server *server);
// -1 once the connection was cut (the client went away or took nothing in
// time): the rest of the answer is dropped.
int httpdWrite(httpd_server *server, const char *buf, int size);
// Sends what the answer has gathered, before something that makes the
// client wait (a program run, a reboot); -1 as for httpdWrite.
int httpdFlush(httpd_server *server);
void httpdPrintf(httpd_server *server, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void httpdOutput(httpd_server *server, const char *msg);

// 1 when the request's Basic credentials pass the login check; otherwise
// the 401 challenge for `realm` is sent and 0 returned. Five failures from
// one address within a minute refuse that address unchecked for a minute.
int httpdAuthenticate(httpd_server *server, const char *realm);
void httpdForceAuthenticate(httpd_server *server, const char *realm);
const char *httpdRequestMethodName(httpd_server *server);

// Sends the file (a regular file under the file base) as the answer, or 404.
void httpdSendFile(httpd_server *server, const std::string &path);

void _httpd_send404(httpd_server *server);
void _httpd_send304(httpd_server *server);
// Answers an error status ("400 Bad Request") with a short page.
void _httpd_sendError(httpd_server *server, const char *status, const char *text);
// Waits up to 3 s (and no longer than the current request's deadline) and
// reads once: bytes read, 0 when nothing came in time or the peer closed,
// -1 on a read error.
int _httpd_net_read(int sock, char *buf, int len);
void _httpd_writeErrorLog(httpd_server *server, const char *level, const char *message);

// The request path after the three clean-ups: doubled slashes, "/./" and
// dot segments (RFC 3986, never above the root). `bad` is set when the
// last segment is "." or "..".
std::string httpd_sanitise_path(const std::string &path, bool &bad);
// A Host header usable in a redirect: a name or dotted IPv4 address with
// an optional port.
bool httpd_valid_host(const std::string &host);
// Names of secrets (PASS, KEY, SECU, AUTH in any case): their values are
// never logged.
bool httpd_secret_name(const std::string &name);
