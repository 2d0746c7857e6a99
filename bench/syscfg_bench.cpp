// Round trips of "?NAME" to supd's store of 1,000 variables, beside a plain
// unix-datagram echo measured in the same run (the floor).
//
//   build/bin/syscfg_bench [requests]
#include "datagram_client.h"
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
// Both the store files and the requests are built from this count, so each request names a
// variable that exists, V0 to V999.
constexpr int variables = 1000;

// A child process that answers every datagram with itself.
pid_t start_echo(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    // A socket file left at this path would make bind fail with "address in use".
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("echo");
        exit(1);
    }
    // The socket is bound before the fork, so the parent can send as soon as this function
    // returns: early datagrams queue until the child reads them. The child never leaves its loop
    // and runs until main kills it.
    pid_t pid = fork();
    if (pid == 0) {
        char buf[1024];
        for (;;) {
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n >= 0)
                sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
    // The child keeps its own copy of the descriptor, so the socket stays open there.
    close(fd);
    return pid;
}

struct Figures {
    double per_second;
    double p50_us;
    double p99_us;
};

Figures measure(harness::DatagramClient &client, int count, bool store)
{
    // The fixed seed gives the echo and the store the same sequence of names, so equal counts
    // compare equal requests.
    std::mt19937 rng(1);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        std::string request = "?V" + std::to_string(rng() % variables);
        auto t0 = clock_type::now();
        std::string reply = client.request(request);
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        // rfind from position 0 matches only a prefix, so the store must answer with a value,
        // while the echo must return the request unchanged.
        if (store ? reply.rfind(">value-", 0) != 0 : reply != request) {
            fprintf(stderr, "unexpected reply to %s: %s\n", request.c_str(), reply.c_str());
            exit(1);
        }
    }
    // The total also covers building and checking the strings, which the single samples leave out.
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::sort(us.begin(), us.end());
    // With 50000 sorted samples, p50 is index 25000 and p99 is index 49500.
    return {count / seconds, us[us.size() / 2], us[us.size() * 99 / 100]};
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 50000;
    harness::Root root;
    std::string def, values;
    for (int i = 0; i < variables; ++i) {
        def += "V" + std::to_string(i) + " string\n";
        values += "V" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
    }
    root.write_file("/etc/syscfg.def", def);
    root.write_file("/usr/etc/syscfg.default", values);
    // supd does not start without a service file.
    root.write_file("/etc/svc.conf", "service reboot\nexec reboot\n");
    harness::Process supd = root.start({"supd"}, {}, "supd");
    if (!root.wait_for("/tmp/.syscfg-server")) {
        fprintf(stderr, "supd did not start\n");
        return 1;
    }
    harness::DatagramClient store(root, "/tmp/.syscfg-server");
    // The socket file alone does not show that the values can be read, so V0 is polled until it
    // comes back right.
    if (!harness::eventually([&] { return store.request("?V0", std::chrono::milliseconds(100)) == ">value-0"; })) {
        fprintf(stderr, "supd does not answer\n");
        return 1;
    }
    pid_t echo_pid = start_echo(root.at("/tmp/echo"));
    harness::DatagramClient echo(root, "/tmp/echo");

    measure(store, count / 10, true);  // warm-up
    measure(echo, count / 10, false);
    Figures e = measure(echo, count, false);
    Figures s = measure(store, count, true);

    printf("%-28s %12s %10s %10s\n", "round trip", "per second", "p50 us", "p99 us");
    printf("%-28s %12.0f %10.1f %10.1f\n", "unix datagram echo (floor)", e.per_second, e.p50_us, e.p99_us);
    printf("%-28s %12.0f %10.1f %10.1f\n", "store ?NAME, 1000 vars", s.per_second, s.p50_us, s.p99_us);
    // Rates are inverse to time, hence floor over store here: 100000 against 50000 per second
    // prints 2.00x. The p50 figures are times already and divide the other way round.
    printf("store / floor: %.2fx time per round trip (p50 %.2fx)\n", e.per_second / s.per_second,
           s.p50_us / e.p50_us);
    kill(echo_pid, SIGKILL);
    waitpid(echo_pid, nullptr, 0);
    return 0;
}
