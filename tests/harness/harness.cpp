/*
 * Runs programs in throwaway directory trees that stand in for the board's file system. Root
 * builds such a tree and starts programs with PHONE_ROOT pointing at it; each becomes a Process
 * leading its own process group, so that its children can be killed along with it. Devsim drives a
 * running devsim over a line-based socket, and further helpers start kamailio and chronyd, inspect
 * processes through /proc, and set up sockets and a network namespace. The trees made by this
 * process are recorded in live_roots, so an exit without destructors still removes them.
 */
#include "harness.h"

#include "root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace harness {

// The process held so far is stopped before the other is taken over. The source is left with pid
// -1, so a single object owns the process.
Process &Process::operator=(Process &&other) noexcept
{
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

// Also collects the process: once waitpid has reported the end, the status is kept and pid_
// becomes -1, so later calls cannot signal a pid that the system has given to another process.
bool Process::running()
{
    if (pid_ <= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        kill(-pid_, SIGKILL);  // whatever it left behind in its group
        pid_ = -1;
        return false;
    }
    return true;
}

// Reaches the process alone, not its group, unlike stop().
void Process::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

// Gives -1 on timeout, else the raw waitpid status: an exit code of 3 is returned as 768, so use
// WIFEXITED and WEXITSTATUS on it.
int Process::wait(std::chrono::milliseconds timeout)
{
    if (!eventually([&] { return !running(); }, timeout))
        return -1;
    return status_;
}

int Process::stop(std::chrono::milliseconds grace)
{
    if (!running())
        return status_;
    // Remembered because wait() sets pid_ to -1 when the process ends, while the group is still
    // needed for the last kill.
    pid_t group = pid_;
    kill(-group, SIGTERM);
    // SIGKILL cannot be ignored, so the blocking waitpid that follows will return.
    if (wait(grace) < 0 && pid_ > 0) {
        kill(-group, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        status_ = st;
        pid_ = -1;
    }
    // Children may have outlived a leader that ended on SIGTERM.
    kill(-group, SIGKILL);
    return status_;
}

// Call it in the child with the pid the parent took before fork. The death signal covers a parent
// that ends later; the check after it covers one that ended before prctl took effect, for which no
// signal would come.
void end_with_parent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 0: the parent runs outside the child's PID namespace (pidns.h).
    if (getppid() != parent && getppid() != 0)
        _exit(127);
}

// A name with a slash is used as it is; a bare one such as "devsim" is looked up in the build's
// bin directory, not in PATH.
std::string program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    return std::string(PHONE_BINARY_DIR) + "/bin/" + name;
}

std::string source_path(const std::string &relative)
{
    return std::string(PHONE_SOURCE_DIR) + "/" + relative;
}

namespace {

// The roots made by this process and not yet destroyed. A process that ends
// through exit() (the child of a death test) runs no destructor of its
// roots, so they are removed at exit as well. Never destroyed: it must
// outlive every static at exit.
struct live_root {
    std::string path;
    pid_t owner;
};
std::vector<live_root> *live_roots;

// Outside a running test there is no test info, and the answer is false: roots removed at exit are
// then not kept.
bool current_test_failed()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return info && info->result()->Failed();
}

// Removes the root, unless the test failed: then it is kept for inspection.
void remove_root(const std::string &path)
{
    if (current_test_failed()) {
        fprintf(stderr, "test root kept: %s\n", path.c_str());
        return;
    }
    // The overload with an error code does not throw for file system errors, which would end the
    // program when called from ~Root.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void remove_live_roots()
{
    // A forked child shares its parent's roots; only their maker removes them.
    for (const live_root &r : *live_roots)
        if (r.owner == getpid())
            remove_root(r.path);
}

void add_live_root(const std::string &path)
{
    // The list and the exit handler are made together, so the handler is registered once and
    // always finds a list.
    if (!live_roots) {
        live_roots = new std::vector<live_root>;
        atexit(remove_live_roots);
    }
    live_roots->push_back({path, getpid()});
}

// Keeps the exit handler from handling a root that its destructor has already dealt with.
void drop_live_root(const std::string &path)
{
    std::erase_if(*live_roots, [&](const live_root &r) { return r.path == path; });
}

} // namespace

