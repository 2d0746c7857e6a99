/*
 * Services run here as child processes, and their exits come back through a pipe. The SIGCHLD
 * handler collects an ended child and writes its pid and status to the pipe; the event loop reads
 * the record and offers it to a watch, then to the entry that runs the pid, or else to the orphan
 * a released entry left behind. A start forks a child or adopts such an orphan, and the supervisor
 * hears of it later, from the loop. The lists are changed outside the handler, which uses nothing
 * but the pipe, so they need no signal blocking.
 */
#include "procsvc.h"

#include "root.h"
#include "clock.h"
#include "loop.h"
#include "scheduler.h"
#include "supd_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int SIGNAL_DEATHS_MAX = 100;
constexpr size_t PROGRAM_PATH_MAX = 127;
constexpr int STARTED_TASK_PRIORITY = 16;
const char *const gsz_process_path[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin"};

struct proc_svcent : svcent {
    pid_t pid = 0;
    std::string path;
    int status = 0;
    int signal_deaths = 0;
    int sent_signal = 0;  // the last signal supd sent the current child
    bool start_reported = true;  // event 1 for the current child has gone out
};

// One record per exit, written whole by the signal handler.
struct child_exit {
    pid_t pid;
    int status;
};

// A child that is still running after its entry was released: still
// watched, and taken over by the next entry of its service.
struct orphan {
    pid_t pid;
    supd_service *slot;
    int signal_deaths;
    int sent_signal;
};

struct exit_watch {
    pid_t pid;
    void *context;
    proc_exit_fn done;
};

struct proc_kind {
    // Newest first. An entry is listed just while its pid is non-zero; proc_end_children relies on
    // this, since kill with pid 0 would hit supd's own process group.
    std::vector<proc_svcent *> running;
    std::vector<orphan> orphans;
    std::vector<exit_watch> watches;
    // The loop reads end 0 and the handler writes end 1; -1 means that proc_svcent_signal_init has
    // not opened the pipe yet.
    int giz_pipe[2] = {-1, -1};
};

proc_kind kind;

int proc_svcent_start(svcent *e, svcent_args argv);
int proc_svcent_stop(svcent *e, svcent_args args);
int proc_svcent_reload(svcent *e, svcent_args args);
void proc_svcent_release(svcent *e);

const svcent_ops process_svcent_ops = {proc_svcent_start, proc_svcent_stop, proc_svcent_reload, proc_svcent_release};

int proc_svcent_kill(proc_svcent *e, svcent_args args);

struct method {
    const char *name;
    int (*fn)(proc_svcent *e, svcent_args args);
};
const method stop_methods[] = {{"kill", proc_svcent_kill}};
const method reload_methods[] = {{"kill", proc_svcent_kill}};

template <size_t N>
const method *find_method(const method (&table)[N], const std::string &word)
{
    for (const method &m : table)
        if (word == m.name)
            return &m;
    return nullptr;
}

struct signal_name {
    const char *name;
    int number;
};
const signal_name signal_names[] = {
    {"SIGHUP", SIGHUP},     {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},   {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP},   {"SIGABRT", SIGABRT},     {"SIGBUS", SIGBUS},     {"SIGFPE", SIGFPE},
    {"SIGKILL", SIGKILL},   {"SIGUSR1", SIGUSR1},     {"SIGSEGV", SIGSEGV},   {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE},   {"SIGALRM", SIGALRM},     {"SIGTERM", SIGTERM},   {"SIGCHLD", SIGCHLD},
    {"SIGCONT", SIGCONT},   {"SIGSTOP", SIGSTOP},     {"SIGTSTP", SIGTSTP},   {"SIGTTIN", SIGTTIN},
    {"SIGTTOU", SIGTTOU},   {"SIGURG", SIGURG},       {"SIGXCPU", SIGXCPU},   {"SIGXFSZ", SIGXFSZ},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGWINCH", SIGWINCH}, {"SIGIO", SIGIO},
    {"SIGPWR", SIGPWR},     {"SIGSYS", SIGSYS},
    // The board's number, not the C library's run-time value.
    {"SIGRTMIN", 32},
};
constexpr int SIGRTMIN_NUMBER = 32;
constexpr int SIGRTMAX_NUMBER = 63;

void sig_handler(int)
{
    // The interrupted code may be about to read errno, which waitpid and write can change.
    int saved_errno = errno;
    // Several exits can merge into one SIGCHLD, so the handler goes on until no ended child is
    // left. It collects any child, also the scripts that run_script does not wait for.
    while (true) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        // The record is far smaller than PIPE_BUF, so the pipe takes it whole or not at all, and
        // the reader stays aligned to records.
        child_exit rec = {pid, status};
        if (write(kind.giz_pipe[1], &rec, sizeof rec) != sizeof rec)
            break;
    }
    errno = saved_errno;
}

