// The event loop and its socket registry.
//
// A program calls app_init once, registers descriptors with register_sock
// and timers (timer.h), then calls app_run, which polls the registered
// descriptors, calls their handlers and runs due timers until the program
// asks it to stop. The registry is process-wide: one table per process.
//
// Handlers may register, re-register and drop registrations (their own or
// others') at any time, also while the loop is dispatching: registering
// appends, dropping only marks the slot, and the table is compacted only
// just before a poll. A slot added during a dispatch pass waits for the
// next poll; a slot dropped during it is not dispatched again.
#pragma once

struct app_opt_def;

// Event flags of register_sock (poll bits) and of the handler's `events`.
enum {
    SOCK_EVENT_READ = 1,
    SOCK_EVENT_WRITE = 4,
    SOCK_EVENT_ERROR = 8,
};

typedef void (*sock_handler)(void *context, int events, int fd);

// Start-up: remembers the program name, reads the options when `table` is
// given (exits with status 255 when the command line is refused), seeds
// rand and random, installs the fatal-signal and SIGQUIT handlers and the
// exit handler. Returns 0.
int app_init(int argc, char **argv, const struct app_opt_def *table, const char *name);
// The name given to app_init (empty before it).
const char *app_program_name();

// Watches `fd` for `events` (SOCK_EVENT_READ, SOCK_EVENT_WRITE or both).
// Registering the same (fd, context, handler) again only replaces its
// events and returns the slot's index; a new registration returns the
// number of slots in use (its index + 1). -1 when the table cannot grow.
int register_sock(int fd, int events, void *context, sock_handler handler);
// Drops the registration matching all three; unknown ones are ignored.
void unregister_sock(int fd, void *context, sock_handler handler);
// Drops every registration of `context` and cancels its deferred calls.
void unregister_object(void *context);
// The slot index of the registration, -1 when none.
int find_registered_sock(int fd, void *context, sock_handler handler);

// Runs the loop until app_quit or SIGQUIT; then fires timers that are due
// (1000 passes) and returns the low 8 bits of the quit code.
int app_run();
// Ends the loop with result code & 255. Safe from handlers, timer
// callbacks and signal handlers.
void app_quit(int code);

// Type 0: the timer-driven loop (default). Type 1: the sleeping loop, which
// sleeps *interval ms (20000 by default) after a turn with nothing ready.
// Returns 0, or -1 for another type (nothing changes).
int app_set_loop_type(int type, const int *interval);

// One non-blocking turn (compact, poll with time-out 0, dispatch, timers)
// for programs that drive the loop themselves; returns what
// timer_check_timeout returns.
int _app_schedule();

// Installs the fatal-signal handlers and the SIGQUIT handler.
void setup_sighandler();

// Capacity of the registry (grows 16 slots at a time).
int app_sock_table_size();
