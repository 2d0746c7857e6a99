// The content tree, the dispatcher and the static-file sender.
#include "httpd_private.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t chunk = HTTP_MAX_LEN - 1;

httpd_dir *child(httpd_dir *dir, std::string_view name)
{
    for (httpd_dir *d = dir->children; d; d = d->next)
        if (d->name == name)
            return d;
    return nullptr;
}

// The directory of a URL path; with `create`, missing components are made.
httpd_dir *find_dir(httpd_server *server, std::string_view path, bool create)
{
    httpd_dir *dir = server->content;
    size_t start = 0;
    while (dir && start < path.size()) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        start = slash == std::string_view::npos ? path.size() : slash + 1;
        // Empty parts are passed over, so "/" gives the root itself and "/a//b/" leads to the same
        // node as "/a/b".
        if (part.empty())
            continue;
        httpd_dir *next = child(dir, part);
        if (!next && create) {
            next = new httpd_dir;
            next->name = part;
            next->next = dir->children;
            dir->children = next;
        }
        dir = next;
    }
    return dir;
}

// Takes ownership of entry and puts it at the front of the directory's list, so
// httpdProcessRequest tests the latest registration first.
int add_entry(httpd_server *server, const char *dir, httpd_content *entry)
{
    httpd_dir *d = find_dir(server, dir, true);
    entry->next = d->entries;
    d->entries = entry;
    return 0;
}

const char *content_type(const std::string &path)
{
    static const struct {
        const char *ext, *type;
    } types[] = {{".gif", "image/gif"},  {".jpg", "image/jpeg"}, {".xbm", "image/xbm"}, {".png", "image/png"},
                 {".css", "text/css"},   {".htm", "text/html"},  {".html", "text/html"}, {".txt", "text/plain"}};
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot in a directory name does not count: "/a.b/readme" has no extension and is sent as
    // HTML, while an unlisted one such as ".zip" gets the octet-stream type.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "text/html";
    for (const auto &t : types)
        if (strcasecmp(path.c_str() + dot, t.ext) == 0)
            return t.type;
    return "application/octet-stream";
}

// The authority of an Origin or Referer URL ("http://host:port/..." gives
// "host:port"); empty when it has none.
std::string url_authority(const std::string &url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return "";
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A POST must come from a page of this server: its Origin (else Referer)
// names the host that the request was sent to.
bool same_origin(httpd_server *server)
{
    const httpd_request &req = server->request;
    if (req.method != HTTP_POST)
        return true;
    const std::string &source = !req.origin.empty() ? req.origin : req.referer;
    if (source.empty())
        return true;
    // The port takes part in the comparison. An Origin of "null" has no "://", so its authority is
    // empty and the POST is refused.
    std::string authority = url_authority(source);
    return !authority.empty() && strcasecmp(authority.c_str(), req.host.c_str()) == 0;
}

} // namespace

int httpdAddCContent(httpd_server *server, const char *dir, const char *name, int indexFlag,
                     int (*)(httpd_server *), httpd_function function)
{
    httpd_content *entry = new httpd_content;
    entry->type = HTTP_C_FUNCT;
    entry->name = name;
    entry->indexFlag = indexFlag;
    entry->function = function;
    return add_entry(server, dir, entry);
}

int httpdAddWildcardContent(httpd_server *server, const char *dir, int (*)(httpd_server *), const char *path)
{
    httpd_content *entry = new httpd_content;
    entry->type = HTTP_WILDCARD;
    // A relative path is joined to the file base now, not per request, so fileBasePath must be set
    // before this call. With base "/www", "img" becomes "/www/img".
    entry->path = path[0] == '/' ? std::string(path) : server->fileBasePath + "/" + path;
    return add_entry(server, dir, entry);
}

