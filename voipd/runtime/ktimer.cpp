/*
 * Keeps callbacks in a list ordered by expiry and runs those that are due. ktimer_set adds an
 * item, ktimer_get_timeout tells the caller how long it may sleep, and ktimer_run takes items off
 * the head until the first one is not yet due. An item has no handle, so ktimer_reset finds it by
 * its callback and argument.
 */
#include "runtime/ktimer.h"

#include <climits>
#include <cstdlib>

#include "clock.h"

int64_t ktimer_now_us() { return app_clock_us(); }

int ktimer_item_cmp(const void *a, const void *b)
{
    auto *x = static_cast<const ktimer_item *>(a);
    auto *y = static_cast<const ktimer_item *>(b);
    if (!x || !y || x->expiry_us == y->expiry_us)
        return 0;
    return x->expiry_us > y->expiry_us ? 1 : -1;
}

int ktimer_item_destroy(void *item)
{
    if (!item)
        return -1;
    free(item);
    return 0;
}

int ktimer_init(ktimer *set, void *owner)
{
    *set = {};
    kobject_init(&set->obj, "ktimer", owner, ktimer_destroy);
    return klist_init(&set->timers, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
}

ktimer *ktimer_create(void *owner) { return kobject_create(ktimer_init, owner); }

int ktimer_destroy(void *p)
{
    auto *set = static_cast<ktimer *>(p);
    if (!set)
        return -1;
    klist_destroy(&set->timers);
    kobject_release(set);
    return 0;
}

int ktimer_set(ktimer *set, int ms, ktimer_cb callback, void *arg)
{
    auto *item = static_cast<ktimer_item *>(calloc(1, sizeof(ktimer_item)));
    if (!item)
        return -1;
    kobject_init(&item->obj, "ktimer_item", set, ktimer_item_destroy);
    item->obj.magic = KOBJ_MAGIC_HEAP;
    // Widened before the multiplication: an int product would overflow above 2147483 ms, about 36
    // minutes.
    item->expiry_us = ktimer_now_us() + int64_t(ms) * 1000;
    item->interval = ms;
    item->callback = callback;
    item->arg = arg;
    if (klist_insert(&set->timers, item) != 0) {
        free(item);
        return -1;
    }
    return 0;
}

namespace {
struct timer_key {
    ktimer_cb callback;
    void *arg;
};
}

static int same_pair(const void *item, const void *key)
{
    auto *t = static_cast<const ktimer_item *>(item);
    auto *k = static_cast<const timer_key *>(key);
    return t->callback == k->callback && t->arg == k->arg ? 0 : 1;
}

int ktimer_reset(ktimer *set, ktimer_cb callback, void *arg)
{
    timer_key key{callback, arg};
    klist_delete_ex(&set->timers, &key, same_pair);
    return 0;
}

int ktimer_get_timeout(ktimer *set)
{
    auto *first = static_cast<ktimer_item *>(klist_first(&set->timers));
    if (!first)
        return -1;
    int64_t ms = (first->expiry_us - ktimer_now_us()) / 1000;
    if (ms < 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

int ktimer_run(ktimer *set)
{
    for (;;) {
        int64_t now = ktimer_now_us();
        auto *first = static_cast<ktimer_item *>(klist_first(&set->timers));
        if (!first || first->expiry_us >= now)
            return 0;
        // Popped before the callback runs, so that a ktimer_reset for the same pair inside it
        // cannot free the item in use. Returning 1 still arms it again after such a reset.
        klist_pop(&set->timers);
        if (first->callback(first->arg) != 1) {
            ktimer_item_destroy(first);
            continue;
        }
        // With a 20 ms interval, an item due at 1000000 and run at 1005000 is next due at 1020000.
        // If run at 4000000, 3 s late, it drops the backlog and is next due at 4020000. Between
        // these, it runs repeatedly in this call until it has caught up.
        if (now - first->expiry_us > 2000000)
            first->expiry_us = now;
        first->expiry_us += int64_t(first->interval) * 1000;
        if (klist_insert(&set->timers, first) != 0)
            ktimer_item_destroy(first);
    }
}
