// Debug mode's stand-in for the interactive post-mortem debugger: the failure's full trace goes to
// standard error and, when a person sits at the terminal, gdb can be attached to the process
// before it goes on.
#pragma once

#include <cstdio>
#include <string_view>

namespace varnit {

/// Prints `trace` to standard error; when standard input is a terminal, asks whether to attach gdb
/// to this process and, on "y", runs gdb attached to it and waits until gdb ends. Returns when
/// the process may go on. Reads the answer from `input` (standard input by default). Throws
/// nothing: a debugger that cannot be started is reported on standard error.
void post_mortem(std::string_view trace, std::FILE* input = stdin);

/// Runs gdb attached to this process and waits until gdb ends; gdb reads from `input` and writes
/// to `output` (descriptors; -1: this process's standard input, or output and error). Throws
/// nothing: a debugger that cannot be started is reported on standard error.
void attach_gdb(int input = -1, int output = -1) noexcept;

}  // namespace varnit
