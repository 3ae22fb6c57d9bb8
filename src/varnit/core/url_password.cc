#include "varnit/core/url_password.h"

namespace varnit {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kHostPartEnds = "/?# \t\n\r\f\v";

// Character tests of the C locale, spelt out: no locale is set up before start-up.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether a scheme ends just before `at`: scheme characters, the first of them a letter.
bool scheme_ends_at(std::string_view text, size_t at) {
  size_t begin = at;
  while (begin > 0 && is_scheme_char(text[begin - 1])) --begin;
  while (begin < at && !is_letter(text[begin])) ++begin;
  return begin < at;
}

}  // namespace

TextSpan find_url_password(std::string_view text, size_t from) {
  for (size_t mark = text.find(kSchemeEnd, from); mark != std::string_view::npos;
       mark = text.find(kSchemeEnd, mark + kSchemeEnd.size())) {
    if (!scheme_ends_at(text, mark)) continue;
    size_t host_part = mark + kSchemeEnd.size();
    size_t host_part_end = text.find_first_of(kHostPartEnds, host_part);
    if (host_part_end == std::string_view::npos) host_part_end = text.size();
    std::string_view authority = text.substr(host_part, host_part_end - host_part);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    return {host_part + colon + 1, host_part + at};
  }
  return {};
}

std::string mask_url_passwords(std::string_view text) {
  std::string masked;
  size_t shown_from = 0;
  for (TextSpan password = find_url_password(text); password.found();
       password = find_url_password(text, password.end)) {
    masked.append(text.substr(shown_from, password.begin - shown_from)).append("***");
    shown_from = password.end;
  }
  return masked.append(text.substr(shown_from));
}

}  // namespace varnit
