// The module "httpd": the current request and response for pages, Basic
// login challenges, redirects, the request body line by line and
// multipart/form-data uploads, and files sent as the answer.
#include "cspm.h"

#include "root.h"
#include "site.h"
#include "syscfg.h"
#include "upload_dir.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t max_line = 1023;
constexpr size_t max_header_line = 255;
constexpr size_t max_url = 511;
constexpr size_t data_chunk = 1023;
constexpr size_t lang_len = 20;
constexpr size_t charset_len = 18;
constexpr size_t charset_path_len = 59;

// A header the part does not carry leaves its field empty; m_getNextPart relies on this to
// recognise a part without a content type.
struct part_headers {
    std::string name;          // at most 127 characters
    std::string contentType;   // at most 127
    std::string encoding;      // at most 31
};

// Backs the pointer that httpd_getvar returns, so each new answer overwrites the one before.
std::string value_buffer;
// Together with current_charset this is a cache of one entry: the language last looked up and the
// character set found for it.
std::string remembered_lang;
std::string current_charset = "iso-8859-1";

// Texts that go into a response header are tested with this, because a CR or LF inside one would
// end the header and start another.
bool has_line_break(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

// One body byte: 1, or -1 when the body has ended or the socket failed.
int body_byte(httpd_server *s, char *c)
{
    // contentRemain counts the body bytes not yet taken from the socket and readBufRemain those
    // waiting in the buffer, so the unread body is the sum of both.
    if (s->readBufRemain <= 0) {
        if (s->contentRemain <= 0) {
            fprintf(stderr, "_httpd_net_read() error: contentRemain=%d\n", s->contentRemain);
            return -1;
        }
        // Asking for no more than contentRemain keeps the read from waiting for bytes beyond the
        // body.
        int want = std::min<int>(HTTP_READ_BUF_LEN, s->contentRemain);
        int n = _httpd_net_read(s->clientSock, s->readBuf, want);
        if (n <= 0) {
            fprintf(stderr, "_httpd_net_read() error: %d\n", n);
            return -1;
        }
        s->contentRemain -= n;
        s->readBufRemain = n;
        s->readBufPtr = s->readBuf;
    }
    *c = *s->readBufPtr++;
    s->readBufRemain--;
    return 1;
}

// Makes `want` unread bytes (at most the buffer) available unless the body
// ends first: the unread bytes move to the buffer's start. False when a
// read failed.
bool top_up(httpd_server *s, int want)
{
    // More than a full buffer could never be gathered, and the loop below would run out of room.
    want = std::min<int>(want, HTTP_READ_BUF_LEN);
    if (s->readBufRemain >= want)
        return true;
    // The old and new places may overlap, hence memmove. Pointers into the buffer taken before
    // this call no longer fit the data.
    memmove(s->readBuf, s->readBufPtr, static_cast<size_t>(std::max(0, s->readBufRemain)));
    s->readBufPtr = s->readBuf;
    // The body may end before want bytes are there. That is no failure, so callers must still look
    // at readBufRemain after a true result.
    while (s->readBufRemain < want && s->contentRemain > 0) {
        int room = std::min<int>(HTTP_READ_BUF_LEN - s->readBufRemain, s->contentRemain);
        int n = _httpd_net_read(s->clientSock, s->readBuf + s->readBufRemain, room);
        if (n <= 0) {
            fprintf(stderr, "net read failed #2!\n");
            return false;
        }
        s->contentRemain -= n;
        s->readBufRemain += n;
    }
    return true;
}

// A body line without CR bytes, at most `limit` characters; false when the
// body had nothing left.
bool body_line(httpd_server *s, std::string &line, size_t limit)
{
    // Characters beyond the limit are read and dropped, so the next call begins at the next line
    // and not in the middle of this one. A blank line gives true with an empty text, and so a last
    // line without LF still counts as a line.
    line.clear();
    char c;
    bool any = false;
    while (body_byte(s, &c) == 1) {
        any = true;
        if (c == '\n')
            return true;
        if (c != '\r' && line.size() < limit)
            line += c;
    }
    return any;
}

void skip_blanks(std::string_view &text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

// The parameters after a header's first word ("; name=value", the value a
// token or a quoted string, names in any case, RFC 2045 and 7578): the
// value of `wanted`, or none.
std::optional<std::string> parameter(std::string_view text, const char *wanted)
{
    // Everything before the first semicolon is passed over, so the caller may hand in a whole
    // header line, its name included.
    size_t semi = text.find(';');
    if (semi == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(semi);
    std::optional<std::string> found;
    // After a value anything but a semicolon ends the scan, and what was found so far is returned:
    // in "; name=a b; filename=c" the name is "a" and the filename is not reached.
    while (!text.empty() && text.front() == ';') {
        text.remove_prefix(1);
        skip_blanks(text);
        size_t end = text.find_first_of("=; \t");
        std::string name(text.substr(0, end));
        text.remove_prefix(name.size());
        skip_blanks(text);
        std::string value;
        if (!text.empty() && text.front() == '=') {
            text.remove_prefix(1);
            skip_blanks(text);
            if (!text.empty() && text.front() == '"') {
                text.remove_prefix(1);
                // Inside quotes a semicolon belongs to the value, so "a;b" stays one text. A
                // backslash is dropped and the character after it taken literally, which lets a
                // value hold a quote.
                while (!text.empty() && text.front() != '"') {
                    if (text.front() == '\\' && text.size() > 1)
                        text.remove_prefix(1);
                    value += text.front();
                    text.remove_prefix(1);
                }
                if (text.empty())
                    return std::nullopt;  // the quote is never closed
                text.remove_prefix(1);
            } else {
                size_t stop = text.find_first_of("; \t");
                value = std::string(text.substr(0, stop));
                text.remove_prefix(value.size());
            }
        }
        // The first parameter of the wanted name wins. The scan still goes on, so a quote left
        // open further along makes the whole result none.
        if (strcasecmp(name.c_str(), wanted) == 0 && !found)
            found = value;
        skip_blanks(text);
    }
    return found;
}

// A boundary holds 1 to 70 characters and does not end in a blank.
bool boundary_of(httpd_server *s, std::string &boundary)
{
    const std::string &type = s->request.contentType;
    // 19 is the length of "multipart/form-data". What follows must be nothing or a semicolon after
    // blanks, so a longer type name that merely begins this way is refused.
    std::string_view after = type.size() >= 19 ? std::string_view(type).substr(19) : std::string_view();
    skip_blanks(after);
    std::optional<std::string> value;
    if (type.size() >= 19 && strncasecmp(type.c_str(), "multipart/form-data", 19) == 0 &&
        (after.empty() || after.front() == ';'))
        value = parameter(type, "boundary");
    // The cast keeps bytes from 0x80 up from counting as negative, and thus as control characters,
    // where char is signed. The output string is left alone on failure.
    if (!value || value->empty() || value->size() > 70 || value->back() == ' ' ||
        std::any_of(value->begin(), value->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        fprintf(stderr, "get boundary failed!\n");
        return false;
    }
    boundary = *value;
    return true;
}

// 0 for a line that is not a boundary line, 1 for a part's delimiter, 2
// for the closing one; blanks may follow.
int delimiter_kind(std::string_view line, const std::string &boundary)
{
    // Lines from body_line have lost their CR already, but at_part_end passes raw buffer bytes
    // that still carry it.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // With the boundary "X1", the line "--X1" gives 1 and "--X1--" gives 2, while "--X12" gives 0
    // because a "2" is left over at the end.
    if (!line.starts_with("--") || line.substr(2, boundary.size()) != boundary)
        return 0;
    line.remove_prefix(2 + boundary.size());
    int kind = 1;
    if (line.starts_with("--")) {
        kind = 2;
        line.remove_prefix(2);
    }
    skip_blanks(line);
    return line.empty() ? kind : 0;
}

// The line must be at least skip characters long, or substr throws; callers have just matched a
// header name of that length.
std::string header_value(const std::string &line, size_t skip, size_t limit)
{
    return line.substr(skip, limit);
}

// Reads up to the next delimiter line and the part's headers. False at the
// end of the body or after the closing delimiter.
bool read_part_headers(httpd_server *s, const std::string &boundary, part_headers &part)
{
    fprintf(stderr, "boundary: \"%s\"\n", boundary.c_str());
    std::string line;
    // Lines skipped on the way may be a part's data: only their count is logged.
    int skipped = 0;
    for (;;) {
        // The longest delimiter without trailing blanks is 2 + 70 + 2 = 74 characters, well within
        // the header line limit.
        if (!body_line(s, line, max_header_line)) {
            fprintf(stderr, "readline: %d lines skipped, no boundary\n", skipped);
            return false;
        }
        int kind = delimiter_kind(line, boundary);
        if (!kind) {
            skipped++;
            continue;
        }
        fprintf(stderr, "readline: \"%s\" after %d lines\n", line.c_str(), skipped);
        if (kind == 2)
            return false;  // no part follows
        break;
    }
    // Both are reset before the headers are read, so a part without a disposition line does not
    // inherit the name or the flag of the part before it.
    part = part_headers{};
    s->request.partWithoutFile = false;
    for (;;) {
        if (!body_line(s, line, max_header_line))
            return false;
        // The blank line is consumed here, which leaves the reading position on the first byte of
        // the part's data, where part_data takes over.
        if (line.empty())
            return true;
        if (strncasecmp(line.c_str(), "Content-Type: ", 14) == 0) {
            part.contentType = header_value(line, 14, 127);
        } else if (strncasecmp(line.c_str(), "Content-Transfer-Encoding: ", 27) == 0) {
            part.encoding = header_value(line, 27, 31);
        } else if (strncasecmp(line.c_str(), "Content-Disposition: ", 21) == 0) {
            part.name = parameter(line, "name").value_or("").substr(0, 127);
            // A filename that is present but empty means a file field with nothing chosen. A part
            // with no filename at all does not set the flag, so its data can still be stored.
            std::optional<std::string> file = parameter(line, "filename");
            s->request.partWithoutFile = file && file->empty();
        }
    }
}

// True when the unread bytes begin the part's end: CR LF and a delimiter
// line. -1 when a read failed.
int at_part_end(httpd_server *s, const std::string &boundary)
{
    // This function looks ahead without consuming anything. The CR LF and the delimiter stay
    // unread for read_part_headers, which skips the CR LF as an empty line and then finds the
    // delimiter.
    if (!top_up(s, 2))
        return -1;
    if (s->readBufRemain < 2 || s->readBufPtr[0] != '\r' || s->readBufPtr[1] != '\n')
        return 0;
    for (;;) {
        // Computed anew in each round because top_up may have moved the unread bytes to the start
        // of the buffer.
        const char *start = s->readBufPtr + 2;
        size_t len = static_cast<size_t>(s->readBufRemain - 2);
        const char *lf = static_cast<const char *>(memchr(start, '\n', len));
        if (lf)
            len = static_cast<size_t>(lf - start);
        // The line is judged once its LF is visible, or when no further bytes can come because the
        // body is used up or the buffer is full. Judging sooner could take half a delimiter for
        // data.
        if (lf || s->contentRemain <= 0 || s->readBufRemain >= static_cast<int>(HTTP_READ_BUF_LEN))
            return delimiter_kind(std::string_view(start, len), boundary) ? 1 : 0;
        // Asks for one byte more than is there, which forces a read; the read itself takes as much
        // as fits.
        if (!top_up(s, s->readBufRemain + 1))
            return -1;
    }
}

// Copies part data into `out` until `limit` bytes or the part's end:
// 1 at the end of the part, 0 when the limit was reached, -1 on a failed read.
int part_data(httpd_server *s, const std::string &boundary, std::string &out, size_t limit)
{
    // When the limit falls exactly on the last data byte the answer is 0, and the next call gives
    // 1 with nothing added. Callers must therefore accept an empty final piece.
    while (out.size() < limit) {
        // A part can end only at a CR, so the delimiter test is needed just there or when the
        // buffer is empty.
        if (s->readBufRemain > 0 && s->readBufPtr[0] != '\r') {
            // Bytes up to the next CR are data whatever follows.
            size_t n = std::min<size_t>(limit - out.size(), static_cast<size_t>(s->readBufRemain));
            const char *cr = static_cast<const char *>(memchr(s->readBufPtr, '\r', n));
            if (cr)
                n = static_cast<size_t>(cr - s->readBufPtr);
            out.append(s->readBufPtr, n);
            s->readBufPtr += n;
            s->readBufRemain -= static_cast<int>(n);
            continue;
        }
        int end = at_part_end(s, boundary);
        if (end < 0) {
            fprintf(stderr, "net read failed!\n");
            return -1;
        }
        if (end)
            return 1;
        char c;
        // The byte at hand did not start the part's end, so it is data, and one byte is taken
        // before scanning resumes. If the body ran out without a delimiter, this read fails and
        // the part counts as incomplete.
        if (body_byte(s, &c) != 1) {
            fprintf(stderr, "net read failed!\n");
            return -1;
        }
        out += c;
    }
    return 0;
}

bool write_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // write may accept fewer bytes than offered, so the rest is offered again from the new
        // offset. Empty data needs no write and succeeds.
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            fprintf(stderr, "write() error: %m\n");
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Writes the current part's data into `fd`; 0 at the part's end, -1 on a
// failed read or write. Logs the byte count, never the bytes.
int store_part(httpd_server *s, const std::string &boundary, int fd)
{
    constexpr size_t chunk = 65536;
    size_t total = 0;
    std::string data;
    for (;;) {
        data.clear();
        int r = part_data(s, boundary, data, chunk);
        // The piece is written before the end is tested, since the last piece arrives together
        // with the result 1. Working in pieces keeps memory use bounded however large the upload
        // is.
        if (r < 0 || !write_all(fd, data))
            return -1;
        total += data.size();
        if (r == 1)
            break;
    }
    fprintf(stderr, "part stored: %zu bytes\n", total);
    return 0;
}

int open_upload(const char *path, upload_file &file)
{
    int fd = upload_dir_create(path, file);
    if (fd < 0)
        fprintf(stderr, "cannot open/create file %s: %m\n", path);
    return fd;
}

const char *give_text(const std::string &text)
{
    // The copy outlives the caller's text, which is often a temporary such as the result of
    // std::to_string.
    value_buffer = text;
    return value_buffer.c_str();
}

// The character set of the store's language.
const std::string &charset()
{
    const char *lang = getsyscfg("LANG");
    // Without a stored language the last character set stays in force. The comparison uses the
    // shortened name because that is what was remembered; a longer one would otherwise be looked
    // up every time.
    if (!lang || std::string(lang).substr(0, lang_len) == remembered_lang)
        return current_charset;
    remembered_lang = std::string(lang).substr(0, lang_len);
    std::string device = "/usr/share/locale/" + remembered_lang + "/HTTP_CHARSET";
    FILE *fp = nullptr;
    // The language becomes a directory name here, so one that holds a slash or is a dot segment
    // opens no file and gets a built-in character set. The longest path is 18 + 20 + 13 = 51
    // characters, within the limit.
    if (device.size() <= charset_path_len && remembered_lang.find('/') == std::string::npos &&
        remembered_lang != "." && remembered_lang != "..")
        fp = fopen(phone_path(device).c_str(), "re");
    if (fp) {
        char line[charset_len + 1] = "";
        // Reads at most charset_len characters of the first line; the loop below then removes the
        // newline and other trailing white space.
        if (!fgets(line, sizeof line, fp))
            line[0] = 0;
        fclose(fp);
        std::string text = line;
        while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        current_charset = text;
    } else if (remembered_lang == "zh_CN") {
        current_charset = "gb2312";
    } else if (remembered_lang == "zh_TW") {
        current_charset = "big5";
    } else {
        current_charset = "iso-8859-1";
    }
    return current_charset;
}

// Null, for an unknown name or a page without a server, becomes "no value" in csp_getvar, whereas
// an empty header field gives an empty text.
const char *httpd_getvar(csp_page *page, const char *name)
{
    httpd_server *s = page->server;
    if (!s)
        return nullptr;
    const httpd_request &r = s->request;
    std::string n = name;
    if (n == "requestMethod")
        return give_text(httpdRequestMethodName(s));
    if (n == "contentLength")
        return give_text(std::to_string(r.contentLength));
    if (n == "contentType")
        return give_text(r.contentType);
    if (n == "host")
        return give_text(r.host);
    if (n == "userAgent")
        return give_text(r.userAgent);
    if (n == "requestPath")
        return give_text(r.path);
    if (n == "authUser")
        return give_text(r.authUser);
    if (n == "authPassword")
        return give_text(r.authPassword);
    if (n == "clientAddr")
        return give_text(s->clientAddr);
    if (n == "charset")
        return give_text(charset());
    return nullptr;
}

int httpd_setvar(csp_page *page, const char *name, const char *value)
{
    // Other names, and a page without a server, are accepted and ignored with 0; -1 is kept for a
    // content type that cannot stand in a header line.
    if (strcmp(name, "contentType") != 0 || !page->server)
        return 0;
    if (has_line_break(value))
        return -1;
    fprintf(stderr, "set contentType to: %s\n", value);
    page->server->response.contentType = value;
    return 0;
}

const char *realm_of(char **args)
{
    return args[0] ? args[0] : "Login";
}

int m_authenticate(csp_page *page, char **args)
{
    // A refused login gives 1 and not a negative number, so csp_call_method does not log it as a
    // failed call.
    return httpdAuthenticate(page->server, realm_of(args)) ? 0 : 1;
}

int m_forceAuthenticate(csp_page *page, char **args)
{
    httpdForceAuthenticate(page->server, realm_of(args));
    return 1;
}

int send_redirect_to(httpd_server *s, const std::string &url)
{
    // Header and page use the same shortened address. Callers must have made sure that it holds no
    // line break, and the status and Location header have to be set before the first body text is
    // printed.
    std::string u = url.substr(0, max_url);
    httpdSetResponse(s, "303 See Other\n");
    httpdAddHeader(s, ("Location: " + u).c_str());
    httpdPrintf(s, "<HTML>\n<HEAD>\n");
    httpdPrintf(s, "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0; URL=%s\">\n", u.c_str());
    httpdPrintf(s, "</HEAD>\n");
    httpdPrintf(s, "<BODY><a href=\"%s\">Click here</a></BODY>\n", u.c_str());
    httpdPrintf(s, "</HTML>\n");
    return 1;
}

int m_redirect(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1 || has_line_break(args[0]))
        return -1;
    return send_redirect_to(page->server, args[0]);
}

int m_relativeRedirect(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1 || has_line_break(args[0]))
        return -1;
    httpd_server *s = page->server;
    const std::string &host = s->request.host;
    // Keeps the request path up to its last slash: "/admin/a.html" with the argument "b.html"
    // leads to "/admin/b.html". In a path without a slash, rfind gives npos, adding 1 wraps to 0
    // and nothing is kept.
    std::string path = s->request.path.substr(0, s->request.path.rfind('/') + 1);
    // The host the client sent is used if httpd_valid_host accepts it; otherwise the server's own
    // host takes its place.
    std::string url = "http://" + (httpd_valid_host(host) ? host : site_local_host(s)) + path + args[0];
    fprintf(stderr, "relative redirect: Location: %s\n", url.substr(0, max_url).c_str());
    return send_redirect_to(s, url);
}

int m_readLine(csp_page *page, char **args)
{
    for (; *args; args++) {
        std::string line;
        // The result is not looked at: once the body is used up, the remaining variables are set
        // to an empty text.
        body_line(page->server, line, max_line);
        if (csp_setvar(page, *args, line) < 0)
            return -1;
    }
    return 0;
}

int m_getNextPart(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    httpd_server *s = page->server;
    std::string boundary;
    if (!boundary_of(s, boundary))
        return -1;
    // The arguments name the variables for the part's name, its content type and its data, of
    // which the last two are optional.
    part_headers part;
    if (!read_part_headers(s, boundary, part)) {
        fprintf(stderr, "get part failed!\n");
        return -1;
    }
    fprintf(stderr, "getNextPart(): name=%s content-type=%s encoding=%s\n", part.name.c_str(),
            part.contentType.c_str(), part.encoding.c_str());
    if (csp_setvar(page, args[0], part.name) < 0)
        return -1;
    if (args[1] && csp_setvar(page, args[1], part.contentType) < 0)
        return -1;
    // Data is read here just for a part without a content type, as plain form fields are sent. For
    // other parts it stays unread, so that savePart can store it next.
    if (args[1] && args[2] && part.contentType.empty()) {
        int r = 0;
        while (r == 0) {
            std::string chunk;
            r = part_data(s, boundary, chunk, data_chunk);
            if (r < 0)
                return -1;
            if (!chunk.empty() || r == 1)
                csp_setvar(page, args[2], chunk);
        }
    }
    return 0;
}

// The upload file of savePart and saveToFile and the request's boundary:
// the open file, or -1.
int open_part_file(csp_page *page, char **args, std::string &boundary, upload_file &file)
{
    // The boundary is checked before the file is opened, so a request that is not a multipart
    // upload creates no file.
    if (cspm_argc(args) < 1 || !boundary_of(page->server, boundary))
        return -1;
    return open_upload(args[0], file);
}

// Stores the current part; the file named is replaced only by a complete
// upload of a chosen file.
int store_upload(httpd_server *s, const std::string &boundary, upload_file &file)
{
    // Stays -1 when no file was chosen, so upload_dir_finish is told that the upload is not
    // complete. It has to be called on every path once the file is open.
    int r = -1;
    if (s->request.partWithoutFile)
        fprintf(stderr, "no file chosen: nothing stored\n");
    else
        r = store_part(s, boundary, file.fd);
    return upload_dir_finish(file, r == 0);
}

int m_savePart(csp_page *page, char **args)
{
    std::string boundary;
    upload_file file;
    // Reads no headers itself: the page must have called getNextPart first, which leaves the
    // position at the data and sets partWithoutFile for this part.
    if (open_part_file(page, args, boundary, file) < 0)
        return -1;
    return store_upload(page->server, boundary, file);
}

int m_saveToFile(csp_page *page, char **args)
{
    std::string boundary;
    upload_file file;
    if (open_part_file(page, args, boundary, file) < 0)
        return -1;
    httpd_server *s = page->server;
    part_headers part;
    // Unlike savePart this moves on to the next part by itself, so no getNextPart is needed before
    // it.
    if (!read_part_headers(s, boundary, part)) {
        fprintf(stderr, "get part failed!\n");
        // The file is already open at this point and must be given up before returning.
        upload_dir_finish(file, false);
        return -1;
    }
    fprintf(stderr, "get part: name=%s content-type=%s encoding=%s\n", part.name.c_str(), part.contentType.c_str(),
            part.encoding.c_str());
    return store_upload(s, boundary, file);
}

int m_sendFile(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    httpd_server *s = page->server;
    int fd = upload_dir_open_readable(args[0], document_root());
    if (fd < 0) {
        fprintf(stderr, "cannot open file %s: %m\n", args[0]);
        return -1;
    }
    // Headers go out after the file has been opened, so a file that cannot be opened leaves the
    // response unsent, and they are not repeated if the page has already produced output.
    if (!s->response.headersSent)
        httpdSendHeaders(s);
    char buf[1024];
    int result = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            fprintf(stderr, "read() error: %m\n");
            result = -1;
            break;
        }
        // A client that went away ends the copying but is not counted as an error of the method; a
        // failed read is.
        if (httpdWrite(s, buf, static_cast<int>(n)) != 0) {
            fprintf(stderr, "send() error: connection cut\n");
            break;
        }
    }
    close(fd);
    return result;
}

