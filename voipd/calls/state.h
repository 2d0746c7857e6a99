// The table-driven step that moves a line (or a transfer session) from
// state to state on an event.
#pragma once

#include <cstdint>

struct state_op {
    int32_t event;
    int (*handler)(void *obj);   // 0 accepts the transition
    const char *handler_name;    // for logs and for checking the tables
    int32_t next;
};

// One row, declared once: the handler's name is taken from the handler.
#define STATE_OP(event, handler, next) {event, handler, #handler, next}
#define STATE_OP_END {0, nullptr, nullptr, 0}

struct state_entry {
    int32_t state;
    const state_op *ops;         // the table ends with a row whose ops is none
};

struct state_handle {
    const state_entry *entries;
    void (*notify)(void *obj);   // after every committed transition, or none
};

// Runs the handler of `event` in the object's current state; 0 when the
// transition was committed, -1 otherwise (no row, or the handler refused).
int state_proc_event(const state_handle *handle, int event, int32_t *state, void *obj);
