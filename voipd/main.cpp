// voipd: the phone's SIP user agent.
#include "app.h"
#include "cmdline.h"
#include "vlog.h"

int main(int argc, char **argv)
{
    // Call control (and the relay client) register their entry points
    // here with app_set_phone_ops / app_set_relay_ops; without them the
    // runtime runs alone.
    set_osip_default_value();
    static app_options options;
    if (parse_cmd(argc, argv, &options) < 0)
        loop();
    if (app_init(&ast_app, &options) < 0) {
        vlog("App init error!");
        loop();
    }
    app_run(&ast_app);
}
