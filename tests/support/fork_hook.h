// A seam for tests that need a fork the kernel refuses: linked into a test program, fork_hook.cc
// defines fork(), which every library of the process then calls in place of the C library's. The
// programs themselves carry no seam.
#pragma once

#include <sys/types.h>

namespace wispen_test {

/// Calls `hook` (with fork()'s contract) in place of fork() for every fork of this process;
/// nullptr (the default) restores fork() itself. Throws nothing.
void set_fork_hook(pid_t (*hook)()) noexcept;

/// The C library's fork(), for a hook that forks after all. Throws nothing.
pid_t system_fork() noexcept;

}  // namespace wispen_test
