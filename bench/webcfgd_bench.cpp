// webcfgd beside nginx (Debian's) in one run, both driven by ab with one
// client at a time: the same 4 KiB file, a page of 20 store lookups (nginx
// serves that page's output as a file), and the latency of a handset-style
// GET while another client trickles its request head.
//
//   build/bench/webcfgd_bench [requests]
// Runs in a network namespace of its own (ports 8088 and 8089 there).
#include "harness.h"
#include "netns.h"

#include "root.h"
#include "syscfg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int web_port = 8088;
constexpr int nginx_port = 8089;
constexpr int lookups = 20;

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
// SOCK_CLOEXEC keeps the socket out of the server and ab processes started by this program.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The -1 in failed marks a run whose count was never read, so it cannot pass for a run without
// failures.
struct Figures {
    double per_second = 0, p50_ms = 0, p99_ms = 0;
    int failed = -1;
};

// ab's requests per second and failures, and the 50 % and 99 % times of
// its percentile table (-e: milliseconds with fractions).
Figures ab(const harness::Root &root, const std::string &url, int requests, const std::string &extra = "")
{
    // Each run overwrites this one file, so its table has to be read before the next run starts.
    std::string csv = root.at("/tmp/ab.csv");
    // Standard error is merged into the output, so that ab's own error text is there to print when
    // no rate is found.
    std::string out = harness::sh_output("ab -q -n " + std::to_string(requests) + " -c 1 -e " + csv + " " + extra + " '" + url +
                                 "' 2>&1");
    Figures f;
    // Yields the number right after the key, or -1 when the key is absent; atof skips leading
    // blanks and stops at the first character that is no part of a number.
    auto number_after = [](const std::string &text, const std::string &key) -> double {
        size_t at = text.find(key);
        return at == std::string::npos ? -1 : atof(text.c_str() + at + key.size());
    };
    // Keys start with a newline so that "50," matches only at the start of a line. The one put in
    // front lets the table's first line match as well. A line "50,0.312" gives 0.312.
    std::string table = "\n" + root.read_file("/tmp/ab.csv");
    f.per_second = number_after(out, "Requests per second:");
    f.p50_ms = number_after(table, "\n50,");
    f.p99_ms = number_after(table, "\n99,");
    f.failed = static_cast<int>(number_after(out, "Failed requests:"));
    if (f.per_second < 0)
        fprintf(stderr, "ab failed:\n%s\n", out.c_str());
    return f;
}

void row(const char *what, const Figures &web, const Figures &nginx)
{
    printf("%-34s %10.0f %8.3f %8.3f   %10.0f %8.3f %8.3f\n", what, web.per_second, web.p50_ms, web.p99_ms,
           nginx.per_second, nginx.p50_ms, nginx.p99_ms);
    // Any value but zero prints the extra line, including the -1 of a count that could not be
    // read.
    if (web.failed || nginx.failed)
        printf("  failed requests: webcfgd %d, nginx %d\n", web.failed, nginx.failed);
}

