/*
 * Compiles a pattern with PCRE2 in the constructor and holds the result through a shared pointer
 * to a constant Code. Each matches_from_start call creates its own match data, so matching stores
 * nothing in the Regex.
 */
#include "varnit/core/regex.h"

// Must come before pcre2.h, where it makes the unsuffixed names stand for the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "varnit/core/error.h"

namespace varnit {

namespace {

std::string error_text(int error_code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(error_code, message, sizeof message);
  return reinterpret_cast<const char*>(message);
}

}  // namespace

struct Regex::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  pcre2_code* code;
};

Regex::Regex(std::string_view pattern, std::string_view role) : pattern_(pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of ending in an
  // error.
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
  if (!code) {
    throw InvalidValueError(fmt::format("Invalid {} '{}': {} at offset {}", role, pattern,
                                        error_text(error_code), error_offset));
  }
  code_ = std::make_shared<const Code>(code);
}

bool Regex::matches_from_start(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  if (!match) throw InvalidValueError("Out of memory while matching '" + pattern_ + "'");
  // Anchored at offset 0 but not at the end, so "ab" matches "abc" and not "cab".
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED, match.get(), nullptr);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw InvalidValueError(
      fmt::format("Cannot match '{}' against '{}': {}", pattern_, subject, error_text(rc)));
}

}  // namespace varnit
