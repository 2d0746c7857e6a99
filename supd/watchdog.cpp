/*
 * Keeps a hardware watchdog from firing by kicking it from a timer. watchdog_start picks the way
 * of kicking and creates the timer; its callback watchdog_reset kicks, reads WD_TIMER anew and
 * starts the timer again. Stop and release both go through end_kicking. The supervisor's side
 * reaches these functions through watchdog_svcent_ops. The device descriptor is shared by the
 * whole file and outlives a stop.
 */
#include "watchdog.h"

#include "device.h"
#include "supd_log.h"
#include "timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

namespace {

constexpr int DEFAULT_INTERVAL_MS = 1000;
// Floor for intervals read by a kick or a reload: a WD_TIMER of 50 becomes 100 there.
constexpr int MIN_INTERVAL_MS = 100;
constexpr int TYPE_DEVICE = -1;
constexpr int TYPE_MEMORY_WRITE = 2;
constexpr unsigned long GPIO_SET_PIN = 1;
constexpr unsigned long GPIO_MEMORY_WRITE = 0x61;

// device_ioctl gets this struct by address and size, so field order and widths are part of the
// request.
struct gpio_pin {
    int32_t pin;
    uint8_t level;
};

struct gpio_memory_write {
    uint32_t address;
    uint32_t value;
    uint32_t width;
};

// The watchdog device stays open once opened: closing it would not stop a
// running hardware watchdog, and the device lets only one opener in.
int watchdog_device = -1;

struct watchdog_svcent : svcent {
    int gpio = -1;
    int type = 0;
    int pin = 0;
    uint8_t level = 0;
    // Null while not kicking; start and reload test it for that.
    timer *kick = nullptr;
};

int watchdog_start(svcent *e, svcent_args argv);
int watchdog_stop(svcent *e, svcent_args args);
int watchdog_reload(svcent *e, svcent_args args);
void watchdog_release(svcent *e);

const svcent_ops watchdog_svcent_ops = {watchdog_start, watchdog_stop, watchdog_reload, watchdog_release};

// An empty setting counts as unset; text without a leading number gives 0 through atoi.
std::optional<int> int_setting(svcent *e, const char *name)
{
    std::optional<std::string> v = svcent_getSyscfg(e, name);
    if (!v || v->empty())
        return std::nullopt;
    return atoi(v->c_str());
}

void watchdog_reset(void *context)
{
    auto *w = static_cast<watchdog_svcent *>(context);
    if (w->type == TYPE_DEVICE) {
        const uint8_t kick = 1;
        device_write(watchdog_device, &kick, 1);
    } else if (w->type == TYPE_MEMORY_WRITE) {
        gpio_memory_write req = {0x8000d804, 1, 32};
        if (device_ioctl(w->gpio, GPIO_MEMORY_WRITE, &req, sizeof req) < 0)
            fprintf(stderr, "Write mem :%m\n");
    }
    if (w->gpio >= 0) {
        // The level starts at 0 and flips on each kick, giving 1, 0, 1. The pin is toggled beside
        // the device or memory write whenever the GPIO is open.
        w->level ^= 1;
        gpio_pin req = {w->pin, w->level};
        if (device_ioctl(w->gpio, GPIO_SET_PIN, &req, sizeof req) < 0)
            fprintf(stderr, "ioctl %m\n");
    }
    if (std::optional<int> interval = int_setting(w, "WD_TIMER"))
        set_timer_interval(w->kick, std::max(*interval, MIN_INTERVAL_MS));
    start_timer(w->kick, 1);
}

int watchdog_start(svcent *e, svcent_args)
{
    auto *w = static_cast<watchdog_svcent *>(e);
    if (w->kick)
        return 0;  // already kicking: a second start must not disturb it
    // The first interval is taken as set (50 gives 50), but a negative one
    // would become weeks for the timer and let the board reset.
    int interval = std::max(int_setting(w, "WD_TIMER").value_or(DEFAULT_INTERVAL_MS), 0);
    w->pin = int_setting(w, "WD").value_or(0);
    if (watchdog_device < 0)
        watchdog_device = device_open("/dev/watchdog", O_RDWR);
    // An opened device wins over WD_TYPE, which is read only when there is none.
    w->type = watchdog_device >= 0 ? TYPE_DEVICE : int_setting(w, "WD_TYPE").value_or(0);
    w->gpio = device_open("/dev/gpio", O_WRONLY);
    // A missing GPIO is fatal only without the device, since the device can be kicked alone.
    if (w->gpio < 0) {
        fprintf(stderr, "open gpip %m\n");
        if (w->type != TYPE_DEVICE)
            return -1;
    }
    supd_log_info("start watchdog: type=%d pin=%d interval=%d", w->type, w->pin, interval);
    w->kick = create_timer(interval, w, watchdog_reset);
    if (!w->kick)
        return -1;
    start_timer(w->kick, 1);
    return 0;
}

int watchdog_reload(svcent *e, svcent_args)
{
    auto *w = static_cast<watchdog_svcent *>(e);
    std::optional<int> interval = int_setting(w, "WD_TIMER");
    // With no timer there is nothing to change: the next start reads WD_TIMER itself.
    if (!interval || !w->kick)
        return 0;
    stop_timer(w->kick);
    set_timer_interval(w->kick, std::max(*interval, MIN_INTERVAL_MS));
    start_timer(w->kick, 1);
    return 0;
}

void end_kicking(watchdog_svcent *w)
{
    // Both handles are cleared once released, so a release after a stop finds nothing to do, and a
    // later start sees a null timer and begins anew.
    if (w->kick) {
        destroy_timer(w->kick);
        w->kick = nullptr;
    }
    if (w->gpio >= 0) {
        device_close(w->gpio);
        w->gpio = -1;
    }
}

int watchdog_stop(svcent *e, svcent_args)
{
    end_kicking(static_cast<watchdog_svcent *>(e));
    return -1;
}

void watchdog_release(svcent *e)
{
    auto *w = static_cast<watchdog_svcent *>(e);
    end_kicking(w);
    delete w;
}

} // namespace

svcent *create_watchdog_svcent(supd_service *slot, const std::string &name)
{
    supd_log_info("create watchdog svcent");
    return svcent_new<watchdog_svcent>(&watchdog_svcent_ops, slot, name);
}
