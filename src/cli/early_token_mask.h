// The program's own command line loses its token values before anything else of the program
// runs: from the executable's .preinit_array, which the dynamic loader calls before the
// initialisers of any shared library. Until then (while the loader maps the libraries) a process
// list can still show them.
#pragma once

namespace wispen_cli {

/// The command line as the program was started, token values included (the process's own argv
/// holds them no longer), ended by a null pointer; null when the start-up step did not run or
/// could not copy it, in which case argv still holds the tokens.
const char* const* start_arguments();

}  // namespace wispen_cli