// Builds the tree in layers: the copied rootfs first, then the directories, device files and
// program links that the tests count on. Directories the copy already brought are accepted.
Root::Root(bool with_rootfs)
{
    fs::path base = fs::path(PHONE_BINARY_DIR) / "test-roots";
    fs::create_directories(base);
    std::string tmpl = (base / "root.XXXXXX").string();
    // mkdtemp writes the unique name into tmpl itself.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = tmpl;
    // Recorded before it is filled: if a later step throws, no destructor runs, and the exit
    // handler removes the half-built tree.
    add_live_root(path_);
    if (with_rootfs && fs::exists(source_path("rootfs")))
        fs::copy(source_path("rootfs"), path_, fs::copy_options::recursive);
    for (const char *dir : {"tmp/log", "dev", "etc", "var/log", "var/lib", "var/lib/voipd", "usr/bin", "usr/etc"})
        fs::create_directories(fs::path(path_) / dir);
    make_device("/dev/syscfg", syscfg_device_size);
    fs::permissions(at("/dev/syscfg"), fs::perms::owner_read | fs::perms::owner_write);
    make_device("/dev/hwinfo", hwinfo_device_size);
    for (const char *partition : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        make_device(partition, flash_partition_size);
    // The kernel's random source is the machine's, as on the board.
    fs::create_symlink("/dev/urandom", fs::path(path_) / "dev/urandom");
    // The front end's command fifo.
    mkfifo((fs::path(path_) / "etc/ipin").c_str(), 0600);
    fs::path bin = fs::path(PHONE_BINARY_DIR) / "bin";
    if (fs::exists(bin)) {
        for (const auto &entry : fs::directory_iterator(bin)) {
            fs::path link = fs::path(path_) / "usr/bin" / entry.path().filename();
            std::error_code ec;
            // The error is dropped on purpose: where the rootfs already has a file of that name,
            // the link fails and the file stays.
            fs::create_symlink(entry.path(), link, ec);
        }
    }
}

Root::~Root()
{
    drop_live_root(path_);
    remove_root(path_);
}

// Plain joining, so the path must begin with a slash.
std::string Root::at(const std::string &device_path) const
{
    return path_ + device_path;
}

// Forks and execs a program with its output appended to a log in the root. A failed exec is not
// reported here: the caller gets a Process that ends with code 127, and the reason stands in the
// log.
Process Root::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &log_name) const
{
    if (argv.empty())
        throw std::invalid_argument("no program");
    std::string exe = program(argv[0]);
    // "/usr/sbin/chronyd" without a log name logs to /tmp/log/chronyd.test.log, a path that
    // start_chronyd reads.
    std::string log = at("/tmp/log/" + (log_name.empty() ? fs::path(argv[0]).filename().string() : log_name) + ".test.log");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        end_with_parent(parent);
        // Done by the child here and by the parent after the fork: whichever runs first, the group
        // exists before the parent can signal it.
        setpgid(0, 0);
        setenv("PHONE_ROOT", path_.c_str(), 1);
        // The board sets no LANG; the machine's would override the language
        // that webcfgd takes from the store.
        setenv("LANG", "", 1);
        // Comes after the two defaults, so a caller's entry can replace them. putenv keeps the
        // pointer it is given, hence the copy.
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            close(null);
        }
        // Descriptors of the test (stand-in sockets, device nodes, pipes)
        // would stay open in the program and keep their peers from seeing
        // them closed.
        close_range(3, ~0U, 0);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the list by this null.
        args.push_back(nullptr);
        execv(exe.c_str(), args.data());
        fprintf(stderr, "exec %s: %s\n", exe.c_str(), strerror(errno));
        // _exit, because exit would run the handlers and flush the buffers inherited from the
        // test.
        _exit(127);
    }
    setpgid(pid, pid);
    return Process(pid);
}

// Tells only that the path exists; a server may not be accepting on it yet.
bool Root::wait_for(const std::string &device_path, std::chrono::milliseconds timeout) const
{
    std::string full = at(device_path);
    return eventually([&] { return access(full.c_str(), F_OK) == 0; }, timeout);
}

void Root::write_file(const std::string &device_path, const std::string &content) const
{
    fs::path full = at(device_path);
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
}

// Makes a regular file of `size` equal bytes, not a device node.
void Root::make_device(const std::string &device_path, size_t size, unsigned char fill) const
{
    write_file(device_path, std::string(size, static_cast<char>(fill)));
}

