// update: stands in for the firmware update program that the web server
// starts. It appends one line to "/var/log/update.record" in the root:
// its arguments and where its standard input, output and error lead, e.g.
//   update /tmp/webcfgd/fw.img | /dev/null /dev/null /dev/null
// While "/tmp/update.hold" exists (at most 30 s) it keeps running, so a
// test sees an update in progress; then it ends with status 0.
#include "root.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; i++)
        line += std::string(i ? " " : "") + argv[i];
    line += " |";
    for (int fd = 0; fd < 3; fd++) {
        char target[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        line += " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("closed"));
    }
    if (FILE *fp = fopen(phone_path("/var/log/update.record").c_str(), "a")) {
        fprintf(fp, "%s\n", line.c_str());
        fclose(fp);
    }
    std::string hold = phone_path("/tmp/update.hold");
    for (int i = 0; i < 3000 && access(hold.c_str(), F_OK) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
