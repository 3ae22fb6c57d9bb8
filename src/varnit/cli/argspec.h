// The parameters an operation declares, as the framework's getfullargspec reports them, and the
// check of a call by keyword against them. Operations of plug-ins declare their parameters
// explicitly (C++ has no run-time signature), so callers can tell which optional keywords an
// operation takes and a call that does not fit fails as it would in the framework.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnit {

struct FullArgSpec {
  /// Parameters that can be given by position or by keyword, in order.
  std::vector<std::string> args = {};
  /// How many of the last `args` have a default.
  size_t defaults = 0;
  /// Parameters that can be given by keyword only.
  std::vector<std::string> kwonlyargs = {};
  /// Those of `kwonlyargs` that have a default.
  std::vector<std::string> kwonlydefaults = {};
  /// The name of the catch-all for extra keyword arguments, when there is one.
  std::optional<std::string> varkw = {};

  /// Whether `name` is among `args` (keyword-only parameters and the catch-all do not count).
  bool declares_arg(std::string_view name) const;

  /// Checks a call of `operation` with exactly the keyword arguments `given`. Throws
  /// WrongTypeError, in the framework's words, for an unexpected keyword or a required parameter
  /// left out.
  void check_keyword_call(std::string_view operation, const std::vector<std::string>& given) const;
};

}  // namespace varnit
