/*
 * Dims and then darkens an idle display, driving the panel through ioctls. turn_on_oled sets step
 * to 2 and starts the idle timer; without a lock each expiry goes one step down, to dimmed after
 * 30 s and off after 60 s. oled_timer_init has to run first, since it creates the timer that the
 * other functions start and stop.
 */
#include "power.h"

#include "render.h"

#include "applog.h"
#include "device.h"
#include "timer.h"

#include <cstdio>
#include <strings.h>

namespace {

constexpr unsigned long glcd_area = 161;
constexpr unsigned long glcd_mode = 8;
constexpr unsigned long glcd_onoff = 2;
constexpr unsigned long glcd_current = 14;
constexpr uint32_t idle_ms = 30000;

int step = 2;
int locked = 0;
int lit = 0;  // what request 2 last said: "disoff" leaves the step alone
struct timer *idle_timer = nullptr;

void oled_display_off(void *)
{
    stop_timer(idle_timer);
    if (step == 2) {
        start_timer(idle_timer, 1);
        oled_dot_current(0);
    } else if (step == 1) {
        oled_onoff(0);
    }
    // Under the lock the step stays 2, so an expiry dims the display and restarts the timer, but
    // the off branch is not reached.
    step = locked ? 2 : step - 1;
    if (step < 0)
        step = 0;
    app_log(4, " !!!!!!!!!! lock=%d  oled_step=%d !!!!!!!!!!!!!", locked, step);
}

} // namespace

void set_oled_default(int fd)
{
    const int area[4] = {0, 127, 0, 159};
    device_ioctl_noreply(fd, glcd_area, area, sizeof area);
    if (device_ioctl_value(fd, glcd_mode, 0) < 0)
        printf("ioctl %m\n");
}

void oled_timer_init()
{
    step = 2;
    // Created once; a repeated call goes on with the same timer.
    if (!idle_timer)
        idle_timer = create_timer(idle_ms, nullptr, oled_display_off);
    device_ioctl_value_noreply(render_device(), glcd_onoff, 1);
    turn_on_oled();
}

void turn_on_oled()
{
    step = 2;
    oled_onoff(1);
    oled_dot_current(1);
    start_timer(idle_timer, 1);
}

// Leaves step and the timer alone, so the display can be dark with step still 2; lock_oled_onoff
// therefore checks lit too.
void oled_onoff(int on)
{
    oled_dot_current(on);
    lit = on ? 1 : 0;
    device_ioctl_value_noreply(render_device(), glcd_onoff, lit);
}

void oled_dot_current(int full)
{
    static const int full_current[3] = {171, 74, 203};
    static const int low_current[3] = {17, 17, 17};
    device_ioctl_noreply(render_device(), glcd_current, full ? full_current : low_current, sizeof full_current);
}

void lock_oled_onoff(int lock)
{
    locked = lock;
    // A client locks the display for a screen that must be seen (a call,
    // a menu): a dimmed or dark display comes on for it.
    if (lock && (step < 2 || !lit)) {
        turn_on_oled();
    } else {
        // An unlock, or a lock while the display is lit at step 2, starts a fresh 30 s.
        stop_timer(idle_timer);
        start_timer(idle_timer, 1);
    }
    app_log(4, " !!!!!!!!!! lock=%d !!!!!!!!!!!!!", locked);
}

void oled_power_word(const char *word)
{
    if (!strcasecmp(word, "lock"))
        lock_oled_onoff(1);
    else if (!strcasecmp(word, "unlock"))
        lock_oled_onoff(0);
    else if (!strcasecmp(word, "dison"))
        turn_on_oled();
    else if (!strcasecmp(word, "disoff"))
        oled_onoff(0);
}

int oled_step()
{
    return step;
}
