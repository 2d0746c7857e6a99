/*
 * Installs a handler for fatal signals that writes the signal's text and a stack listing to
 * standard error, then raises the signal again with its default action. The handler formats into
 * fixed stack buffers and uses plain write, since stdio and the heap may be unusable at that
 * point. Return addresses come from glibc's backtrace, or on x86-64 from btrace_from when the
 * interrupted code is not found there. signal_handler_init calls btrace_init before installing
 * anything, so the unwinder is loaded by the time a signal arrives.
 */
#include "sigtrace.h"

#include <csignal>
#include <cstdint>
#include <cstring>

#include <execinfo.h>
#include <sys/ucontext.h>
#include <unistd.h>

namespace {

constexpr int max_return_addresses = 19;
constexpr uintptr_t max_frame_distance = 0x100000;
// The handler's own frames and the signal trampoline come before the
// interrupted code in glibc's backtrace.
constexpr int backtrace_room = max_return_addresses + 32;

const int fatal_signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV};

const char *signal_text(int sig)
{
    switch (sig) {
    case SIGILL: return "Illegal instruction\n";
    case SIGABRT: return "Aborted\n";
    case SIGBUS: return "Bus error\n";
    case SIGSEGV: return "Sigment fault\n";
    default: return "\n";
    }
}

void write_text(const char *text)
{
    // Nothing useful can be done about a failed write here; keeping the result only quiets the
    // unused-result warning.
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// "#<n>: 0x<address, at least 8 hex digits>\n" without stdio.
void write_address_line(int n, const void *address)
{
    char line[48];
    char *p = line;
    *p++ = '#';
    char digits[12];
    int count = 0;
    // Digits come out lowest first and are copied back in reverse: 12 yields '2', '1' and prints
    // as "12". The do-while makes 0 print one digit.
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0)
        *p++ = digits[--count];
    *p++ = ':';
    *p++ = ' ';
    *p++ = '0';
    *p++ = 'x';
    uintptr_t value = reinterpret_cast<uintptr_t>(address);
    // Grows from 8 digits while higher bits remain: 0x1234 prints as 00001234, 0x7f0012345678
    // takes 12 digits. The width is tested before the shift because shifting by the type's full
    // width is undefined.
    int width = 8;
    while (width < int(2 * sizeof value) && (value >> (4 * width)) != 0)
        width++;
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        *p++ = "0123456789abcdef"[(value >> shift) & 0xf];
    *p++ = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, size_t(p - line));
    (void)ignored;
}

// The return addresses of the interrupted code: what follows the
// interrupted program counter in the unwinder's view of the stack, or the
// frame-pointer chain when the unwinder does not see it.
int interrupted_frames(const ucontext_t *context, void *pc, void **addresses)
{
    void *trace[backtrace_room];
    int depth = backtrace(trace, backtrace_room);
    // Entries before the one equal to `pc` belong to the handler and the signal trampoline.
    // Copying starts one past the match, as the handler prints `pc` itself as #0.
    for (int i = 0; i < depth; i++) {
        if (trace[i] != pc)
            continue;
        int n = 0;
        while (n < max_return_addresses && i + 1 + n < depth) {
            addresses[n] = trace[i + 1 + n];
            n++;
        }
        return n;
    }
#if defined(__x86_64__)
    // Taken when `pc` is not in the trace, as after a jump to a bad address. The interrupted stack
    // pointer is the lower bound for the first record.
    void *fp = reinterpret_cast<void *>(context->uc_mcontext.gregs[REG_RBP]);
    void *sp = reinterpret_cast<void *>(context->uc_mcontext.gregs[REG_RSP]);
    return btrace_from(fp, sp, addresses, max_return_addresses);
#else
    (void)context;
    return 0;
#endif
}

void *interrupted_pc(const ucontext_t *context)
{
#if defined(__x86_64__)
    return reinterpret_cast<void *>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void *>(context->uc_mcontext.pc);
#elif defined(__arm__)
    return reinterpret_cast<void *>(context->uc_mcontext.arm_pc);
#else
    (void)context;
    return nullptr;
#endif
}

void fatal_signal_handler(int sig, siginfo_t *, void *raw_context)
{
    // Must come before the kill at the end, or the raised signal would enter this handler again.
    signal(sig, SIG_DFL);
    write_text("sighandler: ");
    write_text(signal_text(sig));

    const ucontext_t *context = static_cast<const ucontext_t *>(raw_context);
    void *pc = interrupted_pc(context);
    void *addresses[max_return_addresses];
    int n = interrupted_frames(context, pc, addresses);
    write_address_line(0, pc);
    for (int i = 0; i < n; i++)
        write_address_line(i + 1, addresses[i]);

    // The signal is blocked while its own handler runs, so this one stays pending and takes its
    // default action once the handler returns.
    kill(getpid(), sig);
}

// Laid over raw stack memory, so the order of the members is fixed.
struct frame_record {
    frame_record *caller;
    void *return_address;
};

} // namespace

void signal_handler_init()
{
    btrace_init();
    struct sigaction action = {};
    action.sa_sigaction = fatal_signal_handler;
    // SA_SIGINFO selects the three-argument handler, whose last argument carries the saved
    // registers.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int sig : fatal_signals)
        sigaction(sig, &action, nullptr);
}

int btrace_from(void *frame_pointer, void *stack_limit, void **addresses, int max)
{
    int n = 0;
    auto *record = static_cast<frame_record *>(frame_pointer);
    while (record && n < max && reinterpret_cast<uintptr_t>(record) >= reinterpret_cast<uintptr_t>(stack_limit)) {
        addresses[n++] = record->return_address;
        uintptr_t here = reinterpret_cast<uintptr_t>(record);
        uintptr_t caller = reinterpret_cast<uintptr_t>(record->caller);
        // Stacks grow downwards, so a caller's record is expected above the current one; anything
        // else ends the chain. The current return address is already stored by then and stays in
        // the result.
        if (caller == 0 || caller < here || caller - here > max_frame_distance)
            break;
        record = record->caller;
    }
    return n;
}

int __btrace_from(void *frame_pointer, void *stack_limit, void **addresses, int max)
{
    return btrace_from(frame_pointer, stack_limit, addresses, max);
}

// Must stay out of line: inlined, __builtin_return_address(0) would refer to the caller's frame
// instead of this one.
__attribute__((noinline)) int btrace(void **addresses, int max)
{
    if (max <= 0)
        return 0;
    // Skip the unwinder's own frames, this one and the caller's: the trace
    // goes on after the return address into our caller.
    void *into_caller = __builtin_return_address(0);
    void *trace[backtrace_room + 64];
    int depth = backtrace(trace, backtrace_room + 64);
    int from = 0;
    while (from < depth && trace[from] != into_caller)
        from++;
    // Starts after the matching entry. When the unwinder does not report that address, the whole
    // trace is returned, including this function's own frames.
    from = from < depth ? from + 1 : 0;
    int n = 0;
    for (int i = from; i < depth && n < max; i++)
        addresses[n++] = trace[i];
    return n;
}

const char *addr_to_name(void *)
{
    return nullptr;
}

int btrace_init()
{
    // The first backtrace loads the unwinder; do it outside signal context.
    void *warm_up[2];
    backtrace(warm_up, 2);
    return 0;
}
