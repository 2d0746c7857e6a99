/*
 * Tests the application's event loop, from descriptor registrations and timers to process
 * start-up. The registry tests stay in this process and drive single passes with _app_schedule,
 * while the handlers append to a shared list that the tests compare. Tests of app_run and app_init
 * run in child processes, and the exit status carries the verdict back, because memory changed in
 * a child is lost to the parent. There, set-up comes first, then app_run loops until a handler or
 * signal has asked it to quit.
 */
#include "loop.h"

#include "clock.h"
#include "harness.h"
#include "options.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Call {
    void *context;
    int events;
    int fd;
};

// Entries stand in the order of dispatch. The address of this list also serves as a context in
// meddle; the counter of the same name in Meddler is unrelated.
std::vector<Call> calls;

void record(void *context, int events, int fd)
{
    calls.push_back({context, events, fd});
}

// The registry is process-wide: each test drops what it registered and
// compacts, so the next one starts from an empty table.
class Loop : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    // Registrations go before their descriptors are closed, so none is left on a number that may
    // be reused. Only those with this fixture as context are dropped, and only if fds is not
    // empty; a test that uses other contexts or keeps its descriptors out of fds must unregister
    // them itself.
    void TearDown() override
    {
        for (int fd : fds) {
            unregister_object(this);
            close(fd);
        }
        _app_schedule();
    }
    // Both ends start with room to send and nothing to read, so they are writable at once and
    // readable only after the peer has written.
    void socket_pair(int pair[2])
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
    }
    std::vector<int> fds;
};

TEST_F(Loop, DispatchesReadableWritableAndErrorEvents)
{
    int pair[2];
    socket_pair(pair);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Only the read end is handed to the tear-down, since the test closes the write end itself.
    fds.push_back(pipe_fds[0]);

    register_sock(pair[0], SOCK_EVENT_READ, this, record);
    _app_schedule();
    EXPECT_TRUE(calls.empty()) << "nothing to read yet";

    ASSERT_EQ(write(pair[1], "x", 1), 1);
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, this);
    EXPECT_EQ(calls[0].events, SOCK_EVENT_READ);
    EXPECT_EQ(calls[0].fd, pair[0]);

    // The same registration again only changes its events.
    EXPECT_EQ(register_sock(pair[0], SOCK_EVENT_WRITE, this, record), 0);
    calls.clear();
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events, SOCK_EVENT_WRITE);

    // The byte written above is still unread and there is room to send, so both conditions hold
    // and must arrive in a single call.
    register_sock(pair[0], SOCK_EVENT_READ | SOCK_EVENT_WRITE, this, record);
    calls.clear();
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events, SOCK_EVENT_READ | SOCK_EVENT_WRITE);

    // An empty pipe whose writer has gone reports only POLLHUP.
    unregister_sock(pair[0], this, record);
    register_sock(pipe_fds[0], SOCK_EVENT_READ, this, record);
    close(pipe_fds[1]);
    calls.clear();
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fd, pipe_fds[0]);
    EXPECT_EQ(calls[0].events, SOCK_EVENT_ERROR);
}

TEST_F(Loop, ClosedDescriptorIsReportedAsError)
{
    int pair[2];
    // The fixture's helper is avoided here because the tear-down would close these numbers a
    // second time.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[0]);
    close(pair[1]);
    register_sock(pair[0], SOCK_EVENT_READ, this, record);
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    // The error is delivered although only read events were asked for.
    EXPECT_EQ(calls[0].events, SOCK_EVENT_ERROR);
    unregister_sock(pair[0], this, record);
    _app_schedule();
}