int m_getVar(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    httpd_var *var = httpdGetVariableByName(page->server, args[0]);
    // Asks the request's own variables alone, not locals, the store or the environment as
    // csp_getvar does. An absent one writes and sets nothing, and is no error.
    if (!var)
        return 0;
    if (args[1])
        return csp_setvar(page, args[1], var->value);
    // The page's filter applies to text written into the page; a value put into a variable above
    // is passed on unfiltered.
    cspm_write(page, page->filter ? page->filter(page, var->value) : var->value);
    return 0;
}

int m_setResponse(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    return httpdSetResponse(page->server, args[0]) < 0 ? -1 : 0;
}

int m_addHeader(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    return httpdAddHeader(page->server, args[0]) < 0 ? -1 : 0;
}

// csp_call_method walks this table up to the row with a null name, so that row must stay last.
const csp_method httpd_methods[] = {{"authenticate", m_authenticate},
                                    {"forceAuthenticate", m_forceAuthenticate},
                                    {"redirect", m_redirect},
                                    {"relativeRedirect", m_relativeRedirect},
                                    {"readLine", m_readLine},
                                    {"getNextPart", m_getNextPart},
                                    {"savePart", m_savePart},
                                    {"sendFile", m_sendFile},
                                    {"saveToFile", m_saveToFile},
                                    {"getVar", m_getVar},
                                    {"setResponse", m_setResponse},
                                    {"addHeader", m_addHeader},
                                    {nullptr, nullptr}};

// An upload directory that is not ours refuses uploads; the server still runs.
int httpd_init()
{
    // A negative result from here would make csp_init fail and main exit, so 0 is returned
    // whatever the directory's state.
    upload_dir_prepare();
    return 0;
}

} // namespace

const csp_module cspm_httpd = {"httpd", httpd_init, httpd_getvar, httpd_setvar, httpd_methods};
