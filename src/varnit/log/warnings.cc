/*
 * Formats a warning with its category and sends it to standard error or to a logger. The route and
 * the list of deprecation patterns live in one process-wide settings object, which the enable
 * functions change and warn reads on each call, so a change affects later warnings only.
 */
#include "varnit/log/warnings.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "fmt/format.h"
#include "varnit/core/error.h"
#include "varnit/core/regex.h"
#include "varnit/log/logging.h"
#include "varnit/log/shown_text.h"

namespace varnit {

namespace {

struct WarningSettings {
  bool to_log = false;
  std::vector<Regex> deprecation_modules;
};

WarningSettings& settings() {
  // Deliberately never destroyed, so a warning issued while static objects are being torn down
  // still finds valid settings.
  static WarningSettings* instance = new WarningSettings;
  return *instance;
}

// One matching pattern is enough. With no patterns the loop does nothing and the deprecation stays
// hidden.
bool deprecation_shown(std::string_view module) {
  for (const auto& pattern : settings().deprecation_modules) {
    if (pattern.matches_from_start(module)) return true;
  }
  return false;
}

}  // namespace

std::string_view category_name(WarningCategory category) {
  switch (category) {
    case WarningCategory::kUserWarning:
      return "UserWarning";
    case WarningCategory::kDeprecationWarning:
      return "DeprecationWarning";
    case WarningCategory::kImportWarning:
      return "ImportWarning";
    case WarningCategory::kRuntimeWarning:
      return "RuntimeWarning";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Warning";
}

void warn(std::string_view text, WarningCategory category, std::string_view module) {
  if (category == WarningCategory::kDeprecationWarning && !deprecation_shown(module)) return;
  std::string line = fmt::format("{}: {}", category_name(category), text);
  if (settings().to_log) {
    get_logger(kWarningsLoggerName).warning(line);
  } else {
    write_shown(stderr, line + "\n");
  }
}

void enable_warnings_to_log() { settings().to_log = true; }

void enable_deprecation_warnings(std::string_view module_regex) {
  settings().deprecation_modules.emplace_back(module_regex, "module pattern");
}

void reset_warning_settings() {
  settings().to_log = false;
  settings().deprecation_modules.clear();
}

}  // namespace varnit
