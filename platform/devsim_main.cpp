// devsim: plays the board's devices for the programs on a development
// machine (see devproto.h and devsim_control.cpp).
//
//   devsim [NODE[:ALIAS...]]...
//
// Each NODE is a device node path served under the root; ALIAS paths reach
// the same device ("/dev/vpdsp0:/dev/vpdsp"). Without NODEs it serves one of
// each device kind, and two DSP voice nodes (the second for a conference). It runs only with PHONE_ROOT set, and stops on SIGTERM
// or SIGINT, removing its sockets.
#include "devsim.h"

#include "root.h"
#include "sigpipe.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/signalfd.h>

namespace {

const char *const default_nodes[] = {
    "/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1", "/dev/vpdspctl0:/dev/vpdspctl", "/dev/glcd", "/dev/kbd",
    "/dev/gpio",              "/dev/watchdog", "/dev/audio",
};

std::vector<std::string> split_paths(const std::string &arg)
{
    std::vector<std::string> paths;
    size_t start = 0;
    for (;;) {
        size_t colon = arg.find(':', start);
        paths.push_back(arg.substr(start, colon - start));
        if (colon == std::string::npos)
            return paths;
        start = colon + 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        printf("usage: devsim [NODE[:ALIAS...]]...\n");
        return 0;
    }
    if (!phone_root_set()) {
        fprintf(stderr, "devsim: PHONE_ROOT is not set; refusing to serve the machine's own /dev\n");
        return 1;
    }
    std::vector<std::string> nodes(argv + 1, argv + argc);
    if (nodes.empty())
        nodes.assign(std::begin(default_nodes), std::end(default_nodes));

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    sigpipe_ignore();

    devsim_server *server = devsim_create();
    std::string error;
    for (const std::string &node : nodes) {
        if (!devsim_add_device(server, split_paths(node), error)) {
            fprintf(stderr, "devsim: %s\n", error.c_str());
            devsim_destroy(server);
            return 1;
        }
    }
    // The control socket comes last: once it exists, every node does.
    if (!devsim_listen_control(server, error)) {
        fprintf(stderr, "devsim: %s\n", error.c_str());
        devsim_destroy(server);
        return 1;
    }
    fprintf(stderr, "devsim: serving %zu devices in %s\n", nodes.size(), phone_root().c_str());
    devsim_run(server, stop_fd);
    devsim_destroy(server);
    return 0;
}
