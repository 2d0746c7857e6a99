/*
 * Starts a program as a child process and returns its pid without waiting for it, so collecting
 * the child is up to the caller. The child gets the server's environment, but its signal actions
 * and signal mask are reset. On failure the result is -1 with errno set.
 */
#include "cspm_actions.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>

extern char **environ;

pid_t cspm_spawn(const std::string &path, const std::vector<std::string> &argv, bool quiet)
{
    std::vector<char *> args;
    // The pointers lead into the caller's strings, which must stay unchanged until posix_spawn
    // returns.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A quiet child has its three standard streams on /dev/null; otherwise it shares the server's.
    if (quiet)
        for (int fd = 0; fd < 3; fd++)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal actions, whatever the server ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int err = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code instead of setting errno. It is stored after the clean-up
    // calls, so that the callers' "%m" prints the right reason.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}
