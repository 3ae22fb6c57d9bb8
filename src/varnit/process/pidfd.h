// Process file descriptors: a handle on one process that cannot be confused with a later process
// that reuses its pid, and that becomes readable when the process ends.
#pragma once

#include <sys/types.h>

#include "varnit/core/unique_fd.h"

namespace varnit {

/// Opens a pidfd for `pid` (close-on-exec); an empty handle when the kernel offers none (too old,
/// refused by a sandbox, or no such process). Throws nothing.
UniqueFd open_pidfd(pid_t pid) noexcept;
/// Sends `signo` to the process behind `pidfd`; false when it has already been reaped. Throws
/// OsError on any other failure.
bool send_signal_through_pidfd(int pidfd, int signo);

}  // namespace varnit
