#include "varnit/core/url_password.h"

namespace varnit {

namespace {

constexpr std::string_view kWordEnds = " \t\n\r\f\v'\"`<>";

// Character tests of the C locale, spelt out: no locale is set up before start-up.
bool is_scheme_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_scheme_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether a scheme ends just before `at`: scheme characters, the first of them a letter, not
// inside a path ("/usr/bin:/opt" holds none).
bool scheme_ends_at(std::string_view text, size_t at) {
  size_t begin = at;
  while (begin > 0 && is_scheme_char(text[begin - 1])) --begin;
  if (begin > 0 && text[begin - 1] == '/') return false;
  while (begin < at && !is_scheme_letter(text[begin])) ++begin;
  return begin < at;
}

// Whether the run of slashes [slashes, after) opens a URL's authority: two slashes or more
// ("//host", "http://host"), or one after a scheme's ":" ("http:/host").
bool opens_authority(std::string_view text, size_t slashes, size_t after) {
  if (after - slashes >= 2) return true;
  return slashes > 0 && text[slashes - 1] == ':' && scheme_ends_at(text, slashes - 1);
}

}  // namespace

TextSpan find_url_password(std::string_view text, size_t from) {
  for (size_t slashes = text.find('/', from); slashes != std::string_view::npos;) {
    size_t start = text.find_first_not_of('/', slashes);
    if (start == std::string_view::npos) break;
    if (!opens_authority(text, slashes, start)) {
      slashes = text.find('/', start);
      continue;
    }
    size_t word_end = text.find_first_of(kWordEnds, start);
    if (word_end == std::string_view::npos) word_end = text.size();
    std::string_view word = text.substr(start, word_end - start);
    size_t last_at = word.rfind('@');
    if (last_at == 0 || last_at == std::string_view::npos) {
      slashes = text.find('/', word_end);  // no credentials anywhere in this word
      continue;
    }
    size_t colon = word.find(':');
    if (colon < word.find('@') && colon + 1 < last_at) return {start + colon + 1, start + last_at};
    return {start, start + last_at};
  }
  return {};
}

}  // namespace varnit
