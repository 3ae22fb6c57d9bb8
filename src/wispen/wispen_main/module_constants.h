// Module-level values of the wispen program module ("varnit.wispen.wispen_main"), and its load.
#pragma once

#include <string>
#include <string_view>

namespace wispen::wispen_main {

/// Base of the default run-information and archive directories (the installation prefix joined
/// with "users" and the login name); set when the module is loaded, read on every option set-up.
extern std::string DEFAULT_DIR_LOG;

/// The main parser's description template ("%(prog)s" placeholders), assembled by the module's
/// load from the program path (build_cli_description) and not changed afterwards.
extern std::string CLI_DESCRIPTION;

/// Name of the time-stamped run-information subdirectory and of the results archive.
inline constexpr std::string_view DEFAULT_DIR_FORMAT = "Wispen_%Y%b%d_%H:%M:%S.%f";
/// The archive's month subdirectory.
inline constexpr std::string_view ARCHIVE_TIME_FMT = "%y-%m";
/// The mail domain of the users' addresses (a build setting).
inline constexpr std::string_view DOMAIN = WISPEN_MAIL_DOMAIN;
/// Attempts of the result-service upload, the first included.
inline constexpr int JOLTER_UPLOAD_MAX_CONSECUTIVE_RETRIES = 3;
/// Seconds of pause after a failed upload attempt.
inline constexpr int JOLTER_UPLOAD_POST_FAILED_WAIT_SEC = 1;
/// Time-out in seconds of one upload request.
inline constexpr int JOLTER_UPLOAD_TIMEOUT_SEC = 10;
/// The block that opens the summary mail when the run has no log-archive link.
inline constexpr std::string_view ERROR_BODY =
    "!!! an unhandled exception has interrupted execution !!!\n\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - Lirra uploading will likely not occur\n";
/// Marks the module as part of the tool's own machinery.
inline constexpr bool wispen_infra = true;

/// Loads the module once per process: binds the optional services through the class registry,
/// assembles CLI_DESCRIPTION from the process's program path and computes DEFAULT_DIR_LOG. Call
/// it after the process argument store is filled. Throws what binding the file-server starter
/// throws, and OsError when the login name cannot be told.
void load_wispen_main_module();

}  // namespace wispen::wispen_main
