#include "varnit/core/secret_text.h"

#include <array>

namespace varnit {

namespace {

constexpr std::string_view kFieldNameEnds = " \t\n\r\f\v;&?,=:/'\"`{}()<>[]";
constexpr std::string_view kFieldValueEnds = ";&\n\r'\"`";

char upper_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

// Where `marker` (upper case) stands in `name` from `from` on, in any case, or npos.
size_t find_folded(std::string_view name, std::string_view marker, size_t from = 0) {
  for (size_t at = from; at + marker.size() <= name.size(); ++at) {
    size_t k = 0;
    while (k < marker.size() && upper_case(name[at + k]) == marker[k]) ++k;
    if (k == marker.size()) return at;
  }
  return std::string_view::npos;
}

// Whether `word` (upper case) stands in `name` between non-letters.
bool holds_word(std::string_view name, std::string_view word) {
  for (size_t at = find_folded(name, word); at != std::string_view::npos;
       at = find_folded(name, word, at + 1)) {
    size_t after = at + word.size();
    if ((at == 0 || !is_upper_letter(upper_case(name[at - 1]))) &&
        (after == name.size() || !is_upper_letter(upper_case(name[after])))) {
      return true;
    }
  }
  return false;
}

// Where the field value beginning at `begin` ends: a braced or quoted value at its closing
// character (included), any other at the first character that ends a field.
size_t field_value_end(std::string_view text, size_t begin) {
  char open = begin < text.size() ? text[begin] : '\0';
  char close = open == '{' ? '}' : (open == '"' || open == '\'' || open == '`') ? open : '\0';
  size_t end =
      close != '\0' ? text.find(close, begin + 1) : text.find_first_of(kFieldValueEnds, begin);
  if (end == std::string_view::npos) return text.size();
  return close != '\0' ? end + 1 : end;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kMarkers = {
      "TOKEN",  "SECRET", "PASS", "PWD",  "KEY",     "CRED",   "AUTH",
      "BEARER", "JWT",    "DSN",  "HOOK", "PRIVATE", "COOKIE", "SESSION"};
  // Too common inside other words (PATH, PATTERN) to be a marker but as a word of its own.
  static constexpr std::string_view kWordMarker = "PAT";
  for (std::string_view marker : kMarkers) {
    if (find_folded(name, marker) != std::string_view::npos) return true;
  }
  return holds_word(name, kWordMarker);
}

TextSpan find_secret_field(std::string_view text, size_t from) {
  for (size_t equals = text.find('=', from); equals != std::string_view::npos;
       equals = text.find('=', equals + 1)) {
    size_t name_begin = 0;
    if (equals > 0) {
      size_t before = text.find_last_of(kFieldNameEnds, equals - 1);
      if (before != std::string_view::npos) name_begin = before + 1;
    }
    if (!is_secret_name(text.substr(name_begin, equals - name_begin))) continue;
    return {equals + 1, field_value_end(text, equals + 1)};
  }
  return {};
}

std::string mask_secrets(std::string_view text) {
  std::string masked;
  size_t shown_from = 0;
  for_each_secret(text, [&](size_t begin, size_t end) {
    masked.append(text.substr(shown_from, begin - shown_from)).append("***");
    shown_from = end;
  });
  return masked.append(text.substr(shown_from));
}

}  // namespace varnit
