// Shared harness of the tests that cross programs.
//
//   harness::Root root;                       // fresh root directory
//   harness::Process p = root.start({"supd"}); // PHONE_ROOT set for it
//   ASSERT_TRUE(root.wait_for("/tmp/.syscfg-server"));
//   ...                                        // talk over real sockets
//   // p and everything it started are stopped when it goes out of scope
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace harness {

using namespace std::chrono_literals;

// A started program. It runs in a process group of its own, so stopping it
// also stops whatever it started. It is killed when the test process ends
// without stopping it (a crash), and inherits no descriptor of the test but
// its standard input, output and error.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process &&other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    Process &operator=(Process &&other) noexcept;
    ~Process() { stop(); }

    pid_t pid() const { return pid_; }
    bool running();
    // SIGTERM to the group, SIGKILL after `grace`; returns the wait status
    // of the program itself (-1 when it was not running).
    int stop(std::chrono::milliseconds grace = 2000ms);
    // Waits for the program to exit by itself; returns its wait status, or
    // -1 when it is still running after `timeout`.
    int wait(std::chrono::milliseconds timeout);
    void signal(int sig);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A fresh phone root directory under the build tree, with rootfs/ copied
// in and the built programs linked into its /usr/bin. Removed on
// destruction, or when the process that made it calls exit(), unless the
// test failed (then kept for inspection).
class Root {
public:
    explicit Root(bool with_rootfs = false);
    ~Root();
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    const std::string &path() const { return path_; }
    // `device_path` inside this root.
    std::string at(const std::string &device_path) const;

    // Starts a program of build/bin (or a path containing '/') with
    // PHONE_ROOT set to this root. `env` adds NAME=value entries.
    Process start(const std::vector<std::string> &argv,
                  const std::vector<std::string> &env = {},
                  const std::string &log_name = "") const;

    // Waits until `device_path` exists inside the root.
    bool wait_for(const std::string &device_path, std::chrono::milliseconds timeout = 5000ms) const;

    void write_file(const std::string &device_path, const std::string &content) const;
    // Makes a fixed-size device file of `size` bytes of `fill` (0xFF is
    // erased flash). Every root starts with erased registry devices.
    void make_device(const std::string &device_path, size_t size, unsigned char fill = 0xFF) const;
    std::string read_file(const std::string &device_path) const;

private:
    std::string path_;
};

// While it lives, the test process itself runs in `root`: PHONE_ROOT is set
// to it (and the root helper reloaded), so code under test takes its paths
// there. Unset again at the end.
class InRoot {
public:
    explicit InRoot(const Root &root);
    ~InRoot();
    InRoot(const InRoot &) = delete;
    InRoot &operator=(const InRoot &) = delete;
};

// devsim (the device player) started in a root, with a client of its
// control socket "/tmp/devsim.ctl":
//   harness::Devsim devsim(root);             // every device kind
//   harness::Devsim devsim(root, {"/dev/kbd"}); // only the keypad
//   devsim.key(0x11);
//   EXPECT_EQ(devsim.count("/dev/watchdog", "kick"), 3);
// Nodes are device paths or their names ("kbd"); events are those of
// devsim's control commands (open, close, write, kick, ioctl:REQUEST, ...).
class Devsim {
public:
    explicit Devsim(const Root &root, const std::vector<std::string> &nodes = {});
    ~Devsim();
    Devsim(const Devsim &) = delete;
    Devsim &operator=(const Devsim &) = delete;

    // True when devsim runs and its control socket is connected.
    bool ready() const { return fd_ >= 0; }
    Process &process() { return process_; }

    // Sends one command line; its reply line ("ok ...", "error ...").
    std::string command(const std::string &line);
    // The typed forms fail the test on an error reply.
    int key(int code);  // a key event; the number of readers it reached
    long count(const std::string &node, const std::string &event);
    std::vector<long> times(const std::string &node, const std::string &event);
    std::string last(const std::string &node, const std::string &event);
    int clients(const std::string &node);

private:
    std::string ok_reply(const std::string &line);
    Process process_;
    int fd_ = -1;
    std::string pending_;  // received beyond the last reply
};

// Sizes of the registry devices: the registry's default span in whole
// 4096-byte blocks from its base (0 on "/dev/syscfg", 4096 on "/dev/hwinfo").
constexpr size_t syscfg_device_size = 131072;
constexpr size_t hwinfo_device_size = 135168;
// Size of each flash partition "/dev/fla5" to "/dev/fla7".
constexpr size_t flash_partition_size = 65536;

// In a child just forked from process `parent`: the child is killed when
// the parent ends, and ends at once when the parent is already gone.
void end_with_parent(pid_t parent);

// Path of a program built into build/bin.
std::string program(const std::string &name);
// Path of a file under the source tree.
std::string source_path(const std::string &relative);

// Moves the calling test process into a network namespace of its own with
// loopback up, so it may bind fixed ports. Each test runs in its own process
// under CTest, so the namespace ends with the test. Returns false (and the
// test should skip) when namespaces cannot be made here.
bool enter_network_namespace();

// A unix datagram socket bound to `path` (an old file there is removed);
// -1 when it cannot be made. Stands in for a program's socket.
int unix_dgram_socket(const std::string &path, bool nonblocking = false);

// Kamailio in the foreground with the configuration file `config`, its pid
// and working files under "/tmp/kamailio" of `root`, small memory pools,
// and each of `defines` passed with -A; logged as "kamailio". Waiting for
// its port is the caller's.
Process start_kamailio(const Root &root, const std::string &config, const std::vector<std::string> &defines = {});

// chronyd in the foreground as the time server on 127.0.0.1 port 123
// (local stratum 10, never setting the machine's clock), its files under
// "/tmp" of `root`, logged as "chronyd"; returns once it has started.
Process start_chronyd(const Root &root);

// Writes one command line ("start vgw voipd\n") to supd's fifo
// "/tmp/svcctl" in `root`; true when all of it was written.
bool svcctl(const Root &root, const std::string &line);

// The process named `name` (its /proc comm) that runs in the root at
// `root` (PHONE_ROOT in its environment), or -1.
pid_t find_program(const std::string &name, const std::string &root);

// True once process `pid`, a child of the caller, has ended and waits to
// be collected: what it left behind can still be checked then, before the
// collection (Process::wait) ends its process group.
bool ended_uncollected(pid_t pid);

// CPU time (user and system) that process `pid` has used so far, in
// milliseconds; 0 when it cannot be read.
long cpu_ms(pid_t pid);

// How often `what` occurs in `text` (a log read back, say).
size_t occurrences(const std::string &text, const std::string &what);

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms);

} // namespace harness

#include "harness_impl.h"
