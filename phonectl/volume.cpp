// The user's volume levels (earpiece, ringer, key tone, 0 to 5): the side
// keys step the level the volume target selects, the DSP gets its gain,
// the screen shows the bars, and STO keeps the level. Also the older
// up/down scheme of the colour display that steps the audio path's own
// ring and speaker levels on an overlay.
#include "phonectl.h"

#include "audio_path.h"
#include "calls.h"
#include "syscfg.h"
#include "timer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Ties a volume target (1 earpiece, 2 ringer, 4 key tone) to its two store variables and its
// screen. The live variable follows each key press, the saved one changes only in save_volume.
struct volume_kind {
    int target;
    const char *live, *saved;
    const char *screen;
};

const volume_kind kinds[] = {
    {1, "EP_VOL", "SAVEEP_VOL",
     "disp\n<S \n<MEarpiece Volume\n<M \n\nnotify\n<MPress STO to save\n<MPress CLR to exit\n"},
    {2, "RG_VOL", "SAVERG_VOL", "disp\n<S \n<MRinger Volume\n<M \n\nnotify\n<MPress STO to save\n<MPress CLR to exit\n"},
    {4, "KT_VOL", "SAVEKT_VOL",
     "disp\n<S \n<MKey Tone Volume\n<M \n\nnotify\n<MPress STO to save\n<MPress CLR to exit\n"},
};

// Gives nullptr for a target outside the table, and the callers then leave the levels alone.
const volume_kind *kind_of(int target)
{
    for (const volume_kind &k : kinds)
        if (k.target == target)
            return &k;
    return nullptr;
}

// Anything but 1 and 2 lands on the key tone level, so check the target with kind_of first.
int *level_of(struct phonectl_struct *ctx, int target)
{
    return target == 1 ? &ctx->ep_level : target == 2 ? &ctx->rg_level : &ctx->kt_level;
}

// Holds the level within 0 to 5. Other keys return it unchanged, which lets 'G' and 'g' select and
// show a level without moving it.
int step(int level, char key)
{
    if (key == 'l')
        return std::min(level + 1, 5);
    if (key == 'r')
        return std::max(level - 1, 0);
    return level;
}

// The gain variable is set even with no audio path, so that later tones use it. The key tone gain
// is not written to the port; click does that when it sounds.
void set_gain(struct phonectl_struct *ctx, int target, int level)
{
    struct audio_path *a = ctx->audio;
    if (target == 1) {
        ep_vol = level_gain(level);
        if (a)
            a->ops->set_port(a, 32, ep_vol);
    } else if (target == 2) {
        rg_vol = level_gain(level);
        fprintf(stderr, "%s:%d(): set ringer volume GAIN to %x\n", __func__, __LINE__, unsigned(rg_vol));
        if (a)
            a->ops->set_port(a, 32, rg_vol);
    } else {
        kt_vol = key_tone_gain(level);
    }
}

// The click that ends with the arrow timer.
void click(struct phonectl_struct *ctx)
{
    struct audio_path *a = ctx->audio;
    if (!a)
        return;
    // The click's bits join the tone flags. With no other bit set the result is 6 and the key tone
    // gain applies; flags of 1 give 7, and the earpiece gain is used instead.
    unsigned tone = ctx->tone_flags | 6;
    if (tone == 6) {
        if (!acp_out)
            a->ops->set_port(a, 48, 5);
        a->ops->set_port(a, 32, kt_vol);
    } else {
        a->ops->set_port(a, 32, ep_vol);
    }
    a->ops->play_tone(a, tone);
}

} // namespace

void hide_vol_icon(struct phonectl_struct *ctx)
{
    // The same icon code as the bars in set_volume2, with 255 in place of the level to hide them.
    const unsigned char bytes[2] = {3, 255};
    ui_client_icon(&ctx->head, bytes);
    ctx->volume_icon_shown = 0;
}

int set_volume2(struct phonectl_struct *ctx, const char *, const char *key)
{
    char k = key ? key[0] : 0;
    // Started ahead of the target check; its end also ends the click.
    start_timer(ctx->arrow_timer, 1);
    if (k == 'G')
        ctx->volume_target = 2;
    else if (k == 'g')
        ctx->volume_target = 4;
    // Looked up after 'G' or 'g' may have moved the target, so the selecting key already shows the
    // new kind. From ringer level 2, 'G' shows 2 and a following 'l' stores 3.
    const volume_kind *kind = kind_of(ctx->volume_target);
    if (!kind)
        return 0;
    int *level = level_of(ctx, kind->target);
    *level = step(*level, k);
    setsyscfg(kind->live, std::to_string(*level).c_str());
    syscfg_save();
    set_gain(ctx, kind->target, *level);
    ui_client_display(&ctx->head, kind->screen);
    const unsigned char icon[2] = {3, static_cast<unsigned char>(*level)};
    ui_client_icon(&ctx->head, icon);
    // Must follow set_gain: it needs the new kt_vol, and it writes port 32 itself, over the gain
    // just set there.
    click(ctx);
    return 0;
}

