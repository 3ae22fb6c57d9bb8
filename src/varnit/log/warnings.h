// The warning channel: notices for the user apart from the module loggers, each with a category.
//
// A warning is shown as "<Category>: <text>" on standard error, or, after
// enable_warnings_to_log(), logged with that text at WARNING on the logger kWarningsLoggerName.
// User, import and run-time warnings are always shown (every time they are issued). Deprecation
// warnings are shown only when the dotted name of the module that issues them matches, from its
// start, one of the patterns given to enable_deprecation_warnings (PCRE2 syntax); otherwise they
// are dropped, so users are not bothered with deprecations inside libraries they do not own.
#pragma once

#include <string>
#include <string_view>

namespace varnit {

inline constexpr std::string_view kWarningsLoggerName = "varnit.warnings";

enum class WarningCategory { kUserWarning, kDeprecationWarning, kImportWarning, kRuntimeWarning };

/// The category's name: "UserWarning", "DeprecationWarning", "ImportWarning", "RuntimeWarning".
std::string_view category_name(WarningCategory category);

/// Issues the warning `text` of `category` from the module `module` (dotted name). Throws nothing.
void warn(std::string_view text, WarningCategory category = WarningCategory::kUserWarning,
          std::string_view module = "");

/// Sends warnings to the logger kWarningsLoggerName from now on.
void enable_warnings_to_log();

/// Shows deprecation warnings of the modules whose dotted name matches `module_regex` from its
/// start. Throws InvalidValueError naming the pattern when it does not compile.
void enable_deprecation_warnings(std::string_view module_regex);

/// Back to the initial settings (warnings on standard error, no deprecation shown); for tests.
void reset_warning_settings();

}  // namespace varnit
