// A writer whose stream peer has gone: with SIGPIPE ignored the write
// fails with EPIPE and the writer goes on; without, the signal ends it.
#include "sigpipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The wait status of a child that writes to a stream whose reader closed.
int write_to_closed_stream(bool ignore)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (ignore)
            sigpipe_ignore();
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            _exit(2);
        close(pair[1]);
        ssize_t n = write(pair[0], "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SigPipe, WriterSurvivesAPeerThatClosedEarlyOnlyWhenIgnored)
{
    int ignored = write_to_closed_stream(true);
    EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 0) << ignored;
    int left = write_to_closed_stream(false);
    EXPECT_TRUE(WIFSIGNALED(left) && WTERMSIG(left) == SIGPIPE) << left;
}

} // namespace
