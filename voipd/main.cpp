// voipd: the phone's SIP user agent.
#include "runtime/app.h"
#include "agent/phone.h"
#include "runtime/cmdline.h"
#include "runtime/vlog.h"
#include "links/relay.h"
#include "sigpipe.h"

int main(int argc, char **argv)
{
    sigpipe_ignore();
    app_set_phone_ops(phone_agent_ops());
    app_set_relay_ops(relay_client_ops());
    set_osip_default_value();
    // Static storage keeps the options alive for the whole process, so the object parse_cmd fills
    // and app_init receives still exists while app_run is running.
    static app_options options;
    if (parse_cmd(argc, argv, &options) < 0)
        loop();
    if (app_init(&ast_app, &options) < 0) {
        vlog("App init error!");
        loop();
    }
    app_run(&ast_app);
}
