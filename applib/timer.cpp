/*
 * Keeps software timers in linked lists and wraps the process's ITIMER_REAL. Arming a timer puts
 * an entry into the active list, sorted by expiry; timer_check_timeout fires the due ones from its
 * head and returns the milliseconds to the next, or -1. Entries armed during a pass wait in a
 * pending list until the outermost pass ends, so a timer that is due again at once cannot keep the
 * pass going. The lists are globals without a lock, so calls must come from one thread and not
 * from a signal handler.
 */
#include "timer.h"

#include "clock.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <new>

namespace {

// A timer has at most one entry, because arm() unlinks the old one first.
struct timer_entry {
    struct timer *timer;
    struct timeval expiry;
    int32_t count;
    timer_entry *next;
};

timer_entry *active_list;   // in expiry order
timer_entry *pending_list;  // armed while firing, newest first
timer_entry *free_list;     // recycled, never freed
int firing;  // depth of timer_check_timeout passes in progress

void *itimer_context;
timer_callback itimer_callback;

// One carry is enough, as both microsecond parts are below a million: 0.9 s plus 1200 ms is 1 s
// and 1100000 us, which becomes 2.1 s.
struct timeval add_ms(struct timeval tv, uint32_t ms)
{
    tv.tv_sec += ms / 1000;
    tv.tv_usec += (ms % 1000) * 1000;
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec++;
        tv.tv_usec -= 1000000;
    }
    return tv;
}

// A recycled entry keeps its old count and expiry, so the caller must set them.
timer_entry *take_entry()
{
    if (timer_entry *e = free_list) {
        free_list = e->next;
        return e;
    }
    return new (std::nothrow) timer_entry;
}

void release_entry(timer_entry *e)
{
    e->timer = nullptr;
    e->next = free_list;
    free_list = e;
}

// Entries of the same millisecond keep their order of insertion.
void timer_insert(timer_entry *e)
{
    // Walks the links rather than the entries, so inserting at the head needs no special case.
    timer_entry **at = &active_list;
    while (*at && tvcmp(&(*at)->expiry, &e->expiry) <= 0)
        at = &(*at)->next;
    e->next = *at;
    *at = e;
}

bool unlink_from(timer_entry **list, const struct timer *t)
{
    for (timer_entry **at = list; *at; at = &(*at)->next) {
        if ((*at)->timer == t) {
            timer_entry *e = *at;
            *at = e->next;
            release_entry(e);
            return true;
        }
    }
    return false;
}

bool timer_unlink(const struct timer *t)
{
    // A repeating timer stopped from its own callback is found in the pending list.
    return unlink_from(&active_list, t) || unlink_from(&pending_list, t);
}

void place(timer_entry *e)
{
    if (firing) {
        e->next = pending_list;
        pending_list = e;
    } else {
        timer_insert(e);
    }
}

int arm(struct timer *t, struct timeval expiry, int count)
{
    // The entry released here is the one taken next, so restarting an armed timer cannot fail for
    // lack of memory.
    timer_unlink(t);
    timer_entry *e = take_entry();
    if (!e)
        return -1;
    e->timer = t;
    e->expiry = expiry;
    e->count = count;
    place(e);
    return 0;
}

// Runs inside the signal handler, so the callback may only do what is allowed there.
void itimer_signal_handler(int)
{
    if (itimer_callback)
        itimer_callback(itimer_context);
}

void install_itimer_handler()
{
    struct sigaction action = {};
    action.sa_handler = itimer_signal_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

// Zero or less gives a zero time, which disarms the timer as first expiry and makes it fire once
// as interval.
struct timeval real_interval(int ms)
{
    int64_t us = ms > 0 ? app_clock_real_us(int64_t(ms) * 1000) : 0;
    struct timeval tv;
    tv.tv_sec = time_t(us / 1000000);
    tv.tv_usec = suseconds_t(us % 1000000);
    return tv;
}

} // namespace

struct timer *_create_timer(uint32_t interval, void *context, timer_callback callback, const char *name)
{
    return new (std::nothrow) timer{interval, context, callback, name};
}

