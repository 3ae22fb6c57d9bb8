// One log event as the handlers see it, and the standard levels.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "varnit/core/clock.h"

namespace varnit {

/// The standard levels; any other number is a valid level too ("Level 15").
enum LogLevel : int {
  kNotSet = 0,
  kDebug = 10,
  kInfo = 20,
  kWarning = 30,
  kError = 40,
  kCritical = 50
};

struct LogRecord {
  int level = kNotSet;
  std::string logger_name;
  std::string message;  // finished text; callers format before they log
  TimePoint time;
  pid_t pid = 0;
  bool on_screen = true;  // false: kept from the handlers that write to standard output or error
};

/// The level's name ("DEBUG" ... "CRITICAL", "NOTSET"), or "Level N" for any other number.
std::string level_name(int level);

/// The level named `name` in any case: NOTSET, DEBUG, INFO, WARNING (or WARN), ERROR, CRITICAL
/// (or FATAL). Throws InvalidValueError for any other text.
int parse_log_level(std::string_view name);

}  // namespace varnit
