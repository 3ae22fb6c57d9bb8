// Processes this process adopted: as a child subreaper it becomes the parent of every orphan left
// below it (a worker's child that outlives the worker, a daemon a plug-in forked), instead of
// init. They are found through /proc, told from the children this process started by the fork
// helper's record, and ended and reaped each by its own pid, never by a wildcard wait that could
// take a started child's status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <vector>

namespace varnit {

/// Makes this process a child subreaper (the setting is not inherited by forked children).
/// Throws OsError when the kernel refuses.
void become_child_subreaper();
/// Whether this process is a child subreaper. Throws OsError when the kernel cannot tell.
bool is_child_subreaper();

/// Whether this process has any child, running or ended and not reaped yet: one system call, no
/// /proc. A subreaper without children has no descendants left at all. Throws nothing (true when
/// the kernel cannot tell).
bool has_child_processes() noexcept;

/// The children of this process that it did not start (see started_by_this_process), ended or
/// not, in pid order; none unless this process is a child subreaper. Throws OsError when /proc
/// cannot be read.
std::vector<pid_t> adopted_processes();

/// Ends and reaps every adopted process but those in `spared`: SIGTERM to all, up to `grace` for
/// them to end, then SIGKILL. Processes that become adopted meanwhile (the children of those
/// ended) are ended the same way, a few rounds at most. Throws nothing.
void end_adopted_processes(std::chrono::nanoseconds grace,
                           const std::set<pid_t>& spared = {}) noexcept;

}  // namespace varnit
