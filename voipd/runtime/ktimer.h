// Millisecond timers of voipd: one ordered set of (callback, argument)
// pairs, each run once its expiry has passed. A callback returning 1 is
// armed again with its interval, keeping its phase unless it ran more than
// 2 s late. Time comes from the monotonic clock of the loop library, so a
// step of the wall clock moves no timer.
#pragma once

#include <cstdint>

#include "runtime/klist.h"

using ktimer_cb = int (*)(void *arg);

struct ktimer_item {
    kobject obj;
    int64_t expiry_us;  // monotonic microseconds
    int32_t interval;   // ms, as given to ktimer_set
    ktimer_cb callback;
    void *arg;
};

struct ktimer {
    kobject obj;
    klist timers;  // ascending by expiry
};

int ktimer_init(ktimer *set, void *owner);
ktimer *ktimer_create(void *owner);
int ktimer_destroy(void *set);
int ktimer_set(ktimer *set, int ms, ktimer_cb callback, void *arg);
int ktimer_reset(ktimer *set, ktimer_cb callback, void *arg);
// Milliseconds until the earliest timer; 0 when one is due; -1 when none.
int ktimer_get_timeout(ktimer *set);
int ktimer_run(ktimer *set);
int ktimer_item_cmp(const void *a, const void *b);
int ktimer_item_destroy(void *item);

// The clock the timers read, in microseconds.
int64_t ktimer_now_us();
