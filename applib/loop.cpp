#include "loop.h"

#include "applog.h"
#include "clock.h"
#include "options.h"
#include "root.h"
#include "scheduler.h"
#include "sigtrace.h"
#include "timer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

struct sock_slot {
    void *context;
    sock_handler handler;
};

constexpr int table_step = 16;
constexpr int ending_passes = 1000;
constexpr int quit_flag = 0x100;

// The registry: poll entries and handlers, parallel, indexed by slot.
std::vector<struct pollfd> pfds;
std::vector<sock_slot> slots;
int pfd_count;   // slots in use
int pfd_size;    // capacity of both arrays
int pfd_defrag;  // slots dropped since the last compaction
int dispatching; // depth of dispatch passes in progress

volatile sig_atomic_t quit_word;

int loop_type;
int loop_interval = 20000;

std::string program_name;

bool matches(int i, int fd, void *context, sock_handler handler)
{
    return pfds[size_t(i)].fd == fd && slots[size_t(i)].context == context && slots[size_t(i)].handler == handler;
}

void drop_slot(int i)
{
    pfds[size_t(i)].fd = -1;
    pfds[size_t(i)].events = 0;
    pfd_defrag++;
}

bool grow_table()
{
    try {
        pfds.resize(size_t(pfd_size + table_step));
        slots.resize(size_t(pfd_size + table_step));
    } catch (const std::bad_alloc &) {
        return false;
    }
    pfd_size += table_step;
    return true;
}

void compact()
{
    // Slot indices must stay valid while handlers of a pass are running
    // (a handler may drive the loop itself).
    if (!pfd_defrag || dispatching)
        return;
    int kept = 0;
    for (int i = 0; i < pfd_count; i++) {
        if (pfds[size_t(i)].fd == -1)
            continue;
        if (kept != i) {
            pfds[size_t(kept)] = pfds[size_t(i)];
            slots[size_t(kept)] = slots[size_t(i)];
        }
        kept++;
    }
    pfd_count = kept;
    pfd_defrag = 0;
}

int event_flags(short revents)
{
    int flags = 0;
    if (revents & (POLLIN | POLLPRI))
        flags |= SOCK_EVENT_READ;
    if (revents & POLLOUT)
        flags |= SOCK_EVENT_WRITE;
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        flags |= SOCK_EVENT_ERROR;
    return flags;
}

void app_dispatch_events(int n)
{
    dispatching++;
    for (int i = 0; n != 0 && i < pfd_count; i++) {
        struct pollfd &p = pfds[size_t(i)];
        if (p.revents == 0 || p.fd < 0)
            continue;
        int flags = event_flags(p.revents);
        if (flags) {
            sock_slot slot = slots[size_t(i)];
            slot.handler(slot.context, flags, p.fd);
        }
        // The handler may have grown (moved) the arrays.
        pfds[size_t(i)].revents = 0;
        n--;
    }
    dispatching--;
}

// Compacts when due, polls every slot and dispatches; poll's result.
int poll_and_dispatch(int timeout_ms)
{
    compact();
    int n = poll(pfds.data(), nfds_t(pfd_count), app_clock_real_ms(timeout_ms));
    if (n > 0)
        app_dispatch_events(n);
    return n;
}

bool quitting()
{
    return quit_word != 0;
}

void run_timer_driven()
{
    while (!quitting()) {
        int n = poll_and_dispatch(0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (quitting())
            return;
        int wait = timer_check_timeout();
        if (quitting())
            return;
        poll_and_dispatch(wait);
    }
}

// The sleep of the sleeping loop. A signal ends it early, so SIGQUIT is
// seen at once. A negative interval sleeps not at all (as usleep's unsigned
// count it would be more than an hour), and a long one is not cut to the
// 32 bits of a useconds_t.
void sleep_interval()
{
    int64_t us = app_clock_real_us(loop_interval > 0 ? int64_t(loop_interval) * 1000 : 0);
    struct timespec ts;
    ts.tv_sec = time_t(us / 1000000);
    ts.tv_nsec = long(us % 1000000) * 1000;
    nanosleep(&ts, nullptr);
}

void run_sleeping()
{
    while (!quitting()) {
        int n = poll_and_dispatch(0);
        if (n > 0 && !quitting())
            continue;
        timer_check_timeout();
        if (quitting())
            return;
        compact();
        sleep_interval();
    }
}

void sigquit_handler(int)
{
    quit_word = quit_flag;
}

void app_atexit()
{
    // Buffered standard output would otherwise be lost with its descriptor.
    fflush(nullptr);
    flush_log_msg();
    for (int fd = 0; fd < 256; fd++) {
        fsync(fd);
        // Standard input, output and error stay open for the exit handlers
        // that run after this one.
        if (fd > 2)
            close(fd);
    }
}

unsigned int random_seed()
{
    unsigned int seed = 0;
    int fd = open(phone_path("/dev/urandom").c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        ssize_t got = read(fd, &seed, sizeof seed);
        close(fd);
        if (got == ssize_t(sizeof seed))
            return seed;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return unsigned(tv.tv_usec);
}

} // namespace

int app_init(int argc, char **argv, const struct app_opt_def *table, const char *name)
{
    program_name = name ? name : "";
    if (table && app_load_options(argc, argv, table, program_name.c_str()) < 0)
        exit(255);
    unsigned int seed = random_seed();
    srand(seed);
    srandom(seed);
    scheduler_init(&__app_thread_scheduler);
    setup_sighandler();
    atexit(app_atexit);
    return 0;
}

const char *app_program_name()
{
    return program_name.c_str();
}

int register_sock(int fd, int events, void *context, sock_handler handler)
{
    for (int i = 0; i < pfd_count; i++) {
        if (matches(i, fd, context, handler)) {
            pfds[size_t(i)].events = short(events);
            return i;
        }
    }
    if (pfd_count + 1 > pfd_size && !grow_table())
        return -1;
    pfds[size_t(pfd_count)] = {fd, short(events), 0};
    slots[size_t(pfd_count)] = {context, handler};
    return ++pfd_count;
}

void unregister_sock(int fd, void *context, sock_handler handler)
{
    int i = find_registered_sock(fd, context, handler);
    if (i >= 0)
        drop_slot(i);
}

void unregister_object(void *context)
{
    for (int i = 0; i < pfd_count; i++) {
        if (pfds[size_t(i)].fd != -1 && slots[size_t(i)].context == context)
            drop_slot(i);
    }
    cancel_all_task(context);
}

int find_registered_sock(int fd, void *context, sock_handler handler)
{
    if (fd == -1)
        return -1;
    for (int i = 0; i < pfd_count; i++) {
        if (matches(i, fd, context, handler))
            return i;
    }
    return -1;
}

int app_run()
{
    if (loop_type == 1)
        run_sleeping();
    else
        run_timer_driven();
    for (int pass = 0; pass < ending_passes; pass++)
        timer_check_timeout();
    return quit_word & 0xff;
}

void app_quit(int code)
{
    quit_word = (code & 0xff) | quit_flag;
}

int app_set_loop_type(int type, const int *interval)
{
    if (type != 0 && type != 1)
        return -1;
    loop_type = type;
    if (type == 1 && interval)
        loop_interval = *interval;
    return 0;
}

int _app_schedule()
{
    poll_and_dispatch(0);
    return timer_check_timeout();
}

void setup_sighandler()
{
    signal_handler_init();
    struct sigaction action = {};
    action.sa_handler = sigquit_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGQUIT, &action, nullptr);
}

int app_sock_table_size()
{
    return pfd_size;
}
