// The one clock of the system's timers.
//
// Every timer (the library's software timers, the interval timer and the
// programs' own timers) reads its time here, never from gettimeofday, so a
// step of the wall clock does not move them and tests can drive them:
//
//  - PHONE_CLOCK_SCALE (a positive number, read at first use and inherited
//    by child processes): the clock runs that many times faster than real
//    time, and the real waits for a clock interval shrink by the same
//    factor ("20": a 30 s interval passes in 1.5 s).
//  - app_clock_advance(ms): moves the clock of this process forward at
//    once (unit tests).
//
// The clock is monotonic; its origin is arbitrary (the system's monotonic
// time at first use).
#pragma once

#include <cstdint>

#include <sys/time.h>

// Now, in microseconds and in milliseconds.
int64_t app_clock_us();
int64_t app_clock_ms();

// Now as seconds and microseconds (the form of the timers' expiries).
struct timeval app_clock_timeval();

// Moves this process's clock forward by `ms` milliseconds (or `us`
// microseconds).
void app_clock_advance(int64_t ms);
void app_clock_advance_us(int64_t us);

// While frozen, this process's clock moves only by app_clock_advance, so
// unit tests see exact times. Unfreezing goes on from the frozen value.
void app_clock_freeze(bool frozen);

// The speed-up factor in force (1 without PHONE_CLOCK_SCALE).
double app_clock_scale();

// The real time to wait for `clock_ms` milliseconds of the clock, rounded
// up so that a wait never ends before the clock has moved that far. A
// negative value (wait without limit) is returned unchanged.
int app_clock_real_ms(int clock_ms);
int64_t app_clock_real_us(int64_t clock_us);

// Reads PHONE_CLOCK_SCALE again, without a jump of the clock (tests).
void app_clock_reload();
