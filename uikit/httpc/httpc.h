// A small blocking HTTP/1.0 client.
//
// One record serves one server. Each request is prepared with
// httpcInitRequest, sent with httpcSendRequest and answered with
// httpcGetResponse; the body is then read from the record's receive buffer
// and the connection (httpcRecvResponse without copying, httpcReadResponse
// with). Request variables are form-encoded (name=value&...), in the query
// of a GET and as the body of a POST; request variables and extra headers
// are dropped by every response, so they are added again before each send.
//
// Every failure is written to standard error as
// "file:function:line N:recv error:text" and leaves its text in the
// record's error text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct httpc_var {
    std::string name;
    std::string value;
    httpc_var *same = nullptr;  // next pair with the same name
    httpc_var *next = nullptr;  // next pair with another name
};

enum { HTTPC_GET = 1, HTTPC_POST = 2 };

// The two forms of the client. The pages form serves the handset's page
// browser. The fetch form serves the download tool: its URLs name a scheme
// (http or https), its connects have a time limit, it may talk through a
// TLS transport, sends no Accept line, and traces the exchange on standard
// error.
enum httpc_variant { HTTPC_PAGES = 0, HTTPC_FETCH = 1 };

// A TLS connection, made by the program that links a TLS library (this
// client links none). The operations are those of the library's session.
struct httpc_tls {
    void *session;
    int (*connect)(httpc_tls *tls, const char *host, int port);  // the socket, or -1
    int (*read)(httpc_tls *tls, void *buf, int len);             // bytes, 0 at the end, < 0 failed
    int (*write)(httpc_tls *tls, const void *buf, int len);
    int (*pending)(httpc_tls *tls);                              // bytes readable without waiting
    void (*close_notify)(httpc_tls *tls);                        // before the socket is closed
    void (*release)(httpc_tls *tls);                             // close notify, frees everything
    int quiet = 0;  // set by the client: leave out the per-read trace
};

// Makes a TLS connection object, or returns nullptr when it cannot.
using httpc_tls_factory = httpc_tls *(*)();
// The factory the fetch form uses for https (none: https fails).
void httpcSetTlsFactory(httpc_tls_factory factory);

constexpr int HTTPC_BUFFER = 1024;
constexpr int HTTPC_MAX_REDIRECTS = 5;
constexpr int HTTPC_BODY_SIZE = 256;

struct httpc_client {
    int socket = -1;
    int content_length = 0;
    char server_host[128] = "";
    uint16_t server_port = 0;
    httpc_var *vars = nullptr;
    httpc_var *headers = nullptr;
    int method = 0;
    char request_host[128] = "";
    char request_path[128] = "";
    char error[128] = "";
    char content_type[64] = "";
    char form_body[HTTPC_BODY_SIZE] = "";
    uint16_t request_port = 0;
    int status = 0;
    int store_headers = 0;
    int read_offset = 0;
    int buffered = 0;
    int response_read = 0;
    int end_of_stream = 0;
    char reason[128] = "";
    char response_type[64] = "";
    char buffer[HTTPC_BUFFER + 1] = "";
    // Beyond the head: the Content-Length header was given, and how many
    // body bytes were handed out, so a cut body is told from a whole one.
    int length_given = 0;
    long body_taken = 0;
    std::string location;  // Location of the last response
    int headers_stored = 0;  // the header list holds a response's headers
    int variant = HTTPC_PAGES;
    int connect_timeout = 0;  // seconds; 0 connects without a limit (fetch form)
    httpc_tls *tls = nullptr; // the TLS connection of an https exchange (fetch form)
    int quiet = 0;            // the fetch form leaves out its per-character trace of the head
                              // and its per-read trace of a TLS body
    // Body bytes read ahead of the caller: one read of the connection
    // serves many small httpcReadResponse calls.
    std::vector<char> ahead;
    int ahead_offset = 0;
    int ahead_length = 0;
};

// Splits `url` into host[128], port and path[128]. A URL beginning with
// "/" is a path on 127.0.0.1 port 80; "http://" is skipped; "host:port/path",
// "host/path" (port 80), or a bare text which is a path on 127.0.0.1:80.
// 0; -1 for an absent URL.
int httpcParseURL(const char *url, char *host, uint16_t *port, char *path);

// The fetch form's parser: also the scheme ("HTTP" or "HTTPS", room for 10
// bytes) with the default ports 80 and 443 of the lower-case prefixes
// "http://" and "https://"; a bare host or host:port has the path "/". -1
// for an absent URL, one over 127 characters or a port beyond 65535.
int httpcParseURL(const char *url, char *scheme, char *host, uint16_t *port, char *path);

// A record for `host` and `port`; nullptr when host is absent or port 0.
httpc_client *httpcOpenClient(const char *host, uint16_t port);
// A fetch-form record; with `secure` its exchanges go through a TLS
// connection made at once (nullptr when none can be made).
httpc_client *httpcOpenClient(const char *host, uint16_t port, int secure);
int httpcCloseClient(httpc_client *client);

// Closes the connection of a previous exchange, clears its response (with
// the headers stored from it, which never go out with a request) and
// prepares a request of `method` for
// `url`; in the fetch form `url` is a path on the client's own server.
// 0; -1 when url is absent.
int httpcInitRequest(httpc_client *client, int method, const char *url);
int httpcPushVar(httpc_client *client, const char *name, const char *value);
int httpcAddHeader(httpc_client *client, const char *name, const char *value);
int httpcSetContentType(httpc_client *client, const char *type);
void httpcFreeVars(httpc_client *client);
void httpcFreeHeaders(httpc_client *client);

// Connects when needed and sends the request: the bytes sent, or -1.
int httpcSendRequest(httpc_client *client);
// Reads the response head, following at most HTTPC_MAX_REDIRECTS
// redirects: the status; 0 when the response was already read; -1.
int httpcGetResponse(httpc_client *client, int store_headers);

const char *httpcGetHeader(httpc_client *client, const char *name);
const char *httpcGetVar(httpc_client *client, const char *name);
const char *httpcGetContent(httpc_client *client);
int httpcGetContentLength(httpc_client *client);
const char *httpcGetContentType(httpc_client *client);
const char *httpcProcessResponse(httpc_client *client);

// Up to `n` body bytes without copying: `*pointer` is set to them. The
// count; 0 at the end of the body; -1 on failure (a time-out, or a body
// cut short of its Content-Length).
int httpcRecvResponse(httpc_client *client, const char **pointer, int n);
// Up to `n` body bytes copied into `buffer`; results as above.
int httpcReadResponse(httpc_client *client, char *buffer, int n);
