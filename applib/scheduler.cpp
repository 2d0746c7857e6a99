/*
 * Runs queued callbacks one at a time from a timer, taking them from a linked list that insertion
 * keeps sorted by priority. Adding to an empty list starts the timer; a tick that leaves the list
 * empty stops it. List and timer handle live in the scheduler struct, without locking, so calls on
 * one scheduler must not overlap between threads.
 */
#include "scheduler.h"

#include "timer.h"

#include <new>

scheduler __app_thread_scheduler;

namespace {

void scheduler_callback(void *context)
{
    auto *s = static_cast<scheduler *>(context);
    // The task is unlinked and freed before its callback runs, so the callback may queue or cancel
    // tasks, even its own pair, without touching a node in use.
    if (scheduler_task *task = s->tasks) {
        s->tasks = task->next;
        void *task_context = task->context;
        task_callback callback = task->callback;
        delete task;
        callback(task_context);
        // Tested after the callback, which may itself have queued more work.
        if (s->tasks)
            return;
    }
    stop_timer(s->timer);
}

bool ensure_timer(scheduler *s)
{
    if (!s->timer)
        s->timer = _create_timer(0, s, scheduler_callback, "scheduler_callback");
    return s->timer != nullptr;
}

// Unlinks and frees the tasks that `match` accepts; true when one went.
template <typename Match>
bool remove_tasks(scheduler *s, Match match)
{
    bool removed = false;
    // `link` is the pointer that leads to the current task, so the head needs no special case.
    // After a removal it already leads to the next task and must not advance.
    for (scheduler_task **link = &s->tasks; *link;) {
        scheduler_task *task = *link;
        if (match(task)) {
            *link = task->next;
            delete task;
            removed = true;
        } else {
            link = &task->next;
        }
    }
    return removed;
}

} // namespace

void scheduler_init(scheduler *s)
{
    s->timer = nullptr;
    s->tasks = nullptr;
}

int scheduler_add_task(scheduler *s, void *context, task_callback callback, int priority)
{
    // Has to precede the was_empty test: if the replaced task was the only one, the list counts as
    // empty and the timer is started again.
    scheduler_delete_task(s, context, callback);
    auto *task = new (std::nothrow) scheduler_task{priority, context, callback, nullptr};
    if (!task)
        return -1;
    bool was_empty = s->tasks == nullptr;
    scheduler_task **link = &s->tasks;
    // Passing equal priorities keeps them in queue order: a new 5 added to 1, 5, 9 lands before
    // the 9.
    while (*link && (*link)->priority <= priority)
        link = &(*link)->next;
    task->next = *link;
    *link = task;
    if (was_empty && ensure_timer(s))
        start_timer(s->timer, -1);
    return 0;
}

int scheduler_delete_task(scheduler *s, void *context, task_callback callback)
{
    bool removed = remove_tasks(s, [&](const scheduler_task *t) {
        return t->context == context && t->callback == callback;
    });
    return removed ? 0 : -1;
}

void scheduler_delete_all(scheduler *s, void *context)
{
    remove_tasks(s, [&](const scheduler_task *t) { return t->context == context; });
}

int scheduler_enable(scheduler *s)
{
    if (!ensure_timer(s))
        return -1;
    return start_timer(s->timer, -1);
}

int scheduler_disable(scheduler *s)
{
    if (s->timer)
        stop_timer(s->timer);
    return 0;
}

void scheduler_release(scheduler *s)
{
    if (s->timer)
        destroy_timer(s->timer);
    // With the handle cleared, a later add or enable creates a new timer.
    s->timer = nullptr;
    remove_tasks(s, [](const scheduler_task *) { return true; });
}

int schedule_task(void *context, task_callback callback, int priority)
{
    return scheduler_add_task(&__app_thread_scheduler, context, callback, priority);
}

int cancel_task(void *context, task_callback callback)
{
    return scheduler_delete_task(&__app_thread_scheduler, context, callback);
}

void cancel_all_task(void *context)
{
    scheduler_delete_all(&__app_thread_scheduler, context);
}

int app_schedule(void *context, task_callback callback, int priority)
{
    return schedule_task(context, callback, priority);
}
