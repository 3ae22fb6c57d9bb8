// Module-level values of the wispen program module.
#pragma once

#include <string>

namespace wispen::wispen_main {

/// Base of the default run-information and archive directories (the installation prefix joined
/// with "users" and the login name); set when the module is loaded, read on every option set-up.
extern std::string DEFAULT_DIR_LOG;

/// The main parser's description template ("%(prog)s" placeholders), assembled by the module's
/// load from the program path (build_cli_description) and not changed afterwards.
extern std::string CLI_DESCRIPTION;

}  // namespace wispen::wispen_main
