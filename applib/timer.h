// Software timers and the interval timer.
//
// A program creates a timer with a callback and a context, arms it for one
// or more firings, and the event loop fires it from timer_check_timeout.
// Times come from the system clock of clock.h (monotonic, scalable in
// tests). A timer armed or re-armed while timers are being fired never
// fires in the same pass, so a 0 ms timer fires once per loop turn.
//
// Separately, the interval timer delivers SIGALRM every few milliseconds to
// one process-wide callback (run in the signal handler).
#pragma once

#include <cstdint>

#include <sys/time.h>

typedef void (*timer_callback)(void *context);

struct timer {
    uint32_t interval;        // ms; read each time the timer is armed
    void *context;
    timer_callback callback;  // read each time the timer fires
    const char *name;         // diagnostics only
};

// Unarmed timers, or NULL when memory runs out.
struct timer *_create_timer(uint32_t interval, void *context, timer_callback callback, const char *name);
struct timer *create_timer(uint32_t interval, void *context, timer_callback callback);

// Used from the next arming on; an armed timer keeps its expiry.
void set_timer_interval(struct timer *t, uint32_t ms);
// Used from the next firing on.
void set_timer_callback(struct timer *t, timer_callback callback);

// (Re)arms the timer at now + interval for `count` firings (1 once, 2
// twice, 0 or negative until stopped). 0, or -1 when no entry can be had.
int start_timer(struct timer *t, int count);
// (Re)arms the timer once for the absolute time of day `when`.
int set_timeout(struct timer *t, struct timeval when);
// 0, or -1 when the timer was not armed.
int stop_timer(struct timer *t);
// Disarms and frees the timer.
void destroy_timer(struct timer *t);

// Fires the due timers; returns the ms to the next expiry (0 or more), or
// -1 when no timer is armed.
int timer_check_timeout();

// a - b in whole milliseconds (microseconds truncated toward zero).
int tvcmp(const struct timeval *a, const struct timeval *b);
// *result = a - b, borrowing a second when the microseconds go negative.
void tvsub(const struct timeval *a, const struct timeval *b, struct timeval *result);

// The process-wide SIGALRM callback; the last registration wins. Returns 0.
int register_itimer(void *context, timer_callback callback);
// First SIGALRM after `first` ms, then every `interval` ms (of the clock:
// with a clock scale the real periods shrink). Returns setitimer's result.
int start_itimer(int first, int interval);
int stop_itimer();
