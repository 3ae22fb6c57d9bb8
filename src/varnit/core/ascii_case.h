// Letters compared without their case, in ASCII only: the C locale's rule, spelt out, since the
// callers run before any locale is set up (even before the program's libraries are initialised)
// and must allocate nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace varnit {

/// Whether `c` is an ASCII letter.
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Whether `c` is an ASCII digit.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// `c` in upper case when it is an ASCII letter, else `c`.
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `c` in lower case when it is an ASCII letter, else `c`.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `a` and `b` are the same text but for the case of ASCII letters.
constexpr bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

/// Whether `word` is one of `words`, the case of ASCII letters ignored.
constexpr bool is_one_of_ascii_folded(std::string_view word,
                                      std::span<const std::string_view> words) {
  for (std::string_view candidate : words) {
    if (equals_ascii_folded(word, candidate)) return true;
  }
  return false;
}

/// Whether `text` begins with `prefix`, the case of ASCII letters ignored.
constexpr bool starts_with_ascii_folded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_folded(text.substr(0, prefix.size()), prefix);
}

/// Where `needle` stands in `text` at or after `from`, the case of ASCII letters ignored; npos
/// when it does not.
constexpr size_t find_ascii_folded(std::string_view text, std::string_view needle,
                                   size_t from = 0) {
  for (size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (equals_ascii_folded(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

}  // namespace varnit
