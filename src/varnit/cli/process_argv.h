// The process argument store: the whole command line of the process (program path first).
// Every option parser reads it; the program fills it at start-up and may change it (a caller that
// hands in its own parser rewrites it). A forked child inherits it with the rest of memory.
#pragma once

#include <string>
#include <vector>

namespace varnit {

/// The stored command line, changeable in place.
std::vector<std::string>& process_argv();
/// Replaces the stored command line with argv[0..argc).
void set_process_argv(int argc, const char* const* argv);

}  // namespace varnit
