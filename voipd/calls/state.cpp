/*
 * Looks up the row for the current state and event in a table and runs its handler; the new state
 * is stored only after the handler returns 0, and before notify runs.
 */
#include "calls/state.h"

int state_proc_event(const state_handle *handle, int event, int32_t *state, void *obj)
{
    if (!handle || !state)
        return -1;
    for (const state_entry *e = handle->entries; e && e->ops; e++) {
        if (e->state != *state)
            continue;
        for (const state_op *op = e->ops; op->handler; op++) {
            if (op->event != event)
                continue;
            if (op->handler(obj) != 0)
                return -1;
            *state = op->next;
            if (handle->notify)
                handle->notify(obj);
            return 0;
        }
    }
    return -1;
}
