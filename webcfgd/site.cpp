/*
 * Turns the site file into registered URL directories and answers requests for them.
 * load_httpd_conf reads the lines, auth_httpd_dir turns the options into flags, and add_httpd_dir
 * picks a handler from those flags. At request time a page handler first checks the login or the
 * loopback address and then runs the page through run_page. The document root and the default page
 * are state shared by the whole file: the root must be set before directories are added or a
 * default page is stored, because both use it to build or shorten paths.
 */
#include "site.h"

#include "csp.h"
#include "root.h"
#include "syscfg.h"

#include <cctype>
#include <clocale>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace {

constexpr int site_line = 1024;
const char login_realm[] = "Login";

std::string doc_root;
std::string default_page_name;

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Compares all bytes of both texts, whatever they hold, so the time taken
// does not tell how much of a guess was right.
bool same_secret(const std::string &a, const std::string &b)
{
    size_t n = std::max(a.size(), b.size());
    // A difference in length has to count by itself, since the shorter text is padded with zero
    // bytes below and would otherwise equal a longer one that ends in zero bytes.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

// Pages behind the login are never kept by a cache nor shown in another
// site's frame. A page that fails before it wrote anything is answered as
// failed rather than with nothing.
void run_page(httpd_server *server, bool logged_in)
{
    std::string file = doc_root + server->request.path;
    // A path beyond the limit is not opened at all and gets the same 404 as a missing page.
    csp_input *input = file.size() <= HTTP_MAX_PATH ? csp_input_open(file.c_str()) : nullptr;
    if (!input) {
        _httpd_send404(server);
        return;
    }
    csp_page page;
    csp_page_init(&page, server, input);
    if (logged_in) {
        httpdAddHeader(server, "X-Frame-Options: DENY");
        httpdAddHeader(server, "Cache-Control: no-cache, no-store");
        page.nocache = true;
    }
    // The locale is set again for each page, so a changed LANG counts from the next request on;
    // without LANG the process keeps the locale it has.
    if (const char *lang = getsyscfg("LANG"))
        setlocale(LC_ALL, lang);
    int r = csp_page_exec(&page);
    csp_page_release(&page);
    // Once the headers are out the status can no longer be changed, so a page that fails later
    // simply ends where it stopped.
    if (r < 0 && !server->response.headersSent)
        _httpd_sendError(server, "500 Internal Server Error", "The page could not be completed.");
}

bool from_loopback(httpd_server *server)
{
    return strcmp(server->clientAddr, "127.0.0.1") == 0;
}

} // namespace

std::string site_local_host(httpd_server *server)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    int port = server->serverPort;
    // The socket's own name is the address this client really reached, which matters on a device
    // with several. If it cannot be read, the loopback address and the configured port remain.
    // Port 80 is left out as the default of http.
    if (getsockname(server->clientSock, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        port = ntohs(addr.sin_port);
    }
    return port == 80 ? std::string(text) : std::string(text) + ":" + std::to_string(port);
}

void set_document_root(const std::string &root)
{
    doc_root = root;
}

const std::string &document_root()
{
    return doc_root;
}

int set_default_page(const char *page)
{
    // A file path under the document root (as the device or this root
    // names it) becomes the path below the root.
    std::string text(page);
    // An absolute path is tried in two forms, mapped into the root and as given. With the document
    // root "/www", "/www/index.html" becomes "/index.html". The length limit applies to the
    // shortened text, and a name that is too long leaves the earlier default page in place.
    std::string in_root = page[0] == '/' ? phone_path(page) : text;
    if (!doc_root.empty() && in_root.starts_with(doc_root + "/"))
        text = in_root.substr(doc_root.size());
    else if (!doc_root.empty() && text.starts_with(doc_root + "/"))
        text = text.substr(doc_root.size());
    if (text.size() > SITE_MAX_NAME)
        return -1;
    default_page_name = text;
    return 0;
}

const std::string &default_page()
{
    return default_page_name;
}

int auth_httpd_dir(const char *text, int *flags)
{
    *flags = 0;
    const char *p = skip_blanks(text);
    if (strncmp(p, "type", 4) != 0 || p[4] != '=')
        return -1;
    p += 5;
    // A blank must follow the kind, because localonly is required: "type=static" alone is
    // malformed.
    const char *blank = strpbrk(p, " \t");
    if (!blank)
        return -1;
    // Another kind is not an error here: it sets neither bit, and add_httpd_dir then registers
    // nothing and returns 0.
    if (strncmp(p, "static", 6) == 0)
        *flags |= SITE_STATIC;
    else if (strncmp(p, "dynamic", 7) == 0)
        *flags |= SITE_DYNAMIC;
    p = skip_blanks(blank);
    if (strncmp(p, "localonly", 9) != 0 || p[9] != '=')
        return -1;
    // The value is the whole rest of the line without trailing white space, so "yes " is accepted
    // but "yes x" is refused.
    std::string value(p + 10);
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    if (value == "yes")
        *flags |= SITE_LOCAL_ONLY;
    else if (value != "no") {
        fprintf(stderr, "bad localonly value, directory not added: %s\n", value.c_str());
        return -1;
    }
    return 0;
}

