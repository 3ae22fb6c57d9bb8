#include "varnit/core/secret_text.h"

#include "varnit/core/ascii_case.h"

namespace varnit {

namespace {

constexpr std::string_view kFieldBlanks = " \t";
constexpr std::string_view kQuotes = "'\"`";
constexpr std::string_view kNameEnds = " \t\n\r\f\v;&?,=:/'\"`{}()<>[]";
constexpr std::string_view kValueEnds = ";&\n\r'\"`";
constexpr std::string_view kBlanksAndValueEnds = " \t;&\n\r'\"`";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return kQuotes.find(c) != std::string_view::npos; }
bool is_alphanumeric(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// Whether `word` (upper case) stands in `name` between non-letters.
bool holds_word(std::string_view name, std::string_view word) {
  for (size_t at = find_ascii_folded(name, word); at != std::string_view::npos;
       at = find_ascii_folded(name, word, at + 1)) {
    size_t after = at + word.size();
    if ((at == 0 || !is_ascii_letter(name[at - 1])) &&
        (after == name.size() || !is_ascii_letter(name[after]))) {
      return true;
    }
  }
  return false;
}

// The last word of a name: its letters and digits after the last other character or the last
// change from a lower-case to an upper-case letter (sessionTimeout: Timeout).
std::string_view last_word(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && !is_alphanumeric(name[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && is_alphanumeric(name[begin - 1])) {
    --begin;
    bool camel_break = begin > 0 && name[begin] >= 'A' && name[begin] <= 'Z' &&
                       name[begin - 1] >= 'a' && name[begin - 1] <= 'z';
    if (camel_break) break;
  }
  return name.substr(begin, end - begin);
}

// The last words that name a setting of a secret, not the secret.
bool names_a_setting(std::string_view word) {
  constexpr std::string_view kSettings[] = {
      "TIMEOUT",    "TTL",         "EXPIRY", "EXPIRES", "EXPIRATION", "LIFETIME",
      "PREFERENCE", "PREFERENCES", "TYPE",   "SCHEME",  "METHOD",     "MODE",
      "ALGORITHM",  "LENGTH",      "SIZE",   "BITS",    "FILE",       "PATH",
      "DIR",        "SOCK",        "NAME",   "ENABLED", "REQUIRED",   "POLICY"};
  return is_one_of_ascii_folded(word, kSettings);
}

struct FieldName {
  size_t begin;
  size_t end;
  bool quoted;
};

// The name that ends at `end`: quoted ("password") or the run of name characters before it.
FieldName name_before(std::string_view text, size_t end) {
  if (end >= 2 && is_quote(text[end - 1])) {
    size_t open = text.rfind(text[end - 1], end - 2);
    if (open != std::string_view::npos &&
        text.substr(open, end - open).find('\n') == std::string_view::npos) {
      return {open + 1, end - 1, true};
    }
    return {end, end, false};
  }
  size_t before = end == 0 ? std::string_view::npos : text.find_last_of(kNameEnds, end - 1);
  return {before == std::string_view::npos ? 0 : before + 1, end, false};
}

// Whether only blanks or dashes stand between the line's start and `at`.
bool begins_line(std::string_view text, size_t at) {
  while (at > 0 && (is_blank(text[at - 1]) || text[at - 1] == '-')) --at;
  return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

// Whether a field ("name=", "name: ", "\"name\":") or an option ("-x", "--x") begins at `at`.
bool field_or_option_begins(std::string_view text, size_t at) {
  if (text[at] == '-') {
    return at + 1 < text.size() && (is_ascii_letter(text[at + 1]) || text[at + 1] == '-');
  }
  size_t end = at;
  char quote = is_quote(text[at]) ? text[at] : '\0';
  if (quote != '\0') ++end;
  size_t name_begin = end;
  while (end < text.size() && kNameEnds.find(text[end]) == std::string_view::npos) ++end;
  if (end == name_begin) return false;
  if (quote != '\0') {
    if (end >= text.size() || text[end] != quote) return false;
    ++end;
  }
  while (end < text.size() && is_blank(text[end])) ++end;
  if (end >= text.size()) return false;
  if (text[end] == '=') return true;
  return text[end] == ':' && (quote != '\0' || end + 1 == text.size() || is_blank(text[end + 1]) ||
                              is_quote(text[end + 1]));
}

// Whether a ";" ends the value further on in its line, before any other field's "=".
bool semicolon_ends_value(std::string_view text, size_t at) {
  size_t end = text.find_first_of(";=\n\r", at);
  return end != std::string_view::npos && text[end] == ';';
}

// Where the value that begins at `begin` ends (see find_secret_field).
size_t value_end(std::string_view text, size_t begin, bool field_begins_line) {
  if (begin >= text.size()) return begin;
  char open = text[begin];
  if (is_quote(open)) {
    for (size_t i = begin + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;  // an escaped character ("a\"b") does not close the value
      } else if (text[i] == open) {
        return i + 1;
      }
    }
    return text.size();
  }
  if (open == '{') {
    int depth = 0;
    for (size_t i = begin; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) return i + 1;
    }
    return text.size();
  }
  for (size_t word = begin;;) {
    size_t stop = text.find_first_of(kBlanksAndValueEnds, word);
    if (stop == std::string_view::npos) return text.size();
    if (!is_blank(text[stop])) return stop;
    size_t next = text.find_first_not_of(kFieldBlanks, stop);
    if (next == std::string_view::npos || kValueEnds.find(text[next]) != std::string_view::npos)
      return stop;
    bool after_scheme = word == begin && is_authorization_scheme(text.substr(begin, stop - begin));
    if (!after_scheme) {
      size_t end = (stop > begin && text[stop - 1] == ',') ? stop - 1 : stop;
      if (field_or_option_begins(text, next)) return end;
      if (!field_begins_line && !semicolon_ends_value(text, next)) return end;
    }
    word = next;
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::string_view kMarkers[] = {
      "TOKEN", "SECRET", "PASS", "PWD",     "KEY",    "CRED",    "AUTH",     "BEARER",
      "JWT",   "DSN",    "HOOK", "PRIVATE", "COOKIE", "SESSION", "SIGNATURE"};
  // Too common inside other words (PATH, PATTERN, SIGNAL) to be markers but as words of their own.
  static constexpr std::string_view kWordMarkers[] = {"PAT", "SIG"};
  bool marked = false;
  for (std::string_view marker : kMarkers)
    marked = marked || find_ascii_folded(name, marker) != std::string_view::npos;
  for (std::string_view word : kWordMarkers) marked = marked || holds_word(name, word);
  return marked && !names_a_setting(last_word(name));
}

bool is_authorization_scheme(std::string_view word) {
  constexpr std::string_view kSchemes[] = {"Bearer",    "Basic", "Digest", "Token",
                                           "Negotiate", "NTLM",  "OAuth",  "ApiKey"};
  return is_one_of_ascii_folded(word, kSchemes);
}

TextSpan find_secret_field(std::string_view text, size_t from) {
  for (size_t sep = text.find_first_of("=:", from); sep != std::string_view::npos;
       sep = text.find_first_of("=:", sep + 1)) {
    bool equals = text[sep] == '=';
    size_t name_end = sep;
    if (equals) {
      while (name_end > 0 && is_blank(text[name_end - 1])) --name_end;
    }
    FieldName name = name_before(text, name_end);
    if (name.begin == name.end) continue;
    if (!is_secret_name(text.substr(name.begin, name.end - name.begin))) continue;
    size_t value = sep + 1;
    bool at_line_start = begins_line(text, name.quoted ? name.begin - 1 : name.begin);
    if (!equals && !name.quoted && !at_line_start && value < text.size() &&
        !is_blank(text[value]) && !is_quote(text[value])) {
      continue;  // within a line "user:password@host" is a URL's; a header begins one
    }
    while (value < text.size() && is_blank(text[value])) ++value;
    return {value, value_end(text, value, at_line_start)};
  }
  return {};
}

TextSpan find_secret_element(std::string_view text, size_t from) {
  for (size_t open = text.find('<', from); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    size_t name_end = open + 1;
    while (name_end < text.size() &&
           (is_alphanumeric(text[name_end]) ||
            std::string_view("-_.:").find(text[name_end]) != std::string_view::npos)) {
      ++name_end;
    }
    if (name_end == open + 1) continue;
    size_t close = text.find_first_of("<>", name_end);
    if (close == std::string_view::npos) return {};
    if (text[close] == '<' || text[close - 1] == '/') continue;
    if (!is_secret_name(text.substr(open + 1, name_end - open - 1))) continue;
    size_t end = text.find('<', close + 1);
    return {close + 1, end == std::string_view::npos ? text.size() : end};
  }
  return {};
}

TextSpan find_private_key_body(std::string_view text, size_t from) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  for (size_t begin = text.find(kBegin, from); begin != std::string_view::npos;
       begin = text.find(kBegin, begin + 1)) {
    size_t label = begin + kBegin.size();
    size_t label_end = text.find(kDashes, label);
    if (label_end == std::string_view::npos) return {};
    std::string_view label_text = text.substr(label, label_end - label);
    if (label_text.find('\n') != std::string_view::npos ||
        find_ascii_folded(label_text, "PRIVATE KEY") == std::string_view::npos) {
      continue;
    }
    size_t body = label_end + kDashes.size();
    size_t end = text.find("-----END", body);
    return {body, end == std::string_view::npos ? text.size() : end};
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
