// Reading a request: the request line, the header lines, Basic
// credentials, request variables from the query string, form bodies and
// cookies, and the path clean-up.
#include "httpd_private.h"

#include "urlenc.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>

#include <strings.h>

namespace {

// The longest line without its line end, and also the largest form body that httpdReadRequest
// accepts.
constexpr size_t max_line = HTTP_MAX_LEN - 1;
constexpr size_t max_field = 1023;
// Counted on the raw name, before variable_name widens the dots.
constexpr size_t max_name = 49;
constexpr size_t max_credentials = 100;
constexpr size_t max_auth_field = 127;
const char form_type[] = "application/x-www-form-urlencoded";

// LINE_END means that the input ended before a single byte of a new line was read.
enum line_result { LINE_END = 0, LINE_OK = 1, LINE_TOO_LONG = -1 };

// A line ends at LF; CR bytes are dropped.
line_result read_line(httpd_server *server, std::string &line)
{
    line.clear();
    char c;
    bool any = false;
    while (httpd_read_char(server, &c)) {
        any = true;
        if (c == '\n')
            return LINE_OK;
        if (c == '\r')
            continue;
        // Tested after LF and CR, so a line of exactly max_line bytes still passes. The rest of a
        // longer line stays unread, which is why the caller has to refuse the request.
        if (line.size() >= max_line)
            return LINE_TOO_LONG;
        line += c;
    }
    // A last line without its LF still counts as a line.
    return any ? LINE_OK : LINE_END;
}

std::string cut(std::string_view text, size_t max)
{
    return std::string(text.substr(0, max));
}

// "a.b" becomes "a_dot_b", so a request name never reads as a module's.
std::string variable_name(std::string_view raw)
{
    std::string name;
    for (char c : raw.substr(0, max_name)) {
        if (c == '.')
            name += "_dot_";
        else
            name += c;
    }
    return name;
}

// Splits at '&', then at the first '='. "a=1&b&c=x=y" stores a as "1", b as an empty value and c
// as "x=y". Values are URL-decoded, names are not. An empty text still stores one variable with an
// empty name.
void store_variables(httpd_server *server, std::string_view text)
{
    size_t start = 0;
    for (;;) {
        size_t amp = text.find('&', start);
        std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            httpdAddVariable(server, variable_name(piece).c_str(), "");
        else
            httpdAddVariable(server, variable_name(piece.substr(0, eq)).c_str(),
                             url_decoded(piece.substr(eq + 1)).c_str());
        if (amp == std::string_view::npos)
            return;
        start = amp + 1;
    }
}

// Values are stored as sent, without URL decoding. In "a=1; b=2" the second piece starts with a
// blank, which httpdAddVariable strips from the name.
void store_cookies(httpd_server *server, std::string_view text)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t semi = text.find(';', start);
        std::string_view piece = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        size_t eq = piece.find('=');
        // A piece without '=' ends the parsing, and the cookies after it are dropped. The empty
        // piece behind a closing ';' ends here too.
        if (eq == std::string_view::npos)
            return;
        httpdAddVariable(server, std::string(piece.substr(0, eq)).c_str(), std::string(piece.substr(eq + 1)).c_str());
        if (semi == std::string_view::npos)
            return;
        start = semi + 1;
    }
}

// Standard Base64; bytes outside the alphabet are skipped.
std::string base64_decode(std::string_view text, size_t max)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        // The test for a zero byte is needed because strchr would find the alphabet's own
        // terminator and give the value 64.
        const char *p = c ? strchr(alphabet, c) : nullptr;
        if (!p)
            continue;
        // Each character adds 6 bits, and a byte is taken off the top once 8 are waiting. For
        // "TWE=": 19 and 22 make 12 bits, which give 'M' and leave 4; 4 makes them 10, which give
        // 'a' and leave 2; '=' is skipped. Old high bits shift out of the unsigned value without
        // harm.
        bits = bits << 6 | static_cast<unsigned>(p - alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Beyond max the input is still consumed, but its bytes are dropped.
            if (out.size() < max)
                out += static_cast<char>(bits >> count & 0xff);
        }
    }
    return out;
}

