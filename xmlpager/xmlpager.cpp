// The page viewer: one page browser as the whole user interface, opening
// the page of the name it runs under (or a URL).
#include "browser.h"
#include "httpc.h"
#include "loop.h"
#include "sigpipe.h"
#include "ui_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Kept at file scope because display_lost is handed only the client and an int, so it has no other
// way to reach the browser.
struct browser *viewer;

// A macro rather than a function, so that __func__ and __LINE__ name the place of use.
#define CHECKED() std::fprintf(stderr, "%s:%s:line %d:checked\n", "xmlpager.c", __func__, __LINE__)

// The caller passes its own __LINE__, since one taken in here would always be the same. Never
// returns.
void fail(int line)
{
    std::fprintf(stderr, "%s:%s:line %d:recv error:%s\n", "xmlpager.c", "main", line, std::strerror(errno));
    std::exit(-1);
}

// dispd has gone: nothing can be shown any more.
void display_lost(struct ui_client *, int)
{
    browser_exit(viewer);
}

struct Page {
    const char *name;
    const char *argument;  // nullptr: none
    const char *path;
};

// Each name needs a row with a null argument: main prints arg when no row matches, and that row
// guarantees arg is not null there.
const Page pages[] = {
    {"phonebook", nullptr, "/pages/phonebook/phonebook.xml"},
    {"phonebook", "list", "/pages/phonebook/phone-list.xml"},
    {"calllist", nullptr, "/pages/record/record.xml"},
    {"calllist", "callin", "/pages/record/received-calls.xml"},
    {"calllist", "callout", "/pages/record/outgoing-calls.xml"},
};

// Names accepted here are looked up in pages, so a new one needs its rows there too.
bool takes_arguments(const std::string &name)
{
    return name == "phonebook" || name == "calllist";
}

} // namespace

int main(int argc, char **argv)
{
    // With SIGCHLD ignored, exited children are reaped by the kernel and leave no zombies.
    signal(SIGCHLD, SIG_IGN);
    sigpipe_ignore();
    app_init(argc, argv, nullptr, "Browser");
    CHECKED();
    // The built-in pages set only path, so they load from this host and port 80.
    char host[128] = "127.0.0.1";
    char path[128] = "";
    uint16_t port = 80;
    std::string name = argv[0] ? argv[0] : "";
    // Keeps what follows the last slash: "/usr/bin/calllist" gives "calllist", and a name without
    // a slash stays whole.
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    const char *arg = argc > 1 ? argv[1] : nullptr;
    std::fprintf(stderr, "arg[0]=%s arg[1]=%s\n", argv[0] ? argv[0] : "(none)", arg ? arg : "(none)");

    if (takes_arguments(name)) {
        const Page *chosen = nullptr;
        // A row matches when both arguments are absent or both are equal; the null tests come
        // first to keep strcmp off null pointers.
        for (const Page &p : pages)
            if (name == p.name && ((!arg && !p.argument) || (arg && p.argument && std::strcmp(arg, p.argument) == 0)))
                chosen = &p;
        if (!chosen) {
            std::fprintf(stderr, "unknown phonebook argument: %s\n", arg);
            return -1;
        }
        std::snprintf(path, sizeof path, "%s", chosen->path);
    } else if (name == "systool") {
        std::snprintf(path, sizeof path, "/pages/system-tools/system-tools.xml");
    } else if (name == "syscfg-ui") {
        std::snprintf(path, sizeof path, "/pages/device-config/device-config-access.xml");
    } else if (arg) {
        httpcParseURL(arg, host, &port, path);
    }
    CHECKED();

    ui_client_set_variant(UI_CLIENT_VIEWER);
    ui_client_set_lost_hook(display_lost);
    viewer = browser_create(host, port, path);
    if (!viewer)
        fail(__LINE__);
    CHECKED();
    if (browser_show(viewer, path) < 0)
        fail(__LINE__);
    CHECKED();
    app_run();
    return 0;
}
