// dispd: the display and keypad server.
#include "server.h"

#include "factory_reset.h"
#include "keymap.h"

#include "applog.h"
#include "loop.h"
#include "sigpipe.h"

#include <csignal>

int main(int argc, char **argv)
{
    // Ignoring SIGCHLD lets the kernel reap ended children, so none stays a zombie.
    signal(SIGCHLD, SIG_IGN);
    sigpipe_ignore();
    app_init(argc, argv, nullptr, "dispd");
    keymap_set_reset_hook(factory::reset_syscfg);
    // A failure is only logged; the event loop still runs.
    if (dispd_init() < 0)
        app_log(4, "UI sever initialize failed!\n");
    return app_run();
}
