/*
 * Checks the keyword names of a call against a declared parameter list and throws at the first
 * check that fails. Unexpected names are looked for first, then missing positional parameters,
 * then missing keyword-only ones, so a call with several mistakes reports just one kind. Only
 * names are compared, by linear search; argument values play no part.
 */
#include "varnit/cli/argspec.h"

#include <fmt/format.h>

#include <algorithm>

#include "varnit/core/error.h"

namespace varnit {

namespace {

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

void check_missing(std::string_view operation, const std::vector<std::string>& missing,
                   std::string_view kind) {
  if (missing.empty()) return;
  throw WrongTypeError(fmt::format("{}() missing {} required {} argument{}: {}", operation,
                                   missing.size(), kind, missing.size() == 1 ? "" : "s",
                                   quoted_list(missing)));
}

}  // namespace

bool FullArgSpec::declares_arg(std::string_view name) const { return has(args, name); }

void FullArgSpec::check_keyword_call(std::string_view operation,
                                     const std::vector<std::string>& given) const {
  for (const std::string& name : given) {
    // A set varkw accepts every name, so this loop then rejects nothing.
    if (!varkw && !has(args, name) && !has(kwonlyargs, name)) {
      throw WrongTypeError(
          fmt::format("{}() got an unexpected keyword argument '{}'", operation, name));
    }
  }
  std::vector<std::string> missing;
  // Defaults belong to the tail of args, so the required ones are its head: 3 args with 1 default
  // leave indexes 0 and 1. The min stops the unsigned subtraction from wrapping when defaults
  // exceeds the number of args.
  size_t required = args.size() - std::min(defaults, args.size());
  for (size_t i = 0; i < required; ++i) {
    if (!has(given, args[i])) missing.push_back(args[i]);
  }
  check_missing(operation, missing, "positional");
  missing.clear();
  for (const std::string& name : kwonlyargs) {
    if (!has(kwonlydefaults, name) && !has(given, name)) missing.push_back(name);
  }
  check_missing(operation, missing, "keyword-only");
}

}  // namespace varnit
