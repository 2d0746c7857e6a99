// Download speed of pullurl beside curl: one file over loopback from nginx
// (HTTP and HTTPS, 100 MB), vsftpd (FTP) and tftpd-hpa (TFTP, 10 MB), each
// fetched by both tools in turn in the same run. Prints the median wall time
// of three fetches each, as MB/s, with pullurl's time over curl's, then the
// system calls per MB of one more fetch (strace -c -f). Runs in a network
// namespace of its own.
#include "pki.h"
#include "pullurl_run.h"

#include "harness.h"
#include "nginx.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace pullurl_test;

namespace {

constexpr size_t big_size = 100 * 1024 * 1024;
constexpr size_t small_size = 10 * 1024 * 1024;
constexpr int runs = 3;

// The calls of the "total" line of an strace -c summary (its fourth
// column: "100.00 SECONDS USECS CALLS [ERRORS] total").
long syscalls(const std::string &summary_file)
{
    std::ifstream in(summary_file);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("total") != std::string::npos)
            last = line;
    std::istringstream fields(last);
    std::vector<std::string> words;
    for (std::string w; fields >> w;)
        words.push_back(w);
    return words.size() >= 4 ? std::atol(words[3].c_str()) : -1;
}

bool whole(const std::string &output, size_t size)
{
    struct stat st {};
    return stat(output.c_str(), &st) == 0 && size_t(st.st_size) == size;
}

// The median wall time of `runs` fetches, or -1 when one failed.
double median_seconds(const std::string &command, const std::string &output, const std::string &dir, size_t size)
{
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        unlink(output.c_str());
        auto start = std::chrono::steady_clock::now();
        bool ok = harness::sh("cd " + dir + " && " + command + " >/dev/null 2>&1");
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok || !whole(output, size))
            return -1;
    }
    std::sort(times.begin(), times.end());
    return times[runs / 2];
}

long calls_per_mb(const std::string &command, const std::string &output, const std::string &dir, size_t size)
{
    std::string summary = dir + "/strace.txt";
    unlink(output.c_str());
    bool ok = harness::sh("cd " + dir + " && strace -c -f -o " + summary + " " + command + " >/dev/null 2>&1");
    return ok && whole(output, size) ? long(syscalls(summary) / (size / 1e6)) : -1;
}

struct Tool {
    const char *name;
    std::string command;  // the fetch, without the URL
};

void compare(const char *label, const std::string &url, size_t size, const Tool &ours, const Tool &peer,
             const std::string &output, const std::string &dir)
{
    double mb = size / 1e6;
    double mine = median_seconds(ours.command + url, output, dir, size);
    double theirs = median_seconds(peer.command + url, output, dir, size);
    long my_calls = calls_per_mb(ours.command + url, output, dir, size);
    long their_calls = calls_per_mb(peer.command + url, output, dir, size);
    if (mine < 0 || theirs < 0) {
        printf("  %-5s %4.0f MB: %s\n", label, mb, mine < 0 ? "pullurl failed" : "curl failed");
        return;
    }
    printf("  %-5s %4.0f MB: %s %6.3f s (%6.1f MB/s, %6ld calls/MB)  %s %6.3f s (%6.1f MB/s, %6ld calls/MB)  "
           "ratio %.2f\n",
           label, mb, ours.name, mine, mb / mine, my_calls, peer.name, theirs, mb / theirs, their_calls,
           mine / theirs);
}

} // namespace

int main()
{
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "pullurl_bench: no network namespace\n");
        return 1;
    }
    Pki pki;
    if (!pki.ok() || !pki.server("web", "DNS:localhost"))
        return 1;
    harness::Root root;
    harness::sh("mkdir -p " + root.at("/usr/etc") + " && cp " + pki.at("ca.pem") + " " + root.at("/usr/etc/ca-cert.pem"));
    TempDir docs, dir, etc;
    write_file(docs.at("big"), pattern(big_size));
    write_file(docs.at("small"), pattern(small_size));

    std::string tls = "  server {\n    listen 127.0.0.1:443 ssl;\n    ssl_certificate " + pki.at("web.pem") +
                      ";\n    ssl_certificate_key " + pki.at("web.key") + ";\n    root " + docs.path() + ";\n  }\n";
    harness::Nginx web(root, docs.path(), "", tls);
    mkdir(etc.at("empty").c_str(), 0755);
    write_file(etc.at("vsftpd.conf"), "listen=YES\nlisten_address=127.0.0.1\nlisten_port=2121\nbackground=NO\n"
                                      "anonymous_enable=YES\nlocal_enable=NO\nanon_root=" + docs.path() +
                                      "\nrun_as_launching_user=YES\nseccomp_sandbox=NO\nsecure_chroot_dir=" +
                                      etc.at("empty") + "\n");
    harness::Process ftpd = root.start({"/usr/sbin/vsftpd", etc.at("vsftpd.conf")});
    harness::Process tftpd = root.start({"/usr/sbin/in.tftpd", "-L", "-u", "root", "-s", docs.path(), "-a", ":69"});
    harness::eventually([] {
        return harness::tcp_port_open("127.0.0.1", 443) && harness::tcp_port_open("127.0.0.1", 2121) &&
               harness::sh("ss -Hlun 'sport = :69' | grep -q 69");
    });

    Tool pullurl{"pullurl", "env PHONE_ROOT=" + root.path() + " " + harness::program("pullurl") + " -q -O out "};
    Tool curl{"curl", "curl -s -o out --cacert " + pki.at("ca.pem") + " "};
    printf("pullurl_bench: median wall time of %d fetches over loopback, pullurl beside curl\n", runs);
    compare("http", "http://127.0.0.1/big", big_size, pullurl, curl, dir.at("out"), dir.path());
    compare("https", "https://localhost/big", big_size, pullurl, curl, dir.at("out"), dir.path());
    compare("ftp", "ftp://127.0.0.1:2121/small", small_size, pullurl, curl, dir.at("out"), dir.path());
    compare("tftp", "tftp://127.0.0.1/small", small_size, pullurl, curl, dir.at("out"), dir.path());
    return 0;
}