void read_credentials(httpd_request &req, std::string_view value)
{
    // The scheme is matched with its case. Any other scheme leaves the request's credentials
    // untouched.
    if (!value.starts_with("Basic "))
        return;
    std::string decoded = base64_decode(value.substr(value.find(' ') + 1), max_credentials);
    // httpdAuthenticate takes a length above 0 as the sign that a login was offered.
    req.authLength = static_cast<int>(decoded.size());
    // The first colon divides, so a password may contain colons: "admin:a:b" gives user "admin"
    // and password "a:b".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        req.authUser = cut(decoded, max_auth_field);
        req.authPassword.clear();
    } else {
        req.authUser = cut(std::string_view(decoded).substr(0, colon), max_auth_field);
        req.authPassword = cut(std::string_view(decoded).substr(colon + 1), max_auth_field);
    }
}

// A decimal number of 0 or more, blanks around it allowed.
bool parse_length(std::string_view value, long &length)
{
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        i++;
    size_t digits = i;
    long n = 0;
    while (i < value.size() && isdigit(static_cast<unsigned char>(value[i]))) {
        // Once n exceeds HTTP_MAX_BODY it stops growing. It cannot overflow however many digits
        // follow, and it remains large enough for httpdReadRequest to answer 413.
        n = n > HTTP_MAX_BODY ? n : n * 10 + (value[i] - '0');
        i++;
    }
    // An empty value or a sign, as in "-5", has no digit at this place and is refused.
    if (i == digits)
        return false;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        i++;
    // Anything after the number and its blanks is refused, such as "12 3" or "12, 12". length is
    // written only on success.
    if (i != value.size())
        return false;
    length = n;
    return true;
}

// A prefix test that ignores case. The name carries its colon and, in most calls, the blank behind
// it, so "Host:x" does not match "Host: ".
bool header_is(std::string_view line, const char *name)
{
    size_t n = strlen(name);
    return line.size() >= n && strncasecmp(line.data(), name, n) == 0;
}

// The value starts two characters after the first ':'.
std::string_view header_value(std::string_view line)
{
    size_t colon = line.find(':');
    // For "Host: a" the colon is at 4 and the value starts at 6. The test keeps substr from
    // throwing on a line that ends at its colon.
    if (colon == std::string_view::npos || colon + 2 > line.size())
        return {};
    return line.substr(colon + 2);
}

// false for a header that makes the request bad.
bool read_header(httpd_server *server, std::string_view line, long &length, bool &has_length)
{
    httpd_request &req = server->request;
    if (header_is(line, "Cookie:")) {
        store_cookies(server, line.substr(line.find(':') + 1));
    } else if (header_is(line, "Authorization: ")) {
        read_credentials(req, header_value(line));
    } else if (header_is(line, "Host: ")) {
        req.host = cut(header_value(line), max_field);
    } else if (header_is(line, "Referer: ")) {
        req.referer = cut(header_value(line), max_field);
    } else if (header_is(line, "Origin: ")) {
        req.origin = cut(header_value(line), max_field);
    } else if (header_is(line, "Content-Type: ")) {
        req.contentType = cut(header_value(line), max_field);
    } else if (header_is(line, "If-Modified-Since: ")) {
        std::string_view v = header_value(line);
        // What follows a ';' is cut off, as httpd_send_file compares the date as a whole text.
        req.ifModified = cut(v.substr(0, v.find(';')), max_field);
    } else if (header_is(line, "Content-Length:")) {
        // The whole value, so that a missing blank cannot shorten it.
        long n;
        // A repeated Content-Length is accepted if it gives the same number; two different ones
        // would leave the end of the body unclear.
        if (!parse_length(line.substr(line.find(':') + 1), n) || (has_length && n != length))
            return false;
        length = n;
        has_length = true;
    }
    return true;
}