// Static alone (2) is served by the core from the directory on disk. The others go to a handler:
// dynamic (4) to the one with a login, dynamic and local (5) to the loopback page handler, static
// and local (3) to the loopback file handler.
int add_httpd_dir(httpd_server *server, const char *path, int flags)
{
    bool local = flags & SITE_LOCAL_ONLY;
    if (flags & SITE_STATIC && !local) {
        std::string dir = doc_root + path;
        if (dir.size() > HTTP_MAX_PATH)
            return -1;
        fprintf(stderr, "add directory: %s\n", path);
        return httpdAddWildcardContent(server, path, nullptr, dir.c_str());
    }
    httpd_function handler = nullptr;
    if (flags & SITE_DYNAMIC)
        handler = local ? csp_localonly_handler : csp_page_handler;
    else if (flags & SITE_STATIC)
        handler = csp_localonly_static_handler;
    if (!handler)
        return 0;
    fprintf(stderr, "add C directory: %s\n", path);
    return httpdAddCWildcardContent(server, path, nullptr, handler);
}

void load_httpd_conf(httpd_server *server, const std::string &root, const char *site_file)
{
    std::string path = site_file ? site_file : root + "/httpd.conf";
    csp_input *in = csp_input_open(path.c_str());
    if (!in) {
        fprintf(stderr, " can't open: %s\n", path.c_str());
        return;
    }
    char line[site_line];
    while (in->ops->read_line(in, line, sizeof line) == 0) {
        line[strcspn(line, "\r\n")] = 0;
        char *p = const_cast<char *>(skip_blanks(line));
        if (*p == '#' || *p == 0)
            continue;
        char *slash = strchr(p, '/');
        // The path ends at the first blank after its slash: "/cgi type=dynamic localonly=no" is
        // cut into "/cgi" and the options. A line without a slash, or with nothing after the path,
        // is skipped.
        char *blank = slash ? strpbrk(slash, " \t") : nullptr;
        if (!blank)
            continue;
        *blank = 0;
        int flags;
        // A line with bad options is dropped alone; the lines after it are still read.
        if (auth_httpd_dir(blank + 1, &flags) == 0)
            add_httpd_dir(server, p, flags);
    }
    in->ops->close(in);
}

void send_redirect(httpd_server *server, const std::string &host, const std::string &page)
{
    const char *p = page.c_str();
    // The slash is written by the formats below, so a leading one here would be doubled. An empty
    // page name leads to the root.
    if (*p == '/')
        p++;
    const char *h = host.c_str();
    httpdSetResponse(server, "303 See Other\n");
    std::string location = "Location: http://" + host + "/" + p;
    httpdAddHeader(server, location.c_str());
    httpdPrintf(server, "<HTML>\n<HEAD>\n");
    httpdPrintf(server, "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0; URL=http://%s/%s\">\n", h, p);
    httpdPrintf(server, "</HEAD>\n");
    httpdPrintf(server, "<BODY><a href=\"http://%s/%s\n\">Click here</a></BODY>\n", h, p);
    httpdPrintf(server, "</HTML>\n");
}

// A Host header that is not a plain name or address with a port is not
// echoed: the redirect names the local address then. When the default
// page is one this handler answers itself (the root's index.html), the
// file is sent rather than a redirect to itself.
void default_page_handler(httpd_server *server)
{
    // The default page may be stored with or without its leading slash, and both forms must
    // compare equal to the request's path.
    std::string page = default_page_name.starts_with("/") ? default_page_name.substr(1) : default_page_name;
    const std::string &path = server->request.path;
    if (path == "/" + page && page == "index.html") {
        httpdSendFile(server, doc_root + path);
        return;
    }
    const std::string &host = server->request.host;
    send_redirect(server, httpd_valid_host(host) ? host : site_local_host(server), default_page_name);
}

void csp_page_handler(httpd_server *server)
{
    if (!httpdAuthenticate(server, login_realm))
        return;
    run_page(server, true);
}

// The loopback check takes the place of the login here, so the page runs without the headers meant
// for pages behind the login.
void csp_localonly_handler(httpd_server *server)
{
    if (!from_loopback(server)) {
        _httpd_send404(server);
        return;
    }
    run_page(server, false);
}

// Files of a static local-only directory are sent as they are.
void csp_localonly_static_handler(httpd_server *server)
{
    if (!from_loopback(server)) {
        _httpd_send404(server);
        return;
    }
    httpdSendFile(server, doc_root + server->request.path);
}

int web_login_check(const char *user, const char *password)
{
    const char *stored_user = getsyscfg("WEB_USER");
    // An unset or empty WEB_USER means "admin", unlike the password, which has no default.
    std::string expected_user = stored_user && *stored_user ? stored_user : "admin";
    const char *stored_password = getsyscfg("ADMIN_PASSWORD");
    if (!stored_password || !*stored_password)
        return 0;
    std::string expected_password = stored_password;
    // Both comparisons are finished before they are combined; joined in one && expression, a wrong
    // user name would skip the second and answer sooner.
    bool user_ok = same_secret(user, expected_user);
    bool password_ok = same_secret(password, expected_password);
    return user_ok && password_ok;
}