TEST_F(Loop, RegistrationsAreKeptApartByContextAndHandlerAndTheTableGrowsBy16)
{
    int pair[2];
    socket_pair(pair);
    // The bytes are never read; they only supply distinct addresses. Sixteen of them together with
    // this fixture make 17 registrations, one more than 16 slots hold.
    char contexts[17];
    // A new registration returns how many there are with it, so this gives 1 and contexts[i] gives
    // i + 2. A lookup returns the slot counted from 0, which is why contexts[3] is found at 4.
    EXPECT_EQ(register_sock(pair[0], SOCK_EVENT_WRITE, this, record), 1);
    // Holds only while no earlier test in the process has grown the table past 16 slots, so a test
    // that registers more has to run later.
    EXPECT_EQ(app_sock_table_size(), 16);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(register_sock(pair[0], SOCK_EVENT_WRITE, &contexts[i], record), i + 2);
    EXPECT_EQ(app_sock_table_size(), 16);
    EXPECT_EQ(register_sock(pair[0], SOCK_EVENT_WRITE, &contexts[15], record), 17);
    EXPECT_EQ(app_sock_table_size(), 32);
    EXPECT_EQ(find_registered_sock(pair[0], &contexts[3], record), 4);
    EXPECT_EQ(find_registered_sock(pair[1], &contexts[3], record), -1);

    _app_schedule();
    EXPECT_EQ(calls.size(), 17u) << "each registration is dispatched on its own";

    for (int i = 0; i < 16; i++)
        unregister_sock(pair[0], &contexts[i], record);
    unregister_sock(pair[0], &contexts[0], record);  // unknown now: ignored
    // A dropped registration can no longer be found even before the next pass compacts the table.
    EXPECT_EQ(find_registered_sock(pair[0], &contexts[3], record), -1);
    calls.clear();
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, this);
    // Compacted: the survivor moved to slot 0.
    EXPECT_EQ(find_registered_sock(pair[0], this, record), 0);
    EXPECT_EQ(app_sock_table_size(), 32) << "the table never shrinks";
}

// Handlers that change the registry while the loop dispatches.
struct Meddler {
    explicit Meddler(int descriptor) : fd(descriptor) {}
    int fd;
    int calls = 0;
    std::vector<Meddler *> drop;  // registrations to drop when called
    bool drop_self = false;
    int register_fd = -1;         // a descriptor to register when called
    int grow_by = 0;              // registrations that force the table to move
};

// Acts on the fields of the Meddler passed as context. A registration is known by descriptor,
// context and handler together, so dropping one needs the same three values it was made with. The
// call is counted first, so a handler that drops itself still counts.
void meddle(void *context, int, int)
{
    auto *m = static_cast<Meddler *>(context);
    m->calls++;
    for (Meddler *other : m->drop)
        unregister_sock(other->fd, other, meddle);
    if (m->drop_self)
        unregister_sock(m->fd, m, meddle);
    if (m->register_fd >= 0)
        register_sock(m->register_fd, SOCK_EVENT_WRITE, &calls, record);
    // Each step gives another context address, so these are separate registrations on one
    // descriptor and not updates of a single one.
    for (int i = 0; i < m->grow_by; i++)
        register_sock(m->fd, SOCK_EVENT_WRITE, &m->drop + i, record);
}

TEST_F(Loop, HandlersMayDropThemselvesAndOthersDuringDispatch)
{
    int a[2], b[2];
    socket_pair(a);
    socket_pair(b);
    Meddler first(a[0]), second(b[0]);
    first.drop = {&second};
    first.drop_self = true;
    // Dispatch follows the order of registration, so first has to be registered before second for
    // its drop to hit an entry that is still waiting its turn. Both descriptors are writable, so
    // only the drop can keep second from being called.
    register_sock(first.fd, SOCK_EVENT_WRITE, &first, meddle);
    register_sock(second.fd, SOCK_EVENT_WRITE, &second, meddle);

    _app_schedule();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0) << "dropped by an earlier handler of the same pass";
    _app_schedule();
    EXPECT_EQ(first.calls, 1) << "a handler that dropped itself is not called again";
    EXPECT_EQ(find_registered_sock(first.fd, &first, meddle), -1);
}

