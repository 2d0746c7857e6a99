// Deferred calls: a handler queues a task, and the event loop runs it
// later, one task per loop turn, from a 0 ms timer of the scheduler. Lower
// priority values run first; equal priorities in the order queued. There is
// at most one task per (context, callback): queuing the pair again replaces
// the earlier task and moves it to its new place.
#pragma once

#include <cstdint>

struct timer;

typedef void (*task_callback)(void *context);

struct scheduler_task {
    int32_t priority;
    void *context;
    task_callback callback;
    scheduler_task *next;
};

struct scheduler {
    struct timer *timer;  // created on first need
    scheduler_task *tasks;
};

// The process's scheduler (zero-initialised: ready without scheduler_init).
extern scheduler __app_thread_scheduler;

void scheduler_init(scheduler *s);
// Queues callback(context); 0, or -1 when no task can be allocated.
int scheduler_add_task(scheduler *s, void *context, task_callback callback, int priority);
// 0, or -1 when no such task is queued.
int scheduler_delete_task(scheduler *s, void *context, task_callback callback);
void scheduler_delete_all(scheduler *s, void *context);
// Starts the timer (also with no task queued): start_timer's result, or -1
// when the timer cannot be created.
int scheduler_enable(scheduler *s);
// Stops the timer; queued tasks wait for scheduler_enable. Returns 0.
int scheduler_disable(scheduler *s);
// Frees every queued task and the timer.
void scheduler_release(scheduler *s);

// The same on __app_thread_scheduler.
int schedule_task(void *context, task_callback callback, int priority);
int cancel_task(void *context, task_callback callback);
void cancel_all_task(void *context);
int app_schedule(void *context, task_callback callback, int priority);
