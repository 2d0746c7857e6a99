// voipd's log: one line per call on standard error. Values from outside
// are always passed as arguments, never as the format.
#pragma once

#include <cstdarg>
#include <cstddef>

extern int gi_log_quiet;  // non-zero: nothing is written (benchmarks)

// While held, lines are kept and written together by vlog_flush (and at
// exit): the main loop holds them and flushes before each wait, so that a
// loop pass costs one write rather than one per line.
void vlog_hold(bool on);
void vlog_flush();

void vlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs a SIP message under a title line, with the values of Authorization
// and Proxy-Authorization headers left out.
void vlog_sip(const char *title, const char *text, size_t len);
