// Turning a failed system call into an OsError.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace varnit {

/// The text "<what>: <description of err> (errno <err>)".
std::string os_error_text(std::string_view what, int err);
/// Throws OsError with os_error_text(what, err).
[[noreturn]] void raise_os_error(std::string_view what, int err = errno);

}  // namespace varnit
