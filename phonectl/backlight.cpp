// The backlight and the LEDs.
#include "backlight.h"

#include "audio_path.h"
#include "codec_audio.h"
#include "phonectl.h"

#include "applog.h"
#include "device.h"
#include "syscfg.h"
#include "timer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

// Lights the backlight for a period or blinks it, and drives three LEDs that are either steady or
// blinking. Backlight calls and key presses meet in start_period, whose timer ends in handle_bl;
// that either leaves the line dark or starts the next half-period. Each LED has an off timer and
// an on timer whose callbacks start one another, so a blink runs until a steady setting stops
// both. lights_init creates those LED timers, so it comes before the LED functions.
struct backlight *bl;

namespace {

constexpr int key_ms = 5000;
constexpr int segment_backlight_line = 23;
constexpr unsigned long glcd_power = 3;

// Null until led_observe sets it; led then does nothing but return 0.
void (*led_observer)(int, int, int);
// The last request network_led_blink acted on. -1 equals neither 0 nor 1, so the first request
// after lights_init goes through.
int network_blink_last = -1;

void tell_display(struct backlight *b, const char *word)
{
    if (b->ui)
        ui_client_lock_oled(b->ui, word);
}

// Only this object drives its line, so a line already at the level is left
// alone.
void light(struct backlight *b, bool on)
{
    if (b->level == int(on))
        return;
    // bl_ctl takes an "off" flag, hence the inversion. A failed write stores -1, which matches
    // neither level, so the next call writes the line again instead of skipping it.
    b->level = bl_ctl(b->fd, b->line, on ? 0 : 1) == 0 ? int(on) : -1;
}

void start_period(struct backlight *b, int ms, int blink, bool tell)
{
    // `bl` is null on a handset without a backlight, and the key hook still calls in.
    if (!b)
        return;
    b->interval = ms;
    b->blinking = blink;
    b->phase++;
    // Stopped before its interval changes, then started again: a restart measures a new period
    // instead of finishing the old one.
    stop_timer(b->timer);
    // The light comes on with the display.
    if (tell)
        tell_display(b, "DISON");
    light(b, true);
    set_timer_interval(b->timer, uint32_t(ms));
    start_timer(b->timer, 1);
}

// dispd switches the display on for every key before it passes the key on,
// and a lit period has told it already: a key in a lit period only
// restarts the period.
void key_pressed()
{
    // `bl` is tested here too, because this argument is evaluated before start_period makes its
    // own null check. The 0 also ends a blink in progress.
    start_period(bl, key_ms, 0, bl && bl->level != 1);
}

struct phonectl_struct *main_of(void *ctx)
{
    return static_cast<struct phonectl_struct *>(ctx);
}

// A steady LED: both blink timers stopped, the hook given the inverted level.
void steady(struct phonectl_struct *ctx, int id, struct timer *off_timer, struct timer *on_timer, int on)
{
    // Either timer may be the pending half of a blink, so both are stopped. A blink callback
    // starts the opposite one again after this returns.
    stop_timer(off_timer);
    stop_timer(on_timer);
    led(id, ctx->display_kind, on ? 0 : 1);
}

} // namespace

struct backlight *blCreate(int line, int fd)
{
    if (line < 0) {
        const char *v = getsyscfg("LCD_BL_CONTROL");
        if (!v)
            return nullptr;
        // Base 0 accepts decimal and hexadecimal text: "0x8003" gives a line with the DSP bit set,
        // "23" a line of the GPIO node.
        line = int(strtol(v, nullptr, 0));
        if (line < 0)
            return nullptr;
    }
    // Zeroed, so `ui` is null and tell_display sends nothing until one is attached.
    auto *b = static_cast<struct backlight *>(calloc(1, sizeof(struct backlight)));
    if (!b) {
        app_log(1, "SYS ERROR: %m");
        return nullptr;
    }
    b->line = line;
    b->fd = fd;
    b->level = -1;
    b->timer = create_timer(key_ms, b, handle_bl);
    if (!b->timer) {
        app_log(1, "SYS ERROR: %m");
        free(b);
        return nullptr;
    }
    start_bl(b, key_ms, 0);
    return b;
}

void start_bl(struct backlight *b, int ms, int blink)
{
    start_period(b, ms, blink, true);
}

// Blinking from phase 0, as after stop_bl: start_period makes the phase 1 with the line lit, the
// first expiry gives (1 + 1) % 2 = 0 and stays dark, the second gives 1 and lights it again.
void handle_bl(void *context)
{
    auto *b = static_cast<struct backlight *>(context);
    stop_timer(b->timer);
    light(b, false);
    b->phase = (b->phase + 1) % 2;
    if (!b->blinking) {
        tell_display(b, "unlock");
        return;
    }
    start_timer(b->timer, 1);
    if (b->phase % 2) {
        light(b, true);
        tell_display(b, "DISON");
    } else {
        tell_display(b, "DISOFF");
    }
}

void stop_bl(struct backlight *b)
{
    if (!b)
        return;
    // Back to 0, so that the next start_period makes the phase odd, which is the lit half.
    b->phase = 0;
    b->blinking = 0;
    stop_timer(b->timer);
    light(b, false);
}