void remove_running(proc_svcent *e)
{
    std::erase(kind.running, e);
}

proc_svcent *find_running(pid_t pid)
{
    for (proc_svcent *e : kind.running)
        if (e->pid == pid)
            return e;
    return nullptr;
}

// On standard error and on the console; standard error again when the
// console cannot be written.
void write_console(const std::string &text)
{
    (void)!write(2, text.data(), text.size());
    int fd = open(phone_path("/dev/ttyS0").c_str(), O_WRONLY | O_NOCTTY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) < 0)
        (void)!write(2, text.data(), text.size());
    if (fd >= 0)
        close(fd);
}

// Appends to the service's exit log only when it already exists as a
// regular file; a symbolic link there is not followed.
void append_exit_log(const std::string &service, int status)
{
    std::string path = phone_path("/tmp/log/" + service + ".svc.log");
    // Without O_CREAT a missing log stays missing. O_NONBLOCK makes the open fail at once on a
    // FIFO that has no reader, where it would otherwise wait.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char line[64];
        int n = WIFSIGNALED(status) ? snprintf(line, sizeof line, "kill by signal %d\n", WTERMSIG(status))
                                    : snprintf(line, sizeof line, "exited with %d\n", WEXITSTATUS(status));
        (void)!write(fd, line, size_t(n));
    }
    close(fd);
}

// Counts a death by signal; true once the service has died that way too
// often in a row. The signal that supd itself sent (a stop or a reload that
// ends the program) is no crash and leaves the count as it is.
bool count_exit(const std::string &service, int status, int sent_signal, int &signal_deaths)
{
    if (!WIFSIGNALED(status)) {
        supd_log_info("proc %s exited with status: %d", service.c_str(), status);
        signal_deaths = 0;
        return false;
    }
    supd_log_info("proc %s kill by signal %d", service.c_str(), WTERMSIG(status));
    if (WTERMSIG(status) == sent_signal)
        return false;
    // Counted deaths 1 to 100 give false, and the 101st gives true.
    return ++signal_deaths > SIGNAL_DEATHS_MAX;
}

int send_signal(proc_svcent *e, int sig)
{
    e->sent_signal = sig;
    return kill(e->pid, sig);
}

void ask_for_reboot(supd *sup, const std::string &service)
{
    write_console("FATAL: proc " + service + " go into non-recoverable state!!! reboot...\n");
    supd_start_service(sup, "reboot");
}

void process_exit(proc_svcent *e, int status)
{
    supd_service *slot = e->slot;
    if (count_exit(e->name, status, e->sent_signal, e->signal_deaths))
        ask_for_reboot(slot->owner, e->name);
    append_exit_log(e->name, status);
    // The entry leaves the list and loses its pid before the callback, because proc_svcent_start
    // does nothing while a pid is set, and a start made from within the callback would be lost.
    remove_running(e);
    e->pid = 0;
    e->status = 0;
    e->sent_signal = 0;
    // A stop by method has already set SVCENT_STOPPED, so its exit sends no event; an exit that
    // nobody asked for does.
    if (e->state != SVCENT_STOPPED) {
        e->state = SVCENT_STOPPED;
        supd_processServiceCallback(slot, SVC_EVENT_STOPPED);
    }
}

bool orphan_exit(pid_t pid, int status)
{
    auto it = std::find_if(kind.orphans.begin(), kind.orphans.end(), [&](const orphan &o) { return o.pid == pid; });
    if (it == kind.orphans.end())
        return false;
    // Copied first, as the erase invalidates the iterator. The orphan holds a plain slot pointer,
    // so the slot has to outlive the child. No event is sent, since the entry that ran the child
    // is gone.
    orphan o = *it;
    kind.orphans.erase(it);
    std::string service = o.slot->name;
    if (count_exit(service, status, o.sent_signal, o.signal_deaths))
        ask_for_reboot(o.slot->owner, service);
    append_exit_log(service, status);
    return true;
}