TEST_F(Loop, RegistrationDuringDispatchWaitsForTheNextPollEvenWhenTheTableMoves)
{
    int a[2], b[2];
    socket_pair(a);
    socket_pair(b);
    Meddler m(a[0]);
    m.register_fd = b[0];
    // Two registrations, one for b[0] and these 40 make 43, which needs three blocks of 16 slots,
    // or 48.
    m.grow_by = 40;
    register_sock(m.fd, SOCK_EVENT_WRITE, &m, meddle);
    Meddler later(a[1]);
    register_sock(later.fd, SOCK_EVENT_WRITE, &later, meddle);

    _app_schedule();
    EXPECT_EQ(m.calls, 1);
    EXPECT_EQ(later.calls, 1) << "slots after the growing handler are still dispatched";
    EXPECT_TRUE(calls.empty()) << "new slots have no events before the next poll";
    // At least, not exactly: the table never shrinks, so an earlier test may have left it larger.
    EXPECT_GE(app_sock_table_size(), 48);

    // Turned off so that the second pass adds nothing and only dispatches what the first one
    // registered: b[0] once and a[0] 40 times, 41 records.
    m.register_fd = -1;
    m.grow_by = 0;
    _app_schedule();
    EXPECT_EQ(calls.size(), 41u);
    unregister_object(&calls);
    // These must be the same 40 addresses that meddle used, since the tear-down does not know
    // them.
    for (int i = 0; i < 40; i++)
        unregister_sock(m.fd, &m.drop + i, record);
    unregister_object(&m);
    unregister_object(&later);
}

TEST_F(Loop, UnregisterObjectDropsEveryRegistrationOfTheContext)
{
    int a[2];
    socket_pair(a);
    int other = 0;
    register_sock(a[0], SOCK_EVENT_WRITE, this, record);
    register_sock(a[1], SOCK_EVENT_WRITE, this, record);
    register_sock(a[1], SOCK_EVENT_WRITE, &other, record);
    // Goes by context alone: both descriptors of this fixture are dropped, while the entry of the
    // other context on the shared a[1] stays.
    unregister_object(this);
    _app_schedule();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, &other);
    unregister_object(&other);
}

TEST(LoopType, OnlyTypesZeroAndOne)
{
    int interval = 5;
    EXPECT_EQ(app_set_loop_type(2, &interval), -1);
    EXPECT_EQ(app_set_loop_type(-1, nullptr), -1);
    EXPECT_EQ(app_set_loop_type(1, nullptr), 0);
    // Type 0 is set last, so the process is left with it.
    EXPECT_EQ(app_set_loop_type(0, nullptr), 0);
}

// app_run ends only once per process, so each case runs in a child.
struct timer *volatile run_timer;  // kept reachable for the leak checker at the child's exit

TEST(AppRun, ReturnsTheLowBitsOfTheQuitCode)
{
    // The quit is asked for before the loop starts, so it has to be remembered. Of 300 = 256 + 44
    // the low eight bits leave 44.
    EXPECT_EXIT({ app_quit(300); std::exit(app_run()); }, ::testing::ExitedWithCode(44), "");
    // Adding 3 tells a returned 0 from a child that ended early with status 0.
    EXPECT_EXIT({ app_quit(0); std::exit(app_run() + 3); }, ::testing::ExitedWithCode(3), "");
}

void quit_signal(void *)
{
    kill(getpid(), SIGQUIT);
}

TEST(AppRun, SigquitEndsALoopWaitingWithoutTimers)
{
    // The handlers must be installed first: by default SIGQUIT would kill the child, and the
    // status of 0 + 5 would never appear.
    EXPECT_EXIT(
        {
            setup_sighandler();
            register_itimer(nullptr, quit_signal);  // no software timer is armed
            start_itimer(50, 0);
            std::exit(app_run() + 5);
        },
        ::testing::ExitedWithCode(5), "");
}

// Starts at 0 in the child, because the parent never runs the handler that counts it up.
int zero_timer_firings;

void count_then_quit(void *)
{
    // Compared for equality, so the quit is asked for once although the handler keeps being
    // called. Five firings up to the quit and 1000 after it make 1005.
    if (++zero_timer_firings == 5)
        app_quit(1);
}