int set_volume_in_state(struct phonectl_struct *ctx, const char *key, const char *name,
                        const struct ui_state_row *table, int timeout)
{
    set_volume2(ctx, nullptr, key);
    ui_client_load_state(&ctx->head, name, table, timeout);
    // Marked after the state is loaded again: its ".exit" and ".enter"
    // would hide the bars at once; its time-out hides them.
    ctx->volume_icon_shown = 1;
    return 0;
}

int set_volume_in_call(struct phonectl_struct *ctx, const char *key, const char *name,
                       const struct ui_state_row *table)
{
    // The channel changes first, so that the volume screen and the bars are drawn on channel 2.
    change_channel(ctx, 2);
    return set_volume_in_state(ctx, key, name, table, 2);
}

int set_volume_in_idle_state(struct ui_client *head, const char *, void *data)
{
    // The cast from the head back to phonectl_struct, used by the handlers below as well, holds
    // only while head is the structure's first member. data carries the key's text.
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    return set_volume_in_state(ctx, static_cast<const char *>(data), "IDLE", idle_state, 2);
}

int set_volume_in_ringing_state(struct ui_client *head, const char *, void *data)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    return set_volume_in_state(ctx, static_cast<const char *>(data), "IN RINGING STATE",
                               adjust_volume_in_ringing_state, 2);
}

int set_volume_in_calling_state(struct ui_client *head, const char *, void *data)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    return set_volume_in_call(ctx, static_cast<const char *>(data), "IN CALLING STATE", in_calling_state);
}

int set_volume_in_another_calling_state(struct ui_client *head, const char *, void *data)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    return set_volume_in_state(ctx, static_cast<const char *>(data), "ANOTHER CALLING",
                               another_call_in_progress_state, 0);
}

int set_volume_in_conf_state(struct ui_client *head, const char *, void *data)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    return set_volume_in_state(ctx, static_cast<const char *>(data), "IN CONFERENCE STATE", conf_state, 0);
}

// Copies the live variable as set_volume2 last stored it, for the kind the target still selects.
// Once the target is back on the earpiece, STO keeps the earpiece level.
int save_volume(struct ui_client *head, const char *, void *)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    const volume_kind *kind = kind_of(ctx->volume_target);
    if (!kind)
        return 0;
    const char *v = getsyscfg(kind->live);
    std::string value = v ? v : "";
    setsyscfg(kind->saved, value.c_str());
    fprintf(stderr, "%s():%d: set %s=%s\n", __func__, __LINE__, kind->saved, value.c_str());
    syscfg_save();
    return 0;
}

int vellum_set_volume(struct ui_client *head, const char *, void *data)
{
    auto *ctx = reinterpret_cast<struct phonectl_struct *>(head);
    struct audio_path *a = ctx->audio;
    if (ctx->display_kind != DISPLAY_COLOUR || !a)
        return 0;
    fprintf(stderr, "%s:%s():%d\n", __FILE__, __func__, __LINE__);
    change_channel(ctx, 3);
    ctx->volume_changed = 1;
    // Only 'd' steps down; any other key, or none, steps up.
    int delta = data && static_cast<const char *>(data)[0] == 'd' ? -1 : 1;
    const char *word;
    int level;
    if (a->ringing) {
        // Ring and speaker levels are separate, each held within 0 to 5. The level itself goes to
        // the port, not a gain as in set_gain.
        a->ring = level = std::clamp(a->ring + delta, 0, 5);
        ring_vol_icon(ctx, level);
        a->ops->set_port(a, 32, level);
        // Port level 0 is backed by the mute call, and any higher ring level lifts it again.
        a->ops->mute(a, level == 0 ? 2 : 0);
        word = phonectl_tr("RING:");
    } else {
        a->speaker = level = std::clamp(a->speaker + delta, 0, 5);
        a->ops->set_port(a, 32, level);
        word = phonectl_tr("SPEAKER:");
    }
    char text[128];
    // One star more than the level, so level 0 still shows one and speaker level 2 shows three.
    snprintf(text, sizeof text, "ALPHABET:%s %s", word, std::string(size_t(level + 1), '*').c_str());
    ui_client_display2(head, text);
    // The new level lives only in the audio path until this timer runs set_vol_timeout or the ring
    // stops.
    start_timer(ctx->volume_timer, 1);
    return 0;
}

// Stores the audio path's levels together, the unchanged ones too, and closes the overlay even
// when there is no audio path.
void set_vol_timeout(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    if (struct audio_path *a = ctx->audio)
        save_volume_and_gray(a->speaker, a->handset, a->ring, a->gray);
    close_channel(ctx, 3);
}