enum request_line_result { LINE_BAD = -1, LINE_OTHER_METHOD = 0, LINE_READ = 1 };

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// "HTTP/" digits "." digits.
bool version_word(std::string_view word)
{
    if (!word.starts_with("HTTP/"))
        return false;
    // The search starts behind the 5 characters of "HTTP/". "HTTP/1.1" passes, "HTTP/1." fails
    // because the part after the dot is empty.
    size_t dot = word.find('.', 5);
    auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
    };
    return dot != std::string_view::npos && digits(word.substr(5, dot - 5)) && digits(word.substr(dot + 1));
}

// The method, the path (from '/') and an optional version, apart by
// blanks, with no control byte anywhere. LINE_OTHER_METHOD for a method
// other than GET, HEAD and POST, whose word is kept.
request_line_result read_request_line(httpd_server *server, const std::string &line, std::string &method_word,
                                      std::optional<std::string> &query)
{
    for (char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return LINE_BAD;
    size_t i = 0;
    while (i < line.size() && isalpha(static_cast<unsigned char>(line[i])))
        i++;
    method_word = line.substr(0, i);
    // The method must be letters up to a blank or the end of the line, so "GET/" and "G3T" are bad
    // lines rather than other methods.
    if (i == 0 || (i < line.size() && !blank(line[i])))
        return LINE_BAD;
    int method = strcasecmp(method_word.c_str(), "GET") == 0    ? HTTP_GET
                 : strcasecmp(method_word.c_str(), "POST") == 0 ? HTTP_POST
                 : strcasecmp(method_word.c_str(), "HEAD") == 0 ? HTTP_HEAD
                                                                : 0;
    if (!method)
        return LINE_OTHER_METHOD;
    server->request.method = method;
    while (i < line.size() && blank(line[i]))
        i++;
    // end counts from the start of the line and rest from i, hence the subtraction. In "GET
    // /a?x=1 HTTP/1.1" i is 5 and end 11, so target is "/a?x=1" and after becomes "HTTP/1.1".
    size_t end = line.find_first_of(" \t", i);
    std::string_view rest = std::string_view(line).substr(i);
    std::string_view target = rest.substr(0, end == std::string::npos ? std::string_view::npos : end - i);
    std::string_view after = rest.substr(target.size());
    while (!after.empty() && blank(after.front()))
        after.remove_prefix(1);
    while (!after.empty() && blank(after.back()))
        after.remove_suffix(1);
    // "GET" alone fails on its empty target, and "GET /a b HTTP/1.1" fails because "b HTTP/1.1" is
    // no version. A missing version is accepted.
    if (!target.starts_with("/") || (!after.empty() && !version_word(after)))
        return LINE_BAD;
    // A target that is too long is shortened without an error, query included, before the two are
    // split.
    std::string path = cut(target, HTTP_MAX_URL - 1);
    size_t q = path.find('?');
    if (q != std::string::npos) {
        // query stays unset without a '?', while "/a?" sets it to an empty text. It is removed
        // before the clean-up so that slashes and dots in it cannot change the path.
        query = path.substr(q + 1);
        path.resize(q);
    }
    server->request.path = httpd_sanitise_path(path, server->request.badPath);
    return LINE_READ;
}

// Writes the error page and marks the input as unread. The caller still has to return -1 to end
// the request.
void refuse(httpd_server *server, const char *status, const char *text)
{
    _httpd_sendError(server, status, text);
    httpd_mark_unread_input(server);
}

void refuse_method(httpd_server *server, const std::string &word)
{
    httpdSetResponse(server, "501 Not Implemented");
    httpdOutput(server, "\n<B>ERROR : Method Not Implemented</B>\n\n");
    // The word consists of letters only, as read_request_line collected it, so it cannot add
    // markup to the page.
    httpdOutput(server, word.c_str());
    _httpd_writeErrorLog(server, "error", "Invalid method received");
    httpd_mark_unread_input(server);
}

bool read_form_body(httpd_server *server, long length)
{
    std::string body;
    char c;
    // The caller has already limited length to max_line. If the input ends early, the part
    // received is still parsed, unless a time limit was the cause.
    while (static_cast<long>(body.size()) < length && httpd_read_char(server, &c))
        body += c;
    if (httpd_limits_expired())
        return false;
    store_variables(server, body);
    return true;
}

} // namespace

