#include "pidns.h"

#include <filesystem>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace harness {

PidNamespace::PidNamespace(const Root &root) : root_(root), proc_(root.at("/proc"))
{
    old_mount_ns_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    // Mounts made here stay in the test's own mount namespace.
    private_mounts_ = old_mount_ns_ >= 0 && unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool PidNamespace::enter()
{
    if (!private_mounts_)
        return false;
    old_pid_ns_ = open("/proc/self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
    if (old_pid_ns_ < 0 || unshare(CLONE_NEWPID) != 0)
        return false;
    std::error_code ec;
    std::filesystem::remove(proc_, ec);
    std::filesystem::create_directories(proc_, ec);
    // A procfs shows the namespace of the process that mounts it: the
    // namespace's first process mounts it, then waits to be stopped.
    init_ = root_.start({"/bin/sh", "-c", "mount -t proc proc \"$0\" && exec sleep 3600", proc_});
    mounted_ = harness::eventually([&] { return access((proc_ + "/1/cmdline").c_str(), R_OK) == 0; });
    return mounted_;
}

PidNamespace::~PidNamespace()
{
    // The namespace's first process takes only SIGKILL from outside.
    init_.stop(std::chrono::milliseconds(0));
    if (mounted_)
        umount2(proc_.c_str(), MNT_DETACH);
    if (old_pid_ns_ >= 0) {
        setns(old_pid_ns_, CLONE_NEWPID);
        close(old_pid_ns_);
    }
    if (old_mount_ns_ >= 0) {
        setns(old_mount_ns_, CLONE_NEWNS);
        close(old_mount_ns_);
    }
}

} // namespace harness