// The function answers for whatever name is asked for directly in dir. Deeper paths do not reach
// it, because find_dir needs a node for each component.
int httpdAddCWildcardContent(httpd_server *server, const char *dir, int (*)(httpd_server *),
                             httpd_function function)
{
    httpd_content *entry = new httpd_content;
    entry->type = HTTP_C_WILDCARD;
    entry->function = function;
    return add_entry(server, dir, entry);
}

// Frees a whole subtree with its entries; null is accepted. The node's own siblings are left to
// the caller.
void httpd_free_content(httpd_dir *dir)
{
    if (!dir)
        return;
    for (httpd_dir *d = dir->children; d;) {
        httpd_dir *next = d->next;
        httpd_free_content(d);
        d = next;
    }
    for (httpd_content *e = dir->entries; e;) {
        httpd_content *next = e->next;
        delete e;
        e = next;
    }
    delete dir;
}

void httpdProcessRequest(httpd_server *server)
{
    server->response.responseLength = 0;
    const std::string &path = server->request.path;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        printf("Invalid request path '%s'\n", path.c_str());
        fflush(stdout);
        return;
    }
    if (!same_origin(server)) {
        _httpd_writeErrorLog(server, "error", "POST from a foreign page refused");
        _httpd_sendError(server, "403 Forbidden", "The request came from another site.");
        httpd_write_access_log(server);
        return;
    }
    // "/a/b.html" looks in "/a" for "b.html", "/x" looks in "/" for "x", and "/a/" looks in "/a"
    // with an empty name, which an entry with indexFlag answers.
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    httpd_dir *d = server->request.badPath ? nullptr : find_dir(server, dir, false);
    httpd_content *entry = nullptr;
    // The first match ends the search. A wildcard matches any name, so one registered after a
    // named entry of the same directory hides it; register wildcards first.
    for (httpd_content *e = d ? d->entries : nullptr; e && !entry; e = e->next)
        if (e->type == HTTP_WILDCARD || e->type == HTTP_C_WILDCARD || (e->indexFlag && name.empty()) ||
            (e->type == HTTP_C_FUNCT && e->name == name))
            entry = e;
    if (!entry) {
        _httpd_send404(server);
    } else {
        server->response.content = entry;
        if (entry->type == HTTP_WILDCARD)
            httpd_send_file(server, entry->path + "/" + name);
        else
            entry->function(server);
    }
    httpd_write_access_log(server);
}

// Only regular files under the file base are sent: a fifo would block the
// server, and a link may lead out of the document root.
void httpd_send_file(httpd_server *server, const std::string &path)
{
    server->response.contentType = content_type(path);
    char resolved[PATH_MAX];
    const std::string &base = server->fileBasePath;
    // The order matters: resolved is filled in only when realpath succeeds. With base "/www",
    // "/www/a" passes and "/wwwx/a" does not, as a slash must follow the prefix. The base is
    // compared as stored, so it must be a resolved path and, unless it is "/", have no trailing
    // slash.
    bool inside = path.size() <= HTTP_MAX_PATH && realpath(path.c_str(), resolved) &&
                  (base.empty() || (strncmp(resolved, base.c_str(), base.size()) == 0 &&
                                    (base == "/" || resolved[base.size()] == '/')));
    int fd = inside ? open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        _httpd_send404(server);
        return;
    }
    // An exact text match with the file's time; any other date, even a later one, gets the whole
    // file.
    if (server->request.ifModified == httpd_http_time(st.st_mtime)) {
        close(fd);
        _httpd_send304(server);
        return;
    }
    // Both must be set before the headers go out. An empty file gets neither Content-Length nor
    // Last-Modified, as httpdSendHeaders needs a length above 0.
    server->response.knownLength = st.st_size;
    server->response.lastModified = st.st_mtime;
    httpdSendHeaders(server);
    char buf[chunk];
    ssize_t n;
    // For HEAD the file is not read at all.
    while (server->request.method != HTTP_HEAD && (n = read(fd, buf, sizeof buf)) > 0)
        if (httpdWrite(server, buf, static_cast<int>(n)) != 0)
            break;
    close(fd);
}