int bl_ctl(int fd, int line, int off)
{
    // The DSP call takes the level, so the flag is inverted here; gpio_ctl takes the flag and
    // inverts it itself. The line number is passed on with its 0x8000 bit.
    if (line & 0x8000)
        return vpdsp_gpio_ctl(fd, line, off == 0 ? 1 : 0);
    return gpio_ctl(line, off);
}

int gpio_ctl(int line, int off)
{
    app_log(4, "id=%d state=%d", line, off);
    int fd = device_open("/dev/gpio", O_RDWR);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    int result = gpio_request(fd, line, off == 0 ? 1 : 0);
    device_close(fd);
    if (result < 0)
        app_log(1, "SYS ERROR: %m");
    return result;
}

int led(int id, int display_kind, int level)
{
    if (led_observer)
        led_observer(id, display_kind, level);
    return 0;
}

void led_observe(void (*observer)(int, int, int))
{
    led_observer = observer;
}

void hold_led(struct phonectl_struct *ctx, int on)
{
    steady(ctx, LED_HOLD, ctx->hold_led_off_timer, ctx->hold_led_on_timer, on);
}

void speaker_led(struct phonectl_struct *ctx, int on)
{
    steady(ctx, LED_SPEAKER, ctx->spk_led_off_timer, ctx->spk_led_on_timer, on);
}

void network_led(struct phonectl_struct *ctx, int on)
{
    steady(ctx, LED_NETWORK, ctx->net_led_off_timer, ctx->net_led_on_timer, on);
}

void turn_on_hold_led(void *ctx)
{
    // hold_led stops both timers, so the off timer is started after it. In the other order the
    // stop would cancel it and the LED would stay lit.
    hold_led(main_of(ctx), 1);
    start_timer(main_of(ctx)->hold_led_off_timer, 1);
}

void turn_off_hold_led(void *ctx)
{
    hold_led(main_of(ctx), 0);
    start_timer(main_of(ctx)->hold_led_on_timer, 1);
}

void turn_on_spk_led(void *ctx)
{
    speaker_led(main_of(ctx), 1);
    start_timer(main_of(ctx)->spk_led_off_timer, 1);
}

void turn_off_spk_led(void *ctx)
{
    speaker_led(main_of(ctx), 0);
    start_timer(main_of(ctx)->spk_led_on_timer, 1);
}

void turn_on_network_led(void *ctx)
{
    network_led(main_of(ctx), 1);
    start_timer(main_of(ctx)->net_led_off_timer, 1);
}

void turn_off_network_led(void *ctx)
{
    network_led(main_of(ctx), 0);
    start_timer(main_of(ctx)->net_led_on_timer, 1);
}

void hold_led_blink(struct phonectl_struct *ctx)
{
    turn_on_hold_led(ctx);
}

void spk_led_blink(struct phonectl_struct *ctx)
{
    turn_on_spk_led(ctx);
}

void network_led_blink(struct phonectl_struct *ctx, int on)
{
    // A repeated request is dropped, as it would light the LED again and restart its half-period
    // on each call.
    if (ctx->display_kind != DISPLAY_COLOUR || on == network_blink_last)
        return;
    network_blink_last = on;
    if (on)
        turn_on_network_led(ctx);
    else
        network_led(ctx, 0);
}

int turn_on_backlight(struct phonectl_struct *, int)
{
    return 0;
}

int back_light(int level)
{
    int fd = device_open("/dev/gpio", O_RDWR);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    // `level` goes to the line as given, unlike in gpio_ctl, which inverts its argument.
    int result = gpio_request(fd, segment_backlight_line, level);
    device_close(fd);
    return result;
}

int oled_onoff(struct phonectl_struct *ctx, int on)
{
    app_log(4, "turn oled %d", on);
    return ctx->glcd_fd >= 0 ? device_ioctl_value(ctx->glcd_fd, glcd_power, unsigned(on)) : -1;
}

// The backlight-off timer's callback; nothing starts that timer, so the
// segment display's own backlight stays as it is.
void turn_off_backlight(void *context)
{
    struct phonectl_struct *ctx = main_of(context);
    if (ctx->display_kind == DISPLAY_COLOUR)
        return;
    back_light(0);
    oled_onoff(ctx, 0);
}

void lights_init(struct phonectl_struct *ctx)
{
    // An off timer runs while its LED is lit, an on timer while it is dark. Equal pairs give even
    // blinks: a full cycle takes 1000 ms for hold, 200 ms for the speaker and 3000 ms for the
    // network.
    ctx->hold_led_off_timer = create_timer(500, ctx, turn_off_hold_led);
    ctx->hold_led_on_timer = create_timer(500, ctx, turn_on_hold_led);
    ctx->spk_led_off_timer = create_timer(100, ctx, turn_off_spk_led);
    ctx->spk_led_on_timer = create_timer(100, ctx, turn_on_spk_led);
    ctx->net_led_off_timer = create_timer(1500, ctx, turn_off_network_led);
    ctx->net_led_on_timer = create_timer(1500, ctx, turn_on_network_led);
    network_blink_last = -1;
    ui_client_set_key_hook(key_pressed);
    if (ctx->display_kind == DISPLAY_COLOUR)
        network_led(ctx, 1);
}
