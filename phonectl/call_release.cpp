// The end of a call: the handset back to its resting audio, the microphone
// on, the volumes saved, and the idle screen (or the waiting call).
#include "phonectl.h"

#include "audio_path.h"
#include "applog.h"

#include <cstring>

namespace {

// Ends a call by putting the audio path back to rest and then taking the screen out of the call.
// phonectl_clear_call writes "hu" itself and loads the idle screen, while idle_clear_call is an
// event handler that turns to a waiting call when the caller text marks one as pending. Both skip
// the audio operations when ctx->audio is null.
void resting_audio(struct phonectl_struct *ctx)
{
    if (struct audio_path *a = ctx->audio) {
        if (!acp_out)
            a->ops->set_port(a, 48, 0);
        a->ops->set_port(a, 32, ep_vol);
        a->ops->stop_music(a);
        a->ops->play_tone(a, 0);
        a->ops->enable_dtmf(a, 0);
        save_volume_and_gray(a->speaker, a->handset, a->ring, a->gray);
    }
    ctx->volume_changed = 0;
    phonectl_set_output(ctx, "handset");
    speaker_icon(ctx, 0);
}

void setfm_on(struct phonectl_struct *ctx)
{
    if (ctx->audio)
        ctx->audio->ops->setfm(ctx->audio, 1);
}

} // namespace

void mute_off(struct phonectl_struct *ctx)
{
    struct audio_path *a = ctx->audio;
    // The unmute is sent only when the mark was set, so calling this twice sends it once.
    if (a && a->mute) {
        a->mute = 0;
        a->ops->mute(a, 0);
    }
    mute_icon(ctx, a ? a->mute : 0);
}

int phonectl_clear_call(struct phonectl_struct *ctx)
{
    resting_audio(ctx);
    app_log(3, "CHECK POINT");
    voipdctrl_write(ctx, "hu", 2);
    ctx->off_hook = 0;
    mute_off(ctx);
    ctx->caller[0] = 0;
    change_channel(ctx, 1);
    setfm_on(ctx);
    load_idle(ctx, 0);
    return 0;
}

int idle_clear_call(struct ui_client *head, const char *, void *)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    resting_audio(ctx);
    ctx->off_hook = 0;
    mute_off(ctx);
    setfm_on(ctx);
    app_log(3, "CHECK POINT");
    if (strstr(ctx->caller, "PENDING")) {
        voipdctrl_write(ctx, "hd", 2);
        voipdctrl_write(ctx, "hf", 2);
    } else {
        load_idle(ctx, 0);
    }
    // Cleared only after the strstr test above, which needs this text to choose between the
    // waiting call and the idle screen.
    ctx->caller[0] = 0;
    return 0;
}
