// The module "tools": writes data into a listed fifo.
#include "cspm.h"

#include "allow_list.h"
#include "root.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *tools_getvar(csp_page *, const char *)
{
    return nullptr;
}

int tools_setvar(csp_page *, const char *, const char *)
{
    return 0;
}

// A fifo without a reader fails at once instead of holding the server.
int m_write_fifo(csp_page *, char **args)
{
    // The arguments are the fifo's path, the data and the number of bytes to write.
    if (cspm_argc(args) < 3)
        return -1;
    int length = atoi(args[2]);
    // A negative length has to be stopped here, since the cast to size_t below would turn it into
    // a huge one.
    if (!allowed_fifo(args[0]) || length < 0) {
        fprintf(stderr, "write_fifo refused: %s\n", args[0]);
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(phone_path(args[0]).c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %m\n", args[0]);
        return -1;
    }
    struct stat st;
    // The length can shorten the data but never extend it: 10 with "abc" writes 3 bytes.
    size_t n = std::min(static_cast<size_t>(length), strlen(args[1]));
    // The type is checked on the open descriptor, so it concerns the very file that is written to.
    // A short write counts as a failure.
    bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && write(fd, args[1], n) == static_cast<ssize_t>(n);
    close(fd);
    return ok ? 0 : -1;
}

const csp_method tools_methods[] = {{"write_fifo", m_write_fifo}, {nullptr, nullptr}};

int tools_init()
{
    return 0;
}

} // namespace

const csp_module cspm_tools = {"tools", tools_init, tools_getvar, tools_setvar, tools_methods};
