/*
 * Writes warnings as "category: text" to the log or to stderr, and drops a deprecation warning
 * unless its module matches an enabled pattern. Both choices live in the process-wide settings(),
 * which the enable functions change, warn reads on each call and reset_warning_settings puts back
 * to the start state. Patterns are compiled once, when enabled, so warn only has to match them.
 */
#include "varnit/warnings.h"

// Must precede pcre2.h, which picks its function names by this width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "fmt/format.h"
#include "varnit/error.h"
#include "varnit/logging.h"

namespace varnit {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CompiledPattern = std::unique_ptr<pcre2_code, CodeDeleter>;

struct WarningSettings {
  bool to_log = false;
  std::vector<CompiledPattern> deprecation_modules;
};

// Never deleted, so a warning raised while other statics are being destroyed still finds its
// settings.
WarningSettings& settings() {
  static WarningSettings* instance = new WarningSettings;
  return *instance;
}

// Anchored at the start but not the end, so the pattern "varnit" also matches "varnit.yaml". A
// negative rc counts as no match, whether nothing matched or the subject is invalid UTF-8.
bool matches_from_start(const pcre2_code* pattern, std::string_view subject) {
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr), pcre2_match_data_free);
  int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED, match.get(), nullptr);
  return rc >= 0;
}

// One matching pattern is enough; with none enabled the result is false, so deprecation warnings
// start out hidden.
bool deprecation_shown(std::string_view module) {
  for (const auto& pattern : settings().deprecation_modules) {
    if (matches_from_start(pattern.get(), module)) return true;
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
  return "Warning";
}

void warn(std::string_view text, WarningCategory category, std::string_view module) {
  if (category == WarningCategory::kDeprecationWarning && !deprecation_shown(module)) return;
  std::string line = fmt::format("{}: {}", category_name(category), text);
  if (settings().to_log) {
    get_logger(kWarningsLoggerName).warning(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void enable_warnings_to_log() { settings().to_log = true; }

void enable_deprecation_warnings(std::string_view module_regex) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(module_regex.data()), module_regex.size(),
                    PCRE2_UTF, &error_code, &error_offset, nullptr);
  // Throws before the settings are touched, so a bad pattern leaves those already enabled in
  // force.
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw InvalidValueError(
        fmt::format("Invalid module pattern '{}' for deprecation warnings: {} "
                    "at offset {}",
                    module_regex, reinterpret_cast<const char*>(message), error_offset));
  }
  // The list now owns the pattern, and CodeDeleter frees it when a reset clears the list.
  settings().deprecation_modules.emplace_back(code);
}

void reset_warning_settings() {
  settings().to_log = false;
  settings().deprecation_modules.clear();
}

}  // namespace varnit