// Keeps a list of lists: nextVariable links different names, nextValue the further values of one
// name. "a=1&b=2&a=3" gives a(1) linked to b(2), with a(3) hanging below a(1). Order of arrival is
// kept in both directions. Leading blanks of the name are dropped.
int httpdAddVariable(httpd_server *server, const char *name, const char *value)
{
    while (*name == ' ' || *name == '\t')
        name++;
    httpd_var *var = new httpd_var;
    var->name = name;
    var->value = value;
    httpd_var *last = nullptr;
    for (httpd_var *v = server->variables; v; v = v->nextVariable) {
        if (v->name == var->name) {
            httpd_var *tail = v;
            while (tail->nextValue)
                tail = tail->nextValue;
            tail->nextValue = var;
            return 0;
        }
        last = v;
    }
    if (last)
        last->nextVariable = var;
    else
        server->variables = var;
    return 0;
}

// Gives the first value stored under the name; further ones follow through nextValue. The node
// belongs to the server and is gone after httpd_free_variables.
httpd_var *httpdGetVariableByName(httpd_server *server, const char *name)
{
    for (httpd_var *v = server->variables; v; v = v->nextVariable)
        if (v->name == name)
            return v;
    return nullptr;
}

void httpd_free_variables(httpd_server *server)
{
    httpd_var *v = server->variables;
    while (v) {
        // Read before the inner loop deletes the head of the value chain, which is the node that
        // holds this link.
        httpd_var *next_name = v->nextVariable;
        while (v) {
            httpd_var *next_value = v->nextValue;
            delete v;
            v = next_value;
        }
        v = next_name;
    }
    // Leaves an empty list, so a new request can fill it and a second call does nothing.
    server->variables = nullptr;
}

std::string httpd_sanitise_path(const std::string &path, bool &bad)
{
    std::string in;
    // Runs of slashes shrink to one, so "//a///b" becomes "/a/b" and the dot rules below see no
    // empty segments.
    for (char c : path)
        if (!(c == '/' && !in.empty() && in.back() == '/'))
            in += c;
    size_t last = in.rfind('/');
    std::string_view tail = last == std::string::npos ? std::string_view(in) : std::string_view(in).substr(last + 1);
    // Judged before the dots are resolved: "/a/.." is bad and ends as a 404 in
    // httpdProcessRequest, while "/a/../b" is simply resolved to "/b".
    bad = tail == "." || tail == "..";

    // RFC 3986, section 5.2.4.
    std::string out;
    std::string_view rest(in);
    auto drop_last_segment = [&] {
        size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
    };
    while (!rest.empty()) {
        if (rest.starts_with("../"))
            rest.remove_prefix(3);
        else if (rest.starts_with("./"))
            rest.remove_prefix(2);
        else if (rest.starts_with("/./"))
            rest.remove_prefix(2);
        else if (rest == "/.")
            rest = "/";
        else if (rest.starts_with("/../")) {
            // One slash of "/../" stays as the start of the next segment. For "/a/b/../c", out is
            // "/a/b" and rest becomes "/c"; dropping "/b" and adding "/c" gives "/a/c". With out
            // empty there is nothing to drop, so "/../x" gives "/x" and cannot climb above the
            // root.
            rest.remove_prefix(3);
            drop_last_segment();
        } else if (rest == "/..") {
            rest = "/";
            drop_last_segment();
        } else if (rest == "." || rest == "..")
            rest = {};
        else {
            // Moves one segment with its leading slash to out. The search starts behind that
            // slash, or it would find it again and move nothing.
            size_t next = rest.find('/', rest[0] == '/' ? 1 : 0);
            out += rest.substr(0, next);
            rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
        }
    }
    return out;
}

