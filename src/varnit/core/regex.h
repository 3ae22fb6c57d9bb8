// Regular expressions in the dialect the clean files and options use (PCRE2, UTF-8).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varnit {

class Regex {
 public:
  /// Compiles `pattern`. InvalidValueError "Invalid <role> '<pattern>': <reason> at offset <n>".
  explicit Regex(std::string_view pattern, std::string_view role = "regular expression");

  /// Whether the pattern matches a leading part of `subject` (from its first character, not
  /// necessarily to its end). Text that is not valid UTF-8 is matched where it is valid.
  /// InvalidValueError when matching fails for another reason (a resource limit).
  bool matches_from_start(std::string_view subject) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace varnit
