// PA mode: while SND is held the microphone talks to the PA line; END, a
// 10-second pause or an incoming call (refused) ends it.
#include "menu.h"

#include "phonectl.h"

#include "audio_path.h"
#include "syscfg.h"

#include <cstdio>
#include <source_location>

namespace {

// Runs push-to-talk as two state tables that load each other. The entry function checks a setting,
// draws the prompt and loads the waiting table; pressing SND opens the talk port and loads the
// talking table, and releasing it reverses both. END or the timeout leads to the idle state, while
// a call in either table is refused without loading another state.
constexpr int pause_seconds = 10;
constexpr int port_pa_talk = 112;
constexpr int port_acp_out = 80;

// A trace line with the place it was written from.
void trace(const char *text, std::source_location at = std::source_location::current())
{
    fprintf(stderr, "%s:%s:%d: %s", at.file_name(), at.function_name(), int(at.line()), text);
}

void set_port(struct phonectl_struct *ctx, int port, int value)
{
    // With no audio path the write is skipped, but the callers still change state.
    if (struct audio_path *a = ctx->audio)
        a->ops->set_port(a, port, value);
}

int nothing(struct ui_client *, const char *, void *)
{
    return 0;
}

int talk(struct ui_client *head, const char *, void *)
{
    trace("Talking in PA Mode\n");
    set_port(menu_ctx(head), port_pa_talk, 1);
    ui_client_load_state(head, "PA_Mode_talk", pam_talk_state, 0);
    return 0;
}

// The port is closed before the waiting table is loaded, and that load starts a fresh 10-second
// pause after each stretch of talking.
int stop_talking(struct ui_client *head, const char *, void *)
{
    trace("Stop talking in PA Mode\n");
    set_port(menu_ctx(head), port_pa_talk, 0);
    ui_client_load_state(head, "PA_Mode_idle", pam_idle_state, pause_seconds);
    return 0;
}

int leave(struct ui_client *head, const char *, void *)
{
    trace("Exit PA Mode\n");
    load_idle(menu_ctx(head), 0);
    return 0;
}

int reject_call(struct ui_client *head, const char *, void *)
{
    trace("Reject call in PA Mode\n");
    voipdctrl_write(menu_ctx(head), "hu", 2);
    return 0;
}

int acp_out_on(struct ui_client *head, const char *, void *)
{
    trace("Set ACP_OUT 10\n");
    set_port(menu_ctx(head), port_acp_out, 10);
    return 0;
}

int acp_out_off(struct ui_client *head, const char *, void *)
{
    trace("Set ACP_OUT 0\n");
    set_port(menu_ctx(head), port_acp_out, 0);
    return 0;
}

} // namespace

const struct ui_state_row pam_idle_state[] = {
    {".enter", nothing},           {".exit", nothing},    {"OnEnterKeyPress", talk},
    {"OnESCKeyPress", leave},      {"OnTimedOut", leave}, {"OnIncomingCall", reject_call},
    {nullptr, nullptr},
};

// END and the timeout have no row here: of these rows only the release of SND loads another state.
const struct ui_state_row pam_talk_state[] = {
    {".enter", acp_out_on},           {".exit", acp_out_off},       {"OnEnterKeyUp", stop_talking},
    {"OnIncomingCall", reject_call}, {nullptr, nullptr},
};

// Returns 0 whether or not PA mode starts, so the result tells a caller nothing.
int phonectl_processPAMode_in_idle_state(struct phonectl_struct *ctx)
{
    const char *pa = getsyscfg("PA_MODE_ENABLE");
    if (!pa || pa[0] != '1')
        return 0;
    ui_client_display(&ctx->head,
                      "disp\n<MPA MODE\n<MPress and hold SND to talk\n\nnotify\n<MPress END to exit PA Mode\n");
    ui_client_load_state(&ctx->head, "PA_Mode_idle", pam_idle_state, pause_seconds);
    return 0;
}
