/*
 * Sets SIGPIPE to ignored for the whole process, which programs started through exec inherit.
 */
#include "sigpipe.h"

#include <csignal>

void sigpipe_ignore()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}
