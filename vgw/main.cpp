// vgw: the media gateway. One gateway per DSP device serves control
// connections from voipd; everything after set-up happens in the event
// loop's callbacks.
#include "media_gw.h"
#include "vgw_options.h"

#include "loop.h"
#include "sigpipe.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    sigpipe_ignore();
    app_init(argc, argv, vgw_options, "vgw");
    scrub_secret_arguments(argc, argv);
    if (media_gw_setup() < 0) {
        // The gateways made before the failure go with the process.
        media_gw_release_all();
        return -1;
    }
    if (const char *inval = app_getopt("poll-inval")) {
        int interval = atoi(inval);
        fprintf(stderr, "set poll interval: %d\n", interval);
        app_set_loop_type(1, &interval);
    }
    // A lost relay ends the loop with 255.
    int code = app_run();
    media_gw_release_all();
    return code;
}
