// Starting an external program as a child process, without a shell.
#pragma once

#include <string>
#include <vector>

#include "varnit/process/fork.h"

namespace varnit {

struct SpawnOptions {
  /// The signal the program gets when this process ends (0: none), armed race-free as
  /// ForkOptions::parent_death_signal is.
  int parent_death_signal = 0;
};

/// Starts `argv[0]`, looked up on PATH, with the other elements as its arguments (no shell). The
/// child inherits the environment, the working directory and the standard streams, and starts
/// with default signal actions and no blocked signals. Returns the handle on the child once the
/// program runs; the caller decides whether to wait. Throws InvalidValueError for an empty `argv`,
/// OsError naming the program when it cannot be started (not found, not executable).
ChildProcess spawn_process(const std::vector<std::string>& argv, SpawnOptions options = {});

}  // namespace varnit
