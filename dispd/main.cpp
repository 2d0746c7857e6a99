// dispd: the display and keypad server.
#include "server.h"

#include "applog.h"
#include "loop.h"
#include "sigpipe.h"

#include <csignal>

int main(int argc, char **argv)
{
    signal(SIGCHLD, SIG_IGN);
    sigpipe_ignore();
    app_init(argc, argv, nullptr, "dispd");
    if (dispd_init() < 0)
        app_log(4, "UI sever initialize failed!\n");
    return app_run();
}