// Returns 0 when the request can be dispatched and -1 when it must not be. Refusals have written
// their answer by then; a request cut by a time limit gets only a log entry.
int httpdReadRequest(httpd_server *server)
{
    httpd_request &req = server->request;
    // Set before anything is read, because a refusal during the head already builds an answer from
    // these fields.
    server->response.contentType = "text/html";
    server->response.response = "200 OK\n";
    server->response.headersSent = false;

    std::string line, method_word;
    std::optional<std::string> query;
    bool first = true, has_length = false;
    long length = 0;
    size_t head = 0;
    for (;;) {
        line_result r = read_line(server, line);
        if (r == LINE_END)
            break;
        // The 1 stands for the LF. Empty lines before the request line count as well, so a client
        // cannot send them without end.
        head += line.size() + 1;
        if (r == LINE_TOO_LONG || head > HTTP_MAX_HEAD) {
            refuse(server, "400 Bad Request", "The request head is too long.");
            return -1;
        }
        if (first && line.empty())
            continue;  // empty lines before the request line are passed over
        if (first) {
            first = false;
            request_line_result rl = read_request_line(server, line, method_word, query);
            if (rl == LINE_BAD) {
                refuse(server, "400 Bad Request", "The request line is malformed.");
                return -1;
            }
            if (rl == LINE_OTHER_METHOD) {
                refuse_method(server, method_word);
                return -1;
            }
            continue;
        }
        if (line.empty())
            break;
        // Tested before read_header, which would pass over it as an unknown header.
        if (header_is(line, "Transfer-Encoding:")) {
            // No transfer coding is read: such a body's length is unknown.
            refuse(server, "411 Length Required", "A body needs a Content-Length.");
            return -1;
        }
        if (!read_header(server, line, length, has_length)) {
            refuse(server, "400 Bad Request", "Bad Content-Length.");
            return -1;
        }
    }
    // A time limit ends the input just as a closed connection does, so the loop alone cannot tell
    // them apart.
    if (httpd_limits_expired()) {
        _httpd_writeErrorLog(server, "error", "request head too slow");
        return -1;
    }
    // Capped one above the limit so that the value fits an int and still shows as too large.
    req.contentLength = static_cast<int>(std::min(length, HTTP_MAX_BODY + 1));
    fprintf(stderr, "httpdReadRequest(): %s(%d)\n", req.contentType.c_str(), req.contentLength);
    bool form = req.contentType == form_type;
    // A form is held in memory as a whole and so has the smaller limit; other bodies are left for
    // the handler to read.
    if (length > HTTP_MAX_BODY || (form && length > static_cast<long>(max_line))) {
        refuse(server, "413 Request Entity Too Large", "The request body is too large.");
        return -1;
    }
    httpd_limits_body(server->clientSock);
    if (length > 0) {
        if (form) {
            if (!read_form_body(server, length)) {
                _httpd_writeErrorLog(server, "error", "request body too slow");
                return -1;
            }
        } else {
            fprintf(stderr, "httpdReadRequest(): %d/%d\n", server->readBufRemain, server->contentRemain);
            // The part of the body not yet in the read buffer: with 5000 bytes announced and 1200
            // buffered, 3800 remain. A buffer that holds the whole body gives 0.
            server->contentRemain = std::max(0, req.contentLength - server->readBufRemain);
        }
    }
    // Stored last, after cookies and form fields. If a name occurs in several of them,
    // httpdGetVariableByName finds the cookie first, then the form field, then the query value.
    if (query)
        store_variables(server, *query);
    return 0;
}

// Accepts a name of letters, digits, '-' and '.', with an optional port. "a.b:80" passes;
// "[::1]:80" fails, as its name part would be "[".
bool httpd_valid_host(const std::string &host)
{
    size_t colon = host.find(':');
    std::string_view name = std::string_view(host).substr(0, colon);
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-')
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    if (colon == std::string::npos)
        return true;
    std::string_view port = std::string_view(host).substr(colon + 1);
    // A colon with nothing behind it is refused. A second colon, as in "host:80:1", fails the
    // digit test below.
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}
