/*
 * Asks for a reboot with a single write to a fifo.
 */
#include "reboot_request.h"

#include "root.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int reboot_device()
{
    // Without O_NONBLOCK this open would wait for a reader of the fifo; with it, the open fails at
    // once.
    int fd = open(phone_path("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    static const char request[] = "start reboot";
    bool ok = write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1);
    if (!ok)
        std::printf("write occured error\n");
    close(fd);
    return ok ? 0 : -1;
}