struct timer *create_timer(uint32_t interval, void *context, timer_callback callback)
{
    return _create_timer(interval, context, callback, nullptr);
}

void set_timer_interval(struct timer *t, uint32_t ms)
{
    t->interval = ms;
}

void set_timer_callback(struct timer *t, timer_callback callback)
{
    t->callback = callback;
}

int start_timer(struct timer *t, int count)
{
    return arm(t, add_ms(app_clock_timeval(), t->interval), count);
}

int set_timeout(struct timer *t, struct timeval when)
{
    // `when` is a time of day; the timers run on the monotonic clock, so
    // arm for the distance from now. In 128 bits, any time of day fits; the
    // expiry is held within the clock's range.
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    __int128 delay_us = (__int128(when.tv_sec) - wall.tv_sec) * 1000000 + (when.tv_usec - wall.tv_usec);
    int64_t now_us = app_clock_us();
    int64_t expiry_us = now_us + int64_t(std::clamp<__int128>(delay_us, 0, INT64_MAX - now_us));
    struct timeval expiry;
    expiry.tv_sec = time_t(expiry_us / 1000000);
    expiry.tv_usec = suseconds_t(expiry_us % 1000000);
    return arm(t, expiry, 1);
}

int stop_timer(struct timer *t)
{
    return timer_unlink(t) ? 0 : -1;
}

void destroy_timer(struct timer *t)
{
    if (!t)
        return;
    timer_unlink(t);
    delete t;
}

int timer_check_timeout()
{
    struct timeval now = app_clock_timeval();
    firing++;
    while (active_list && tvcmp(&active_list->expiry, &now) <= 0) {
        timer_entry *e = active_list;
        // Unlinked before the callback runs, which may therefore stop, restart or destroy any
        // timer, its own included.
        active_list = e->next;
        struct timer *t = e->timer;
        // Counts of 0 and below repeat for ever: only positive ones count down
        // (a negative count counted down would wrap to a positive one).
        if (e->count > 0 && --e->count == 0) {
            release_entry(e);
        } else {
            // Counted from the present, not from the old expiry: with an interval of 10, a timer
            // due at 10 but fired at 25 is next due at 35, and missed periods are not made up.
            e->expiry = add_ms(app_clock_timeval(), t->interval);
            e->next = pending_list;
            pending_list = e;
        }
        if (t->callback)
            t->callback(t->context);
    }
    // A callback may run a pass of its own; only the outermost one merges the pending entries.
    if (--firing == 0) {
        while (timer_entry *e = pending_list) {
            pending_list = e->next;
            timer_insert(e);
        }
    }
    if (!active_list)
        return -1;
    // Read again because the callbacks may have taken time; an expiry passed meanwhile gives 0.
    struct timeval later = app_clock_timeval();
    int wait = tvcmp(&active_list->expiry, &later);
    return wait > 0 ? wait : 0;
}

int tvcmp(const struct timeval *a, const struct timeval *b)
{
    int64_t ms = int64_t(a->tv_sec - b->tv_sec) * 1000 + (a->tv_usec - b->tv_usec) / 1000;
    return int(std::clamp<int64_t>(ms, INT_MIN, INT_MAX));
}

void tvsub(const struct timeval *a, const struct timeval *b, struct timeval *result)
{
    result->tv_sec = a->tv_sec - b->tv_sec;
    result->tv_usec = a->tv_usec - b->tv_usec;
    if (result->tv_usec < 0) {
        result->tv_sec--;
        result->tv_usec += 1000000;
    }
}

int register_itimer(void *context, timer_callback callback)
{
    itimer_context = context;
    itimer_callback = callback;
    install_itimer_handler();
    return 0;
}

int start_itimer(int first, int interval)
{
    // Installed here too, so that SIGALRM does not end the process if nothing was registered.
    install_itimer_handler();
    struct itimerval value;
    value.it_value = real_interval(first);
    value.it_interval = real_interval(interval);
    return setitimer(ITIMER_REAL, &value, nullptr);
}

int stop_itimer()
{
    // A zero it_value disarms the timer.
    struct itimerval value = {};
    return setitimer(ITIMER_REAL, &value, nullptr);
}
