// A PID namespace for the programs a test starts, so that a program that
// walks the process table (and signals what it finds there) sees only them.
//
//   harness::PidNamespace ns(root);           // before any thread
//   harness::StoreStub store(root, ...);      // threads of the test
//   if (!ns.enter()) GTEST_SKIP();            // root's "/proc": the new table
//   harness::Process p = root.start({...});   // runs inside it
//
// The object gives the test process a mount namespace of its own, which
// only a process without threads may take. From enter() on, every child the
// test process forks lands in the PID namespace (and no new thread can be
// made), and the namespace's own procfs is mounted on the root's "/proc".
// The end stops every process in the namespace, unmounts and puts the test
// process back as it was.
#pragma once

#include "harness.h"

#include <string>

namespace harness {

class PidNamespace {
public:
    explicit PidNamespace(const Root &root);
    ~PidNamespace();
    PidNamespace(const PidNamespace &) = delete;
    PidNamespace &operator=(const PidNamespace &) = delete;

    // Moves the test's children into the PID namespace; false when it
    // cannot be made here.
    bool enter();

private:
    const Root &root_;
    std::string proc_;
    bool private_mounts_ = false;
    int old_pid_ns_ = -1, old_mount_ns_ = -1;
    bool mounted_ = false;
    Process init_;  // the namespace's first process; the rest end with it
};

} // namespace harness
