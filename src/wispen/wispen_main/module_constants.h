// Module-level values of the wispen program module.
#pragma once

#include <string>

namespace varnit {
class Logger;
}  // namespace varnit

namespace wispen::wispen_main {

/// Base of the default run-information and archive directories (the installation prefix joined
/// with "users" and the login name); set when the module is loaded, read on every option set-up.
extern std::string DEFAULT_DIR_LOG;

/// The main parser's description template ("%(prog)s" placeholders), assembled by the module's
/// load from the program path (build_cli_description) and not changed afterwards.
extern std::string CLI_DESCRIPTION;

/// The module logger of the run's program module.
inline constexpr const char* kModuleLoggerName = "varnit.wispen.wispen_main";
/// The logger of the program module, which the run's steps write to.
varnit::Logger& module_logger();

/// Name of a run-information directory and of a results archive (before ".zip").
inline constexpr const char* DEFAULT_DIR_FORMAT = "Wispen_%Y%b%d_%H:%M:%S.%f";
/// Month subdirectory of the archive directory.
inline constexpr const char* ARCHIVE_TIME_FMT = "%y-%m";

/// Attempts of the result-service upload, the first one included.
inline constexpr int JOLTER_UPLOAD_MAX_CONSECUTIVE_RETRIES = 3;
/// Seconds of pause after every failed attempt.
inline constexpr int JOLTER_UPLOAD_POST_FAILED_WAIT_SEC = 1;
/// Seconds of time-out for connecting and for each wait on the reply.
inline constexpr int JOLTER_UPLOAD_TIMEOUT_SEC = 10;

/// Opens the summary mail when uploads are on and no log-archive reply arrived.
inline constexpr const char* ERROR_BODY =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - Lirra uploading will likely not occur\n";

/// The environment variable that overrides the mail domain the build was configured with.
inline constexpr const char* kMailDomainVariable = "WISPEN_MAIL_DOMAIN";

/// The mail domain setting as it stands: $WISPEN_MAIL_DOMAIN, else the build's domain. Throws
/// nothing.
std::string mail_domain_setting();

/// The mail domain of the users' addresses (without "@"): mail_domain_setting() read on first use
/// and kept. Throws nothing.
const std::string& DOMAIN();

/// Marks the module as part of the tool's own machinery.
inline constexpr bool wispen_infra = true;

/// Loads the module once per process: binds the optional services through the class registry,
/// assembles CLI_DESCRIPTION from the process's program path and computes DEFAULT_DIR_LOG. Call
/// it after the process argument store is filled. Throws what binding the file-server starter
/// throws, and OsError when the login name cannot be told.
void load_wispen_main_module();

}  // namespace wispen::wispen_main
