// Closing the descriptors a forked process inherited, so that it holds no other process's pipes
// or sockets open.
#pragma once

#include <span>

namespace varnit {

/// Closes every descriptor above standard error except those in `kept`: with close_range where the
/// kernel has it (one call per gap, whatever the descriptor limit), else by the list of open
/// descriptors in /proc/self/fd, else by trying each number below the descriptor limit. Throws
/// nothing.
void close_descriptors_above_stderr(std::span<const int> kept) noexcept;

}  // namespace varnit
