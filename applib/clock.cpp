/*
 * Computes timer time from the system's monotonic clock: the real time since real_origin, times
 * the scale, is added to clock_origin, and the sum of explicit advances goes on top. The state is
 * set up on first use by ensure_started. Freezing, unfreezing and reloading move both origins to
 * the present, so the reading goes on from where it was.
 */
#include "clock.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

struct clock_state {
    bool ready = false;
    double scale = 1.0;
    int64_t real_origin = 0;   // real monotonic time when the scale took effect
    int64_t clock_origin = 0;  // the clock's value at that moment
    int64_t advanced = 0;      // moved forward by app_clock_advance
    bool frozen = false;
};

clock_state state;

int64_t real_monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double scale_from_environment()
{
    const char *text = std::getenv("PHONE_CLOCK_SCALE");
    if (!text || !*text)
        return 1.0;
    char *end = nullptr;
    double scale = std::strtod(text, &end);
    // Trailing text, infinity, NaN, zero and negative numbers all give real speed: "20x" counts as
    // 1.
    if (*end != '\0' || !std::isfinite(scale) || scale <= 0)
        return 1.0;
    return scale;
}

int64_t scaled_now(int64_t real_now)
{
    if (state.frozen)
        return state.clock_origin;
    // At scale 20, 5000 us of real time add 100000 us.
    return state.clock_origin + int64_t(double(real_now - state.real_origin) * state.scale);
}

// Takes `clock_origin` as the clock's value now.
void start(int64_t clock_origin)
{
    state.real_origin = real_monotonic_us();
    state.clock_origin = clock_origin;
    state.scale = scale_from_environment();
    state.ready = true;
}

void ensure_started()
{
    if (!state.ready)
        start(real_monotonic_us());
}

} // namespace

int64_t app_clock_us()
{
    ensure_started();
    return scaled_now(real_monotonic_us()) + state.advanced;
}

int64_t app_clock_ms()
{
    return app_clock_us() / 1000;
}

struct timeval app_clock_timeval()
{
    int64_t now = app_clock_us();
    struct timeval tv;
    tv.tv_sec = time_t(now / 1000000);
    tv.tv_usec = suseconds_t(now % 1000000);
    return tv;
}

void app_clock_advance(int64_t ms)
{
    app_clock_advance_us(ms * 1000);
}

void app_clock_advance_us(int64_t us)
{
    ensure_started();
    if (us > 0)
        state.advanced += us;
}

void app_clock_freeze(bool frozen)
{
    ensure_started();
    // Comes before the other two assignments because scaled_now reads real_origin and frozen.
    // `advanced` is not part of this value; app_clock_us adds it separately, so including it here
    // would count it twice.
    state.clock_origin = scaled_now(real_monotonic_us());
    state.real_origin = real_monotonic_us();
    state.frozen = frozen;
}

double app_clock_scale()
{
    ensure_started();
    return state.scale;
}

int64_t app_clock_real_us(int64_t clock_us)
{
    if (clock_us < 0)
        return clock_us;
    double scale = app_clock_scale();
    double real = std::ceil(double(clock_us) / scale);
    // Clamped before the conversion, which is undefined for a double outside the range of int64_t.
    return real >= double(INT64_MAX) ? INT64_MAX : int64_t(real);
}

int app_clock_real_ms(int clock_ms)
{
    if (clock_ms < 0)
        return clock_ms;
    // At scale 20, 50 ms give 2.5 and become 3.
    double real = std::ceil(double(clock_ms) / app_clock_scale());
    return real >= double(INT_MAX) ? INT_MAX : int(real);
}

void app_clock_reload()
{
    if (!state.ready) {
        ensure_started();
        return;
    }
    // `advanced` and `frozen` are left as they are by start, so both survive the reload.
    start(scaled_now(real_monotonic_us()));
}