void notify_watch(pid_t pid, int status)
{
    auto it = std::find_if(kind.watches.begin(), kind.watches.end(), [&](const exit_watch &w) { return w.pid == pid; });
    if (it == kind.watches.end())
        return;
    // Taken off the list before the call, so that the function can add or remove watches, which
    // may move the elements. One exit tells one watch, the oldest for that pid.
    exit_watch w = *it;
    kind.watches.erase(it);
    w.done(w.context, status);
}

void proc_svcent_signalCallback(void *, int, int fd)
{
    child_exit rec;
    ssize_t n;
    while ((n = read(fd, &rec, sizeof rec)) == ssize_t(sizeof rec)) {
        supd_log_info("read %d byte from pipe, pid: %d", int(n), int(rec.pid));
        notify_watch(rec.pid, rec.status);
        if (proc_svcent *e = find_running(rec.pid))
            process_exit(e, rec.status);
        else
            orphan_exit(rec.pid, rec.status);
    }
}

// One run reports the starts pending so far, and further runs scheduled for the same starts find
// nothing left to do. The callbacks can change the running list, hence the copy. An entry is
// searched for in the list before start_reported is read, because a released one must not be
// dereferenced.
void report_started(void *)
{
    // In the order they were started (the list has the newest first).
    std::vector<proc_svcent *> started;
    for (auto it = kind.running.rbegin(); it != kind.running.rend(); ++it)
        if (!(*it)->start_reported)
            started.push_back(*it);
    for (proc_svcent *e : started) {
        // An earlier callback may have stopped or released it meanwhile.
        if (std::find(kind.running.begin(), kind.running.end(), e) == kind.running.end() || e->start_reported)
            continue;
        e->start_reported = true;
        e->state = SVCENT_RUNNING;
        supd_processServiceCallback(e->slot, SVC_EVENT_STARTED);
    }
}

void list_started(proc_svcent *e)
{
    kind.running.insert(kind.running.begin(), e);
    // A new child, not yet reported running: its exit, even one that the
    // loop sees before the report, is a stop by itself, also after a restart
    // (the state left by the last exit would hide it).
    e->state = SVCENT_CREATED;
    e->start_reported = false;
    // Reported from the loop, after the caller has returned.
    app_schedule(&kind, report_started, STARTED_TASK_PRIORITY);
}

// In the child, between fork and exec: a clean signal state and no
// descriptors of supd's beyond the standard three.
[[noreturn]] void exec_child(const std::string &path, const std::vector<char *> &argv)
{
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the signal mask both outlast an exec, and run_script forks with SIGCHLD
    // blocked, so both are put back here.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_range(3, ~0U, 0);
    execv(path.c_str(), argv.data());
    // A forked copy of the single-threaded supd: its log is safe to use.
    supd_log_syserr();
    // _exit skips the exit handlers and the unflushed output copied from supd. The parent sees an
    // ordinary exit with status 255, not a death by signal.
    _exit(255);
}

