// The debugging console that SIGUSR1 opens (and SIGQUIT, as the debugger, in a bring-up worker):
// a small command console on the controlling terminal that shows the interrupted stack, lists the
// bring-up workers of the process and their state, and can hand the process to gdb. The process
// stands still while it is open and goes on when the user leaves it.
//
// It opens only when this process's group is the terminal's foreground group, so a process in the
// background (or without a terminal, such as a CI job) is never stopped waiting for input: there
// the same diagnostics go to the module's log at WARNING instead.
//
// Commands: "where" (or "bt") shows the stack again, "instances" lists the bring-up workers, "gdb"
// runs gdb attached to the process, on the console's terminal, and comes back when gdb ends, "help"
// lists the commands, and "continue" (or "c", "quit", "q", or the end of input) leaves the console.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/log/frame_summary.h"
#include "wispen/topology_signals/signal_error.h"

namespace wispen::topology_signals {

/// The name the console gives itself in its banner.
inline constexpr std::string_view kConsoleLanguage = "wispen";

/// The banner: `heading`, the two characters backslash and n, "Traceback:", backslash and n again,
/// then each frame of `stack` (outermost first) in the trace form, each ending in a line feed.
std::string console_banner(std::string_view heading,
                           const std::vector<varnit::FrameSummary>& stack);

/// The console's heading on SIGUSR1: "Signal recieved : entering wispen shell.".
std::string console_heading();
/// The debugger's heading: "Debugger entered : process <pid> stopped.".
std::string debugger_heading();

/// One line per slot of the bring-up registry, in order: "[<i>] <type>: running" or
/// "[<i>] <type>: shutting down", "[<i>] (gone)" for an empty slot; "(none)" when the registry
/// is empty. Throws nothing but std::bad_alloc.
std::vector<std::string> describe_bringup_instances();

/// Shows the banner made of `heading` and `frame`'s stack, then answers commands read from `in`,
/// writing to `out`, until the user leaves. Throws nothing.
void run_console(std::FILE* in, std::FILE* out, std::string_view heading,
                 const SignalError::Frame& frame);

/// Runs the console on the controlling terminal when this process's group is in the foreground
/// there; otherwise logs the banner and the bring-up workers at WARNING on the module logger.
/// Throws nothing.
void open_console(std::string_view heading, const SignalError::Frame& frame);

}  // namespace wispen::topology_signals
