// Process services: a service whose program word names no built-in kind
// runs as a child process of supd. Child exits travel from the SIGCHLD
// handler through a pipe into the event loop; an exit is logged, written to
// the service's exit log and reported to the supervisor, which restarts the
// service. Also runs the init scripts of the built-in services.
#pragma once

#include "supervisor.h"

#include <string>

#include <sys/types.h>

// Sets up child-exit delivery (SIGCHLD handler, pipe, loop registration);
// done once, from start-up on. 0, or -1 when it fails.
int proc_svcent_signal_init();

svcent *create_process_svcent(supd_service *slot, const std::string &name, const std::string &program);

// A signal number 1 to 62 for a signal name or number, or -1.
int parse_sigspec(const char *text);

// The path of `program`: the word itself when it contains '/', otherwise
// the first executable "/bin", "/sbin", "/usr/bin" or "/usr/sbin" entry;
// empty when none is executable. The result lies inside the root.
std::string proc_find_program(const std::string &program);

// Starts the program at `path` (inside the root) with an argument vector
// holding only the path, not watched; its exit is collected and ignored.
// The child's pid, or -1 when no child can be created.
pid_t proc_spawn(const std::string &path);

// Runs "/etc/rc.d/init.d/NAME" (or "NAME.ACTION" with an action). Without
// `wait`, returns the child's pid; with it, its exit code (-1 when killed by
// a signal). -1 when no child can be created.
pid_t run_script(const std::string &name, const char *action, bool wait);

// Waits up to `grace_ms` (clock time) for every service process, running or
// given up by its entry, to exit; kills those still running then. For the
// end of supd, after its services were stopped.
void proc_end_children(int grace_ms);

// Calls `done(context, status)` from the loop once child `pid` has exited
// (init scripts). At most one watch per pid.
using proc_exit_fn = void (*)(void *context, int status);
void proc_watch_exit(pid_t pid, void *context, proc_exit_fn done);
void proc_unwatch_exit(void *context);