std::vector<char *> exec_vector(svcent_args args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The child goes on with the arguments it was first started with; those of the new start are not
// used. Its death count and last signal come along, so a release followed by a start does not wipe
// the crash history.
bool adopt_orphan(proc_svcent *e)
{
    auto it = std::find_if(kind.orphans.begin(), kind.orphans.end(), [&](const orphan &o) { return o.slot == e->slot; });
    if (it == kind.orphans.end())
        return false;
    e->pid = it->pid;
    e->signal_deaths = it->signal_deaths;
    e->sent_signal = it->sent_signal;
    kind.orphans.erase(it);
    supd_log_info("process pid: %d", int(e->pid));
    list_started(e);
    return true;
}

int proc_svcent_start(svcent *base, svcent_args argv)
{
    auto *e = static_cast<proc_svcent *>(base);
    // A child that was told to stop keeps its pid here until its exit is read, so no second copy
    // starts beside it.
    if (e->pid || e->state == SVCENT_RUNNING)
        return 0;
    if (adopt_orphan(e))
        return 0;
    std::vector<char *> args = exec_vector(argv);
    pid_t pid = fork();
    if (pid < 0) {
        supd_log_syserr();
        return -1;
    }
    if (pid == 0)
        exec_child(e->path, args);
    e->pid = pid;
    supd_log_info("process pid: %d", int(pid));
    list_started(e);
    return 0;
}

int proc_svcent_kill(proc_svcent *e, svcent_args args)
{
    if (!e->pid)
        return 0;
    supd_log_info("signal name : %s", args.empty() ? "" : args.front().c_str());
    int sig = args.empty() ? -1 : parse_sigspec(args.front().c_str());
    if (sig < 0) {
        supd_log_failed();
        return -1;
    }
    supd_log_info("stop service pid %d, signal %d", int(e->pid), sig);
    if (send_signal(e, sig) < 0) {
        supd_log_failed();
        return -1;
    }
    return 0;
}

int proc_svcent_stop(svcent *base, svcent_args args)
{
    auto *e = static_cast<proc_svcent *>(base);
    if (e->state == SVCENT_STOPPED)
        return 0;
    // Without arguments the state stays as it is, so process_exit reports the stop once the child
    // has ended. With a method the state is set before the signal goes out, and the exit then
    // sends no event.
    if (args.empty()) {
        if (e->pid)
            send_signal(e, SIGTERM);
        return 0;
    }
    const method *m = find_method(stop_methods, args.front());
    if (!m)
        return 0;
    e->state = SVCENT_STOPPED;
    e->start_reported = true;  // stopped before it was reported running: no report now
    if (m->fn(e, args.subspan(1)) < 0) {
        supd_log_failed();
        return -1;
    }
    return 0;
}

int proc_svcent_reload(svcent *base, svcent_args args)
{
    auto *e = static_cast<proc_svcent *>(base);
    // The state is left alone: a program that SIGHUP ends is reported as stopped, but the death is
    // not counted as a crash.
    if (args.empty()) {
        if (e->pid)
            send_signal(e, SIGHUP);
        return 0;
    }
    const method *m = find_method(reload_methods, args.front());
    if (m && m->fn(e, args.subspan(1)) < 0) {
        supd_log_failed();
        return -1;
    }
    return 0;
}

void proc_svcent_release(svcent *base)
{
    auto *e = static_cast<proc_svcent *>(base);
    remove_running(e);
    if (e->pid)
        kind.orphans.push_back({e->pid, e->slot, e->signal_deaths, e->sent_signal});
    delete e;
}

// The decimal number at `text`, bounded far outside the signal range so
// that the arithmetic on it cannot overflow.
long signal_offset(const char *text)
{
    constexpr long bound = 1000;
    // strtol gives the largest long for a number that is too big; clamped, it makes 32 + 1000 =
    // 1032, which parse_sigspec refuses.
    return std::clamp(strtol(text, nullptr, 10), -bound, bound);
}

bool executable(const std::string &path)
{
    struct stat st;
    // A directory that can be searched passes the X_OK test too, hence the check of the file type.
    return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int proc_svcent_signal_init()
{
    if (kind.giz_pipe[0] >= 0)
        return 0;
    // The pipe has to exist before the handler is installed, as the first SIGCHLD may write to it.
    if (pipe2(kind.giz_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
        supd_log_failed();
        return -1;
    }
    struct sigaction sa = {};
    sa.sa_handler = sig_handler;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) < 0) {
        supd_log_failed();
        return -1;
    }
    register_sock(kind.giz_pipe[0], 1, &kind, proc_svcent_signalCallback);
    // Children that ended before the handler was in place.
    sig_handler(SIGCHLD);
    return 0;
}

std::string proc_find_program(const std::string &program)
{
    if (program.empty())
        return {};
    if (program.find('/') != std::string::npos) {
        if (program.size() > PROGRAM_PATH_MAX)
            return {};
        std::string path = phone_path(program);
        return executable(path) ? path : std::string();
    }
    for (const char *dir : gsz_process_path) {
        std::string device_path = std::string(dir) + "/" + program;
        // The limit is on the path before phone_path changes it. A name of 122 characters makes
        // 127 with "/bin/" and is tried there, but makes 128 with "/sbin/", so that directory is
        // passed over.
        if (device_path.size() > PROGRAM_PATH_MAX)
            continue;
        std::string path = phone_path(device_path);
        if (executable(path))
            return path;
    }
    return {};
}

svcent *create_process_svcent(supd_service *slot, const std::string &name, const std::string &program)
{
    if (proc_svcent_signal_init() < 0)
        supd_log_failed();
    std::string path = proc_find_program(program);
    if (path.empty()) {
        supd_log_info("can not find %s", program.c_str());
        return nullptr;
    }
    supd_log_info("process service path: %s", path.c_str());
    auto *e = svcent_new<proc_svcent>(&process_svcent_ops, slot, name);
    e->path = path;
    return e;
}

int parse_sigspec(const char *text)
{
    long sig = -1;
    if (isdigit((unsigned char)text[0]))
        sig = signal_offset(text);
    else if (strncasecmp(text, "SIGRTMIN+", 9) == 0)
        sig = SIGRTMIN_NUMBER + signal_offset(text + 9);
    else if (strncasecmp(text, "SIGRTMAX-", 9) == 0)
        sig = SIGRTMAX_NUMBER - signal_offset(text + 9);
    else
        for (const signal_name &s : signal_names)
            if (strcmp(text, s.name) == 0)
                sig = s.number;
    // "SIGRTMIN+2" gives 34 and "SIGRTMAX-1" gives 62, while "SIGRTMAX-0" gives 63 and is refused.
    // Those two prefixes match in upper or lower case; the names in the table must match exactly.
    if (sig < 1 || sig > 62) {
        supd_log_info("signal num out of range");
        return -1;
    }
    return int(sig);
}

pid_t proc_spawn(const std::string &path)
{
    std::vector<char *> argv = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0)
        exec_child(path, argv);
    return pid < 0 ? -1 : pid;
}