// One HTTP/1.0 GET as the handset sends it; milliseconds until the answer
// is complete.
double handset_get(const std::string &path)
{
    // The clock starts before the connect, so time spent waiting to be accepted is part of the
    // figure.
    auto start = clock_type::now();
    int fd = connect_to(web_port);
    if (fd < 0)
        return -1;
    std::string req = "GET " + path + " HTTP/1.0\r\nAccept: */*\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // The request asks for no persistent connection, so the end of the answer is the server's
    // close: read returns 0 then, or -1 on an error. The content is thrown away.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Sends a request head one byte every 2 s until the server closes.
void trickle()
{
    int fd = connect_to(web_port);
    if (fd < 0)
        return;
    // The head has no closing blank line and so never becomes a complete request. Its 101 bytes
    // would take over 200 s at this pace; a server limit of 10 s ends it after about five.
    const std::string head = "GET /static/file4k HTTP/1.0\r\nX-Slow: " + std::string(64, 's');
    for (char c : head) {
        // Without MSG_NOSIGNAL, a send to a connection the server has closed could raise SIGPIPE
        // and end the whole benchmark.
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1)
            break;
        // The poll is both the 2 s pause and the watch on the server: a timeout returns 0 and the
        // next byte goes out, while an answer or a close returns 1 at once.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) == 1)
            break;
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    int requests = argc > 1 ? atoi(argv[1]) : 5000;
    // This comes before any server is started, because child processes inherit the namespace and
    // both ports are fixed numbers.
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "webcfgd_bench: no network namespace\n");
        return 1;
    }
    harness::Root root(true);
    std::string page = "<%output html-safe>\n";
    std::string defs = "ADMIN_PASSWORD string\n";
    // Each pass adds one page line and the definition of the name it looks up, such as "<P>1:
    // $(BENCH_1)</P>" and "BENCH_1 string".
    for (int i = 1; i <= lookups; i++) {
        page += "<P>" + std::to_string(i) + ": $(BENCH_" + std::to_string(i) + ")</P>\n";
        defs += "BENCH_" + std::to_string(i) + " string\n";
    }
    root.write_file("/www/static/file4k", std::string(4096, 'x'));
    root.write_file("/www/cgi-bin/lookups.csp", page);
    root.write_file("/etc/bench.def", defs);
    // The existing definitions are read back and kept, with the include added at the end. This is
    // done before supd is started.
    root.write_file("/etc/syscfg.def", root.read_file("/etc/syscfg.def") + "%include /etc/bench.def\n");
    // With daemon and master process off, nginx stays one foreground process, the very one the
    // harness started. It gets full paths through root.at, while webcfgd is given paths such as
    // "/www".
    root.write_file("/etc/nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + root.at("/tmp/nginx.pid") +
                                           ";\nerror_log " + root.at("/tmp/log/nginx.error.log") +
                                           ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                                           " client_body_temp_path " + root.at("/tmp") + ";\n proxy_temp_path " + root.at("/tmp") +
                                           ";\n fastcgi_temp_path " + root.at("/tmp") + ";\n uwsgi_temp_path " + root.at("/tmp") +
                                           ";\n scgi_temp_path " + root.at("/tmp") + ";\n"
                                           " server {\n  listen 127.0.0.1:" + std::to_string(nginx_port) +
                                           ";\n  root " + root.at("/www") + ";\n }\n}\n");

    harness::Process supd = root.start({"supd"});
    if (!root.wait_for("/tmp/.syscfg-server")) {
        fprintf(stderr, "webcfgd_bench: supd did not start\n");
        return 1;
    }
    // The setsyscfg calls below run in this process, so it is pointed at the test root first, once
    // supd is up.
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    phone_root_reload();
    setsyscfg("ADMIN_PASSWORD", "1234");
    for (int i = 1; i <= lookups; i++)
        setsyscfg(("BENCH_" + std::to_string(i)).c_str(), ("value " + std::to_string(i)).c_str());
    harness::Process web = root.start({"webcfgd", "-p", std::to_string(web_port), "-r", "/www", "-i", "/www/cgi-bin/index.csp"},
                                      {}, "webcfgd");
    harness::Process nginx = root.start({"/usr/sbin/nginx", "-e", root.at("/tmp/log/nginx.error.log"), "-c",
                                       root.at("/etc/nginx.conf"), "-p", root.at("/tmp")});
    // Both ports are tried on every attempt, and whichever connection opened is closed again, so a
    // half-ready pair leaves no socket behind.
    if (!harness::eventually([] {
            int a = connect_to(web_port), b = connect_to(nginx_port);
            if (a >= 0)
                close(a);
            if (b >= 0)
                close(b);
            return a >= 0 && b >= 0;
        })) {
        fprintf(stderr, "webcfgd_bench: a server did not start\n");
        return 1;
    }
    // nginx serves what webcfgd's page writes, as a file.
    root.write_file("/www/static/lookups.html",
                    harness::sh_output("curl -s -u admin:1234 http://127.0.0.1:" + std::to_string(web_port) + "/cgi-bin/lookups.csp"));

    printf("%d requests, one client (ab -c 1); requests/s, p50 and p99 in ms\n", requests);
    printf("%-34s %10s %8s %8s   %10s %8s %8s\n", "", "webcfgd", "p50", "p99", "nginx", "p50", "p99");
    std::string web_url = "http://127.0.0.1:" + std::to_string(web_port);
    std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port);
    row("4 KiB static file", ab(root, web_url + "/static/file4k", requests), ab(root, nginx_url + "/static/file4k", requests));
    // Only webcfgd's run carries the login, so its figure includes checking the password as well
    // as the lookups; nginx sends a finished file.
    row("page of 20 store lookups", ab(root, web_url + "/cgi-bin/lookups.csp", requests, "-A admin:1234"),
        ab(root, nginx_url + "/static/lookups.html", requests));

    std::vector<double> quiet, slow;
    for (int i = 0; i < 20; i++)
        quiet.push_back(handset_get("/pages/last_callout.txt"));
    for (int i = 0; i < 3; i++) {
        // The 200 ms let the trickling client connect and send its first byte before the handset's
        // request is timed. The join then waits until that client is cut off, so no two of them
        // overlap.
        std::thread t(trickle);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slow.push_back(handset_get("/pages/last_callout.txt"));
        t.join();
    }
    // Sorting puts the median of the 20 quiet samples at index 10 and the extremes at the ends. A
    // failed connect counts as -1 and sorts first.
    std::sort(quiet.begin(), quiet.end());
    std::sort(slow.begin(), slow.end());
    printf("handset GET /pages/last_callout.txt: alone p50 %.2f ms max %.2f ms; beside a trickling client "
           "min %.0f ms max %.0f ms (the head's 10 s limit cuts the trickler)\n",
           quiet[quiet.size() / 2], quiet.back(), slow.front(), slow.back());
    return 0;
}