// A missing file reads as empty, which lets callers poll for a text before the file exists.
std::string Root::read_file(const std::string &device_path) const
{
    std::ifstream in(at(device_path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the test process itself at the root. The destructor unsets the variable instead of
// restoring an earlier value, so two of these must not be nested.
InRoot::InRoot(const Root &root)
{
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    phone_root_reload();
}

InRoot::~InRoot()
{
    unsetenv("PHONE_ROOT");
    phone_root_reload();
}

// Does not throw when devsim fails to come up: fd_ stays -1, and command() then answers with an
// error text.
Devsim::Devsim(const Root &root, const std::vector<std::string> &nodes)
{
    std::vector<std::string> argv{"devsim"};
    argv.insert(argv.end(), nodes.begin(), nodes.end());
    process_ = root.start(argv);
    if (!root.wait_for("/tmp/devsim.ctl"))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.at("/tmp/devsim.ctl");
    if (path.size() >= sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The socket file appears at bind, a moment before devsim listens.
    eventually([&] {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return true;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return false;
    });
}

Devsim::~Devsim()
{
    if (fd_ >= 0)
        close(fd_);
}

// Sends one line and blocks until one reply line is complete. Bytes past the newline wait in
// pending_: after receiving "ok 1\nok", it returns "ok 1" and keeps "ok" for the next call.
std::string Devsim::command(const std::string &line)
{
    if (fd_ < 0)
        return "error devsim is not running";
    std::string out = line + "\n";
    // Without MSG_NOSIGNAL, writing to a devsim that has ended would kill the test with SIGPIPE.
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return "error send: " + std::string(strerror(errno));
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return reply;
        }
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "error devsim went away";
        pending_.append(buf, n);
    }
}

// Strips the prefix, so "ok 12" gives "12" and a bare "ok" gives "". Any other answer fails the
// test without stopping it and also gives "", which the numeric callers turn into 0.
std::string Devsim::ok_reply(const std::string &line)
{
    std::string reply = command(line);
    if (reply == "ok")
        return "";
    if (reply.rfind("ok ", 0) == 0)
        return reply.substr(3);
    ADD_FAILURE() << "devsim: \"" << line << "\" answered \"" << reply << "\"";
    return "";
}

int Devsim::key(int code)
{
    return atoi(ok_reply("key " + std::to_string(code)).c_str());
}

long Devsim::count(const std::string &node, const std::string &event)
{
    return atol(ok_reply("count " + node + " " + event).c_str());
}

std::vector<long> Devsim::times(const std::string &node, const std::string &event)
{
    std::istringstream in(ok_reply("times " + node + " " + event));
    std::vector<long> list;
    long t;
    // Reads blank-separated numbers up to the first text that is not one; an empty reply gives an
    // empty list.
    while (in >> t)
        list.push_back(t);
    return list;
}

std::string Devsim::last(const std::string &node, const std::string &event)
{
    return ok_reply("last " + node + " " + event);
}

int Devsim::clients(const std::string &node)
{
    return atoi(ok_reply("clients " + node).c_str());
}

Process start_kamailio(const Root &root, const std::string &config, const std::vector<std::string> &defines)
{
    // Written only to create the directory, which then holds the pid file and the runtime files.
    root.write_file("/tmp/kamailio/.keep", "");
    // -DD keeps the main process in the foreground, so that Process holds its real pid, and -E
    // sends the log to standard error and so to the log file.
    std::vector<std::string> argv = {"/usr/sbin/kamailio", "-DD", "-E", "-f", config,
                                     "-P", root.at("/tmp/kamailio/kamailio.pid"), "-Y", root.at("/tmp/kamailio"),
                                     "-m", "16", "-M", "4"};
    for (const std::string &d : defines)
        argv.insert(argv.end(), {"-A", d});
    return root.start(argv, {}, "kamailio");
}

Process start_chronyd(const Root &root)
{
    root.write_file("/tmp/chrony.conf", "bindaddress 127.0.0.1\nport 123\nallow 127.0.0.1\nlocal stratum 10\ncmdport 0\n"
                                        "pidfile " + root.at("/tmp/chronyd.pid") + "\n");
    // -x leaves the machine's clock alone, and -d stays in the foreground and logs to the test
    // log, where the next step looks for the start message.
    Process chronyd = root.start({"/usr/sbin/chronyd", "-x", "-u", "root", "-d", "-f", root.at("/tmp/chrony.conf")});
    eventually([&] { return root.read_file("/tmp/log/chronyd.test.log").find("starting") != std::string::npos; });
    return chronyd;
}

// The line goes out as given, without an added newline. False if the path cannot be opened or the
// line is not written whole.
bool svcctl(const Root &root, const std::string &line)
{
    int fd = open(root.at("/tmp/svcctl").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
    close(fd);
    return written;
}

// The process named `name` that runs in `root`.
long cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is sought because the program name, which stands in parentheses, may contain
    // one itself.
    size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos)
        return 0;
    // After the name: state, then ten fields before utime and stime.
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string skip;
    for (int i = 0; i < 11; i++)
        fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    // Clock ticks to milliseconds: with 100 ticks a second, 25 + 5 ticks are 300 ms.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// True for a zombie: the state letter stands two characters after the name's ')'. A pid that is
// gone has no stat file and gives false.
bool ended_uncollected(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] == 'Z';
}

// Gives -1 when nothing matches and the last match when several do. The kernel cuts comm to 15
// characters, so a longer name is never found.
pid_t find_program(const std::string &name, const std::string &root)
{
    DIR *proc = opendir("/proc");
    pid_t found = -1;
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        pid_t pid = atoi(e->d_name);
        // Entries of /proc that are not processes, such as "meminfo", become 0 in atoi.
        if (pid <= 0)
            continue;
        std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
        std::string c;
        std::getline(comm, c);
        if (c != name)
            continue;
        std::ifstream env("/proc/" + std::string(e->d_name) + "/environ");
        std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        // The zero byte that ends the variable is part of the search, so a root ending in "/a"
        // does not match one ending in "/ab".
        if (all.find("PHONE_ROOT=" + root + '\0') != std::string::npos)
            found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

// Replaces whatever stands at the path. The caller owns the descriptor and the socket file; -1
// means that no descriptor was left open.
int unix_dgram_socket(const std::string &path, bool nonblocking)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof a.sun_path) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool enter_network_namespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that the others are kept when the two are added.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Moving on by one character counts overlaps: "aa" occurs twice in "aaa". An empty `what`
    // gives 0.
    for (size_t at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace harness
