// Runs the built pullurl as a child process in a directory of the test,
// with its standard error kept, as a user at a shell would run it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pullurl_test {

struct Result {
    int status = -1;  // exit status, -1 when it did not end in time
    std::string err;  // what it wrote to standard error
};

Result run(const std::vector<std::string> &args, const std::string &cwd,
           const std::vector<std::string> &env = {},
           std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);
// A TCP listener on 127.0.0.1:`port` (0: one the kernel picks), or -1.
int loopback_listener(int port, int backlog = 4);
// The port a socket is bound to.
int local_port(int fd);

// Bytes 0, 1, 2, ... (mod 251) of the given size.
std::string pattern(size_t size);
// A fresh empty directory under the build tree, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string at(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace pullurl_test
