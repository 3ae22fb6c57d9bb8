// What the programs share: the process set-up before the entry runs, and turning the way the
// entry ends into the process's exit status.
#pragma once

#include <functional>

namespace wispen_cli {

/// Opens /dev/null on any of the standard descriptors 0 to 2 that the program was started with
/// closed (1 without running `entry` when it cannot), fills the process argument store with the
/// command line the program was started with (argv itself lost its token values at start-up, see
/// early_token_mask.h), ignores SIGPIPE, records SIGINT, SIGTERM and SIGHUP (each becomes
/// varnit::KeyboardInterrupt at the next safe point), loads the program's modules, then runs
/// `entry` and returns the exit status: its result; the code of an varnit::ExitRequest; 130 after
/// an interrupt (one still recorded when the entry returns included); 1 after any other failure,
/// whose trace goes to standard error. Everything is flushed before it returns.
int run_program(int argc, char** argv, const std::function<int()>& entry);

}  // namespace wispen_cli