// The result depends on wait: without it the child's pid, with it the script's exit status from 0
// to 255. A failed fork gives -1 in both cases, and so does a death by signal while waiting, which
// holds up the event loop. Name "lan" with action "stop" runs /etc/rc.d/init.d/lan.stop; a null
// action adds no suffix.
pid_t run_script(const std::string &name, const char *action, bool wait)
{
    std::string device_path = "/etc/rc.d/init.d/" + name;
    if (action)
        device_path += std::string(".") + action;
    supd_log_info("run script: %s", device_path.c_str());
    std::string path = phone_path(device_path);
    if (!wait)
        return proc_spawn(path);
    std::vector<char *> argv = {path.data(), nullptr};
    // While waiting, the child's exit must not be collected by the handler.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(path, argv);
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (r < 0 || WIFSIGNALED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Gives the listed children grace_ms to end, without asking them to, and then sends SIGKILL to the
// rest. The records are read from the pipe right here, so these exits reach no watch, no entry and
// no exit log. Programs from proc_spawn are not listed and not waited for.
void proc_end_children(int grace_ms)
{
    std::vector<pid_t> left;
    for (proc_svcent *e : kind.running)
        left.push_back(e->pid);
    for (const orphan &o : kind.orphans)
        left.push_back(o.pid);
    int64_t deadline = app_clock_ms() + grace_ms;
    while (!left.empty() && app_clock_ms() < deadline) {
        pollfd pipe_end = {kind.giz_pipe[0], POLLIN, 0};
        poll(&pipe_end, 1, app_clock_real_ms(int(deadline - app_clock_ms())));
        child_exit rec;
        while (read(kind.giz_pipe[0], &rec, sizeof rec) == ssize_t(sizeof rec))
            std::erase(left, rec.pid);
    }
    for (pid_t pid : left) {
        supd_log_info("process %d still running, killed", int(pid));
        kill(pid, SIGKILL);
    }
    // Collected by the handler; only a child it has not seen yet is left.
    for (pid_t pid : left)
        waitpid(pid, nullptr, 0);
}

// Exits are handed out from the loop, so a watch set after proc_spawn is still in time if the
// caller has not returned to the loop in between.
void proc_watch_exit(pid_t pid, void *context, proc_exit_fn done)
{
    kind.watches.push_back({pid, context, done});
}

// Drops every watch with this context. The owner has to call it before freeing the context, as a
// watch keeps the plain pointer.
void proc_unwatch_exit(void *context)
{
    std::erase_if(kind.watches, [&](const exit_watch &w) { return w.context == context; });
}
