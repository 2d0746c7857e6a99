// phonectl: the handset front end.
#include "phonectl.h"

#include "loop.h"
#include "sigpipe.h"

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    sigpipe_ignore();
    // Its screens and traces go to a log file under supd: a line at a time.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGCHLD, SIG_IGN);
    struct sigaction hup = {};
    hup.sa_handler = sighup_handler;
    hup.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hup, nullptr);
    app_init(argc, argv, nullptr, "phonectl");
    if (phonectl_init(&phonectl) < 0)
        return 0;
    phonectl_args(&phonectl, argc, argv);
    app_run();
    return 0;
}