TEST(AppRun, DueTimersStillFireAThousandTimesAfterQuit)
{
    EXPECT_EXIT(
        {
            run_timer = create_timer(0, nullptr, count_then_quit);
            start_timer(run_timer, -1);
            int result = app_run();
            std::exit(result == 1 && zero_timer_firings == 1005 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

int reads_seen;
int timer_firings;

// Never reads the byte, so the pipe stays ready on every turn and the loop never becomes idle
// before the quit.
void always_readable(void *, int, int)
{
    if (++reads_seen == 50)
        app_quit(7);
}

void count_timer(void *)
{
    timer_firings++;
}

TEST(AppRun, SleepingLoopRunsTimersOnlyWhenNothingIsReady)
{
    // In the child, status 2 means that the set-up failed and 1 that the code or a count was
    // wrong.
    EXPECT_EXIT(
        {
            int interval = 10;
            app_set_loop_type(1, &interval);
            int pipe_fds[2];
            if (pipe(pipe_fds) != 0 || write(pipe_fds[1], "x", 1) != 1)
                std::exit(2);
            register_sock(pipe_fds[0], SOCK_EVENT_READ, nullptr, always_readable);
            run_timer = create_timer(0, nullptr, count_timer);
            start_timer(run_timer, -1);
            int result = app_run();
            // While the pipe was ready no timer ran: only the turn that saw
            // the quit and the 1000 passes after it fired the timer.
            std::exit(result == 7 && reads_seen == 50 && timer_firings == 1001 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

void quit_three(void *)
{
    app_quit(3);
}

TEST(AppRun, SleepingLoopFiresTimersWhenIdle)
{
    // A negative interval does not sleep (alarm ends a loop that does).
    for (int interval : {5, -1}) {
        SCOPED_TRACE(interval);
        // The default action of SIGALRM is restored first, so a loop that hangs is killed after 10
        // s and the test fails where it would otherwise block.
        EXPECT_EXIT(
            {
                signal(SIGALRM, SIG_DFL);
                alarm(10);
                app_set_loop_type(1, &interval);
                run_timer = create_timer(30, nullptr, quit_three);
                start_timer(run_timer, 1);
                std::exit(app_run());
            },
            ::testing::ExitedWithCode(3), "");
    }
}

TEST(AppRun, LongTimersPassQuicklyUnderAClockScale)
{
    // At scale 100 the 30,000 ms timer is due after 300 ms of real time. The lower bound of 250 ms
    // allows for rounding, and 5 s is far below the unscaled 30 s.
    EXPECT_EXIT(
        {
            setenv("PHONE_CLOCK_SCALE", "100", 1);
            app_clock_reload();
            run_timer = create_timer(30000, nullptr, quit_three);
            start_timer(run_timer, 1);
            auto started = std::chrono::steady_clock::now();
            int result = app_run();
            auto took = std::chrono::steady_clock::now() - started;
            std::exit(result == 3 && took >= std::chrono::milliseconds(250) && took < std::chrono::seconds(5) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Writes nothing, despite its name: it takes one byte per call and quits with 9 on a q. Any other
// byte, a failed read or a mere error event leaves the loop running.
void write_then_quit(void *context, int events, int fd)
{
    (void)context;
    if (events & SOCK_EVENT_READ) {
        char byte;
        if (read(fd, &byte, 1) == 1 && byte == 'q')
            app_quit(9);
    }
}

void send_q(void *context)
{
    // The context points into the array of the test body, which stays alive because app_run is
    // called from that same scope.
    int fd = *static_cast<int *>(context);
    if (write(fd, "q", 1) != 1)
        std::exit(2);
}

TEST(AppRun, TimerDrivenLoopWakesForDescriptorsAndTimers)
{
    // Nothing is readable at first, so the loop has to wake for the timer after 40 ms; its handler
    // writes the q that makes pair[0] readable, and that handler quits. Status 9 therefore needs
    // both kinds of wake-up.
    EXPECT_EXIT(
        {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                std::exit(2);
            register_sock(pair[0], SOCK_EVENT_READ, nullptr, write_then_quit);
            run_timer = create_timer(40, &pair[1], send_q);
            start_timer(run_timer, 1);
            std::exit(app_run());
        },
        ::testing::ExitedWithCode(9), "");
}

} // namespace

namespace {

// The row of nulls ends the table, as app_init is given no count.
const app_opt_def vgw_like_options[] = {
    {"poll-inval", 'i', nullptr, APP_OPT_INT, "poll interval"},
    {nullptr, 0, nullptr, 0, nullptr},
};

void init_with_table(const char *option)
{
    char program[] = "vgw";
    // A writable copy, as argv takes non-const strings. It lives until the end of the function, so
    // an option value pointing into it would still be valid when compared.
    std::string given = option;
    char *argv[] = {program, given.data(), nullptr};
    int result = app_init(2, argv, vgw_like_options, "vgw");
    const char *value = app_getopt("poll-inval");
    bool read = result == 0 && value && std::string(value) == "250";
    std::exit(read && std::string(app_program_name()) == "vgw" ? 0 : 1);
}

TEST(AppInit, ReadsTheOptionTableAndEndsOnARefusedCommandLine)
{
    EXPECT_EXIT(init_with_table("--poll-inval=250"), ::testing::ExitedWithCode(0), "");
    // An option without its value makes app_init end the process itself: init_with_table exits
    // only with 0 or 1, so 255 cannot come from it.
    EXPECT_EXIT(init_with_table("--poll-inval"), ::testing::ExitedWithCode(255), "");
}

void init_without_table()
{
    // With no table the unknown option must not be refused.
    char program[] = "dispd", stray[] = "--whatever";
    char *argv[] = {program, stray, nullptr};
    if (app_init(2, argv, nullptr, "dispd") != 0)
        std::exit(1);
}

void quit_by_sigquit()
{
    init_without_table();
    // SIGQUIT now ends the loop instead of the process.
    kill(getpid(), SIGQUIT);
    // The signal came before the loop started, so the quit has to be kept until app_run, which
    // then returns 0.
    std::exit(app_run() == 0 ? 0 : 1);
}

// Volatile keeps the compiler from seeing the constant and dropping the store. Address 16 lies in
// the lowest page, which is normally not mapped.
volatile uintptr_t unmapped_address = 16;

void crash_after_init()
{
    init_without_table();
    *reinterpret_cast<volatile int *>(unmapped_address) = 1;
}

TEST(AppInit, WithoutATableInstallsTheSignalHandlers)
{
    EXPECT_EXIT(quit_by_sigquit(), ::testing::ExitedWithCode(0), "");
    // The handler writes its report to standard error, yet the child must still die of SIGSEGV so
    // that its parent sees a crash. The text is matched letter for letter, spelling included.
    EXPECT_EXIT(crash_after_init(), ::testing::KilledBySignal(SIGSEGV), "sighandler: Sigment fault\n#0: 0x");
}

void print_then_exit(const std::string &path)
{
    if (!freopen(path.c_str(), "w", stdout))
        std::exit(2);
    // Has to come before the first output on the stream. The line is far shorter than 4096 bytes,
    // so with full buffering it stays in memory until it is flushed at exit.
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    init_without_table();
    printf("open chanel: 1 PCMU\n");
    std::exit(0);
}

// Both generators start from the four bytes of the root's "/dev/urandom".
void seeded_from_the_root()
{
    init_without_table();
    // Drawn before the reseeding below, which would otherwise hide the seed that app_init set.
    // With glibc both generators share one state, so the later draws must come in the same order,
    // rand and then random.
    int first_rand = rand();
    long first_random = random();
    const unsigned int seed = 0x01020304;
    srand(seed);
    srandom(seed);
    std::exit(first_rand == rand() && first_random == random() ? 0 : 1);
}

TEST(AppInit, SeedsTheGeneratorsFromTheRandomDevice)
{
    harness::Root root;
    harness::InRoot in_root{root};
    std::filesystem::remove(root.at("/dev/urandom"));
    const unsigned int seed = 0x01020304;
    // The bytes are written in the machine's own order, so reading them back into an integer gives
    // the same seed.
    root.write_file("/dev/urandom", std::string(reinterpret_cast<const char *>(&seed), sizeof seed));
    EXPECT_EXIT(seeded_from_the_root(), ::testing::ExitedWithCode(0), "");
}

// Standard output written with stdio before exit reaches its file.
TEST(AppInit, ExitHandlerFlushesStandardOutput)
{
    std::string path = std::string(PHONE_BINARY_DIR) + "/app_init_stdout.txt";
    EXPECT_EXIT(print_then_exit(path), ::testing::ExitedWithCode(0), "");
    // Read after the child has ended, so only what really reached the file counts.
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    remove(path.c_str());
    EXPECT_STREQ(line, "open chanel: 1 PCMU\n");
}

} // namespace
