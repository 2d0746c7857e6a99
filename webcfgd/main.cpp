// webcfgd: the web configuration server. It serves one connection at a
// time: static files, and pages of the page language.
//
//   webcfgd [-h address] [-p port] [-r document-root] [-i default-page] [-c site-file]
#include "csp.h"
#include "site.h"

#include "root.h"
#include "sigpipe.h"
#include "syscfg.h"

#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// The initial values hold for options that are not given. site_file points into site_path, so a
// copy of this struct would still refer to the first object's string; pass it by reference.
struct start_options {
    const char *host = nullptr;
    int port = 80;
    std::string root = ".";
    std::string page = "index.html";
    const char *site_file = nullptr;
    std::string site_path;
};

// Absolute paths of the command line are device paths.
std::string device_path(const char *arg)
{
    return arg[0] == '/' ? phone_path(arg) : std::string(arg);
}

bool parse_options(int argc, char **argv, start_options &opt)
{
    bool error = false;
    int c;
    // An unknown option or a missing argument is remembered while the remaining options are still
    // read.
    while ((c = getopt(argc, argv, "h:p:r:i:c:")) != -1) {
        switch (c) {
        case 'h':
            opt.host = optarg;
            break;
        case 'p':
            opt.port = atoi(optarg);
            break;
        case 'r':
            opt.root = device_path(optarg);
            break;
        case 'i':
            opt.page = optarg;
            break;
        case 'c':
            // The string is assigned before its pointer is taken, because assigning afterwards
            // could move the buffer.
            opt.site_path = device_path(optarg);
            opt.site_file = opt.site_path.c_str();
            break;
        default:
            error = true;
        }
    }
    return !error;
}

[[noreturn]] void serve(httpd_server *server)
{
    for (;;) {
        // Without a connection there is no request to end, so both early branches go straight back
        // to waiting. Once there is one, httpdEndRequest runs whether or not the request could be
        // read.
        int r = httpdGetConnection(server, nullptr);
        if (r == 0) {
            fprintf(stderr, "False Alarm ... \n");
            continue;
        }
        if (r < 0) {
            fprintf(stderr, "Error ... \n");
            continue;
        }
        if (httpdReadRequest(server) == 0) {
            fprintf(stderr, "httpdProcessRequest: %s\n", server->request.path.c_str());
            httpdProcessRequest(server);
        }
        httpdEndRequest(server);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // With SIGCHLD ignored the kernel reaps ended children itself, so none stay as zombies; in
    // return, waiting for a child cannot deliver its exit status.
    signal(SIGCHLD, SIG_IGN);
    sigpipe_ignore();
    start_options opt;
    if (!parse_options(argc, argv, opt)) {
        fprintf(stderr, "usage: [-h <host IP>] [ -p <port >] [-r <document root>]\n");
        fprintf(stderr, "\nHTTP core version %s\n\n", HTTPD_CORE_VERSION);
        return 1;
    }
    // Modules are set up before the chdir below, so their init functions still run in the
    // directory the server was started from.
    if (csp_init() != 0) {
        fprintf(stderr, "csp init failed!\n");
        return 255;
    }
    char resolved[PATH_MAX];
    // realpath makes the root absolute while the starting directory still applies; after the chdir
    // a relative path means one inside the document root.
    if (!realpath(opt.root.c_str(), resolved) || chdir(resolved) != 0) {
        fprintf(stderr, "web base dir not exist: %s\n", opt.root.c_str());
        return 255;
    }
    std::string root = resolved;
    // An empty string stands for "/", so that appending "/x" gives "/x" and not "//x". The
    // untouched form remains in resolved for the calls that need a real directory name.
    if (root == "/")
        root.clear();
    if (root.size() > SITE_MAX_NAME) {
        fprintf(stderr, "web base dir too long: %s\n", resolved);
        return 255;
    }
    set_document_root(root);
    if (set_default_page(opt.page.c_str()) != 0) {
        fprintf(stderr, "default page too long: %s\n", opt.page.c_str());
        return 255;
    }
    // Applies the language kept in the store, as csp_setvar does when a page changes it.
    if (const char *lang = getsyscfg("LANG"))
        setlocale(LC_ALL, lang);

    httpd_server *server = httpdCreate(opt.host, opt.port);
    if (!server) {
        perror("Can't create server");
        return 1;
    }
    httpdSetAccessLog(server, stderr);
    httpdSetErrorLog(server, stderr);
    httpdSetFileBase(server, resolved);
    httpdSetLoginCheck(server, web_login_check);
    httpdAddCContent(server, "/", "index.html", 1, nullptr, default_page_handler);
    load_httpd_conf(server, root, opt.site_file);
    // Pages and includes open only inside the document root; the site file
    // (and the root's own archive) was read before.
    csp_input_set_root(resolved);
    serve(server);
}
