// Fatal signals and backtrace.
//
// signal_handler_init installs one handler for SIGILL, SIGABRT, SIGBUS and
// SIGSEGV. It writes "sighandler: " and the signal's text, then one line
// "#n: 0x<address>" for the program counter at the signal (#0) and for up
// to 19 return addresses of the interrupted code, innermost first, to
// standard error; then it lets the signal end the process as it would have
// without the handler (same status, same core dump).
#pragma once

void signal_handler_init();

// Walks the frame-pointer chain from `frame_pointer` (x86-64 records:
// caller's frame pointer, then return address) and stores up to `max`
// return addresses; stops at a record below `stack_limit`, a caller frame
// pointer of 0, one below the current record or one more than 1 MiB above
// it. Returns how many were stored.
int btrace_from(void *frame_pointer, void *stack_limit, void **addresses, int max);
int __btrace_from(void *frame_pointer, void *stack_limit, void **addresses, int max);

// The return addresses of the code that called the caller of btrace,
// innermost first; returns how many were stored.
int btrace(void **addresses, int max);

// The name of the function containing `address`; this library keeps no
// symbol table, so NULL.
const char *addr_to_name(void *address);

// Readies the backtrace so that the signal handler does not have to load
// anything. Returns 0.
int btrace_init();
