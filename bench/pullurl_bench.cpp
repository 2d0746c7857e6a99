// Download speed of pullurl beside curl: one 10 MB file over loopback from
// nginx (HTTP and HTTPS), vsftpd (FTP) and tftpd-hpa (TFTP), each fetched
// by both tools in the same run. Prints MB/s and system calls per MB
// (strace -c -f). Runs in a network namespace of its own.
#include "pki.h"
#include "pullurl_run.h"

#include "harness.h"
#include "nginx.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace pullurl_test;

namespace {

constexpr size_t file_size = 10 * 1024 * 1024;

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

void measure(const std::string &label, const std::string &command, const std::string &output, const std::string &dir)
{
    std::string summary = dir + "/strace.txt";
    unlink(output.c_str());
    auto start = std::chrono::steady_clock::now();
    bool ok = harness::sh("cd " + dir + " && strace -c -f -o " + summary + " " + command + " >/dev/null 2>&1");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct stat st {};
    bool whole = stat(output.c_str(), &st) == 0 && size_t(st.st_size) == file_size;
    double mb = file_size / 1e6;
    printf("  %-22s %8.1f MB/s  %9.0f calls/MB  %s\n", label.c_str(), mb / seconds, syscalls(summary) / mb,
           ok && whole ? "" : "(failed)");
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
    write_file(docs.at("big"), pattern(file_size));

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

    std::string pullurl = "env PHONE_ROOT=" + root.path() + " " + harness::program("pullurl") + " -q -O out ";
    std::string curl = "curl -s -o out --cacert " + pki.at("ca.pem") + " ";
    std::string out = dir.at("out");
    printf("pullurl_bench: a %zu-byte file over loopback\n", file_size);
    const std::pair<const char *, std::string> urls[] = {
        {"http", "http://127.0.0.1/big"},
        {"https", "https://localhost/big"},
        {"ftp", "ftp://127.0.0.1:2121/big"},
        {"tftp", "tftp://127.0.0.1/big"},
    };
    for (const auto &[name, url] : urls) {
        measure(std::string(name) + " pullurl", pullurl + url, out, dir.path());
        measure(std::string(name) + " curl", curl + url, out, dir.path());
    }
    return 0;
}
