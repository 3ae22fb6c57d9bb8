// Work that must happen in the parent right before every fork (flushing log handlers and stdio),
// registered by the layers that own buffered output, run by the fork helper.
#pragma once

#include <functional>

namespace varnit {

/// Registers `hook` to run before every fork, after the hooks registered earlier.
void add_before_fork_hook(std::function<void()> hook);
/// Runs every registered hook, then flushes stdio.
void run_before_fork_hooks();

}  // namespace varnit
