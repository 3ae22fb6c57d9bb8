#include "varnit/core/secret_text.h"

#include "varnit/core/ascii_case.h"

namespace varnit {

namespace {

constexpr std::string_view kFieldBlanks = " \t";
constexpr std::string_view kQuotes = "'\"`";
constexpr std::string_view kNameEnds = " \t\n\r\f\v;&?,=:/'\"`{}()<>[]";
constexpr std::string_view kValueEnds = ";&\n\r'\"`";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the line holding `at` ends (its "\r" or "\n", or the text's end).
size_t line_end_from(std::string_view text, size_t at) {
  size_t end = text.find_first_of("\r\n", at);
  return end == std::string_view::npos ? text.size() : end;
}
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

bool is_word_break(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The character that closes what `opener` opens, or none.
char closer_of(char opener) {
  switch (opener) {
    case '\'':
    case '"':
    case '`':
      return opener;
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return '\0';
  }
}

// Whether a word may end at `at`: the text or the word ends there, or a closing mark or a
// separator of fields stands there.
bool word_may_end_at(std::string_view text, size_t at) {
  return at >= text.size() || is_word_break(text[at]) ||
         std::string_view(",;:)]}>'\"`&").find(text[at]) != std::string_view::npos;
}

// Whether a "name=" pair begins at `at`, after blanks (the next pair of a connection string).
bool pair_begins(std::string_view text, size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  size_t name_end = at;
  while (name_end < text.size() && kNameEnds.find(text[name_end]) == std::string_view::npos) {
    ++name_end;
  }
  if (name_end == at) return false;
  while (name_end < text.size() && is_blank(text[name_end])) ++name_end;
  return name_end < text.size() && text[name_end] == '=';
}

// What the text around a field proves about the characters that may end its unquoted value.
struct ValueContext {
  bool in_query = false;      // the field follows "?" or "&": a URL's query, which "&" divides
  bool in_pair_list = false;  // the field follows ";": a connection string, which ";" divides
  char closer = '\0';         // the field follows an opening quote or bracket, which this closes
  bool field_begins_line = false;
};

ValueContext value_context(std::string_view text, size_t field_begin, bool field_begins_line) {
  ValueContext context;
  context.field_begins_line = field_begins_line;
  if (field_begin == 0) return context;
  char before = text[field_begin - 1];
  context.in_query = before == '?' || before == '&';
  context.closer = closer_of(before);
  size_t at = field_begin;
  while (at > 0 && is_blank(text[at - 1])) --at;
  context.in_pair_list = at > 0 && text[at - 1] == ';';
  return context;
}

// Where the word of an unquoted value that begins at `begin` ends: at a blank or a line break, or
// sooner at a character that the context proves a separator.
size_t value_word_end(std::string_view text, size_t begin, const ValueContext& context) {
  for (size_t i = begin; i < text.size(); ++i) {
    char c = text[i];
    if (is_word_break(c)) return i;
    if (c == '&' && context.in_query) return i;
    if (c == ';' && (context.in_pair_list || pair_begins(text, i + 1))) return i;
    if (c != '\0' && c == context.closer && word_may_end_at(text, i + 1)) return i;
  }
  return text.size();
}

// Where the value that begins at `begin` ends (see find_secret_field).
size_t value_end(std::string_view text, size_t begin, const ValueContext& context) {
  if (begin >= text.size()) return begin;
  char open = text[begin];
  // A quote or a brace left open on its line closes nothing on the lines after it, where it would
  // end inside another value: the value then runs to the end of its line.
  size_t line_end = line_end_from(text, begin);
  if (is_quote(open)) {
    for (size_t i = begin + 1; i < line_end; ++i) {
      if (text[i] == '\\') {
        ++i;  // an escaped character ("a\"b") does not close the value
      } else if (text[i] == open && i + 1 < text.size() && text[i + 1] == open) {
        ++i;  // nor does a doubled quote ("a""b", as connection strings and SQL write one)
      } else if (text[i] == open && word_may_end_at(text, i + 1)) {
        // A quote that a word goes on past closes nothing: an escape escaped again, as a dump
        // of a JSON text writes one ("\\"a"), would end the value too early.
        return i + 1;
      }
    }
    return line_end;
  }
  if (open == '{') {
    int depth = 0;
    for (size_t i = begin; i < line_end; ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) return i + 1;
    }
    return line_end;
  }
  // Where the next ";", "=" or line break stands, found once for the blanks of this value.
  size_t semicolon_search_from = 0;
  size_t next_end_mark = std::string_view::npos;
  auto semicolon_ends_value = [&](size_t at) {
    if (next_end_mark == std::string_view::npos || at > next_end_mark ||
        at < semicolon_search_from) {
      semicolon_search_from = at;
      next_end_mark = text.find_first_of(";=\n\r", at);
      if (next_end_mark == std::string_view::npos) next_end_mark = text.size();
    }
    return next_end_mark < text.size() && text[next_end_mark] == ';';
  };
  for (size_t word = begin;;) {
    size_t stop = value_word_end(text, word, context);
    if (stop >= text.size()) return text.size();
    if (!is_blank(text[stop])) return stop;
    size_t next = text.find_first_not_of(kFieldBlanks, stop);
    if (next == std::string_view::npos || kValueEnds.find(text[next]) != std::string_view::npos)
      return stop;
    bool after_scheme = word == begin && is_authorization_scheme(text.substr(begin, stop - begin));
    if (!after_scheme) {
      size_t end = (stop > begin && text[stop - 1] == ',') ? stop - 1 : stop;
      if (field_or_option_begins(text, next)) return end;
      if (!context.field_begins_line && !semicolon_ends_value(next)) return end;
    }
    word = next;
  }
}

// The blanks that indent the line holding `at`.
size_t indent_of_line_at(std::string_view text, size_t at) {
  size_t line = text.find_last_of('\n', at == 0 ? 0 : at - 1);
  line = (line == std::string_view::npos || at == 0) ? 0 : line + 1;
  size_t indent = line;
  while (indent < text.size() && is_blank(text[indent])) ++indent;
  return indent - line;
}

// Whether a YAML block scalar's indicator stands alone at `at` ("|", ">-", "|+2"): its text is
// on the lines below.
bool is_block_indicator(std::string_view text, size_t at) {
  if (text[at] != '|' && text[at] != '>') return false;
  size_t end = at + 1;
  while (end < text.size() && (text[end] == '-' || text[end] == '+' || is_ascii_digit(text[end])))
    ++end;
  while (end < text.size() && is_blank(text[end])) ++end;
  return end < text.size() && (text[end] == '\n' || text[end] == '\r');
}

// The value of the field at `field_begin` that stands below its line, which ends at `line_end`:
// the lines after it indented further than the field, up to one that begins a field or is not
// indented as far (YAML's continued and block scalars, a JSON value put on the next line).
TextSpan value_below(std::string_view text, size_t field_begin, size_t line_end) {
  size_t field_indent = indent_of_line_at(text, field_begin);
  TextSpan value;
  for (size_t line = line_end; line < text.size();) {
    if (text[line] == '\r') ++line;
    if (line >= text.size() || text[line] != '\n') break;
    ++line;
    size_t content = line;
    while (content < text.size() && is_blank(text[content])) ++content;
    size_t end = line_end_from(text, content);
    if (content == end) {  // a blank line goes on a block
      line = end;
      continue;
    }
    if (content - line <= field_indent || field_or_option_begins(text, content)) break;
    if (!value.found()) value.begin = content;
    value.end = end;
    line = end;
  }
  return value;
}

// Whether an authorization header's field names it: its whole line is the credential
// ("Authorization: Digest username=..., response=...").
bool names_authorization(std::string_view name) {
  constexpr std::string_view kAuthorization = "authorization";
  return name.size() >= kAuthorization.size() &&
         equals_ascii_folded(name.substr(name.size() - kAuthorization.size()), kAuthorization);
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
      if (name_end > 0 && text[name_end - 1] == ':') --name_end;  // "name := value"
      while (name_end > 0 && is_blank(text[name_end - 1])) --name_end;
    }
    FieldName name = name_before(text, name_end);
    if (name.begin == name.end) continue;
    std::string_view name_text = text.substr(name.begin, name.end - name.begin);
    if (!is_secret_name(name_text)) continue;
    size_t value = sep + 1;
    if (equals && value < text.size() && text[value] == '>') ++value;  // "name => value"
    bool at_line_start = begins_line(text, name.quoted ? name.begin - 1 : name.begin);
    if (!equals && !name.quoted && !at_line_start && value < text.size() &&
        !is_blank(text[value]) && !is_quote(text[value])) {
      continue;  // within a line "user:password@host" is a URL's; a header begins one
    }
    while (value < text.size() && is_blank(text[value])) ++value;
    size_t field_begin = name.quoted ? name.begin - 1 : name.begin;
    if (value >= text.size() || text[value] == '\n' || text[value] == '\r') {
      // Nothing more on its line: the value may stand on the lines below, indented further.
      if (TextSpan below = value_below(text, field_begin, value); below.found()) return below;
      return {value, value};
    }
    if (is_block_indicator(text, value)) {
      size_t line_end = text.find_first_of("\r\n", value);
      TextSpan below = value_below(text, field_begin, line_end);
      return {value, below.found() ? below.end : line_end};
    }
    if (names_authorization(name_text)) return {value, line_end_from(text, value)};
    return {value, value_end(text, value, value_context(text, field_begin, at_line_start))};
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
    constexpr std::string_view kCharacterData = "<![CDATA[";
    size_t content = close + 1;
    if (text.substr(content).starts_with(kCharacterData)) {
      size_t data_end = text.find("]]>", content + kCharacterData.size());
      return {content, data_end == std::string_view::npos ? text.size() : data_end + 3};
    }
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

namespace {

// Whether a word begins at `at`: the text's start, or after a blank, a line break, a quote, an
// opening bracket, a comma or an "=" (PYTEST_ADDOPTS=--db-password ...).
bool begins_word(std::string_view text, size_t at) {
  return at == 0 || is_word_break(text[at - 1]) ||
         std::string_view("'\"`([{,=").find(text[at - 1]) != std::string_view::npos;
}

bool reads_as_option(std::string_view text, size_t at) {
  return at + 1 < text.size() && text[at] == '-' &&
         (is_ascii_letter(text[at + 1]) || text[at + 1] == '-');
}

// The next word at or after `at` on its line (blanks skipped), or npos.
size_t next_word_on_line(std::string_view text, size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at < text.size() && !is_word_break(text[at]) ? at : std::string_view::npos;
}

// The value word that begins at `begin`: a quoted one to its closing quote, any other to the end
// of its word (or a separator its context proves).
size_t option_value_end(std::string_view text, size_t begin, const ValueContext& context) {
  if (is_quote(text[begin])) return value_end(text, begin, context);
  return value_word_end(text, begin, context);
}

// The value that the option word or scheme word [word, word_end) gives in the words after it: the
// next word unless it reads as an option; after an authorization scheme word, the one after it too.
TextSpan value_after_word(std::string_view text, size_t word, size_t word_end) {
  ValueContext context = value_context(text, word, false);
  size_t value = next_word_on_line(text, word_end);
  if (value == std::string_view::npos || reads_as_option(text, value)) return {};
  size_t end = option_value_end(text, value, context);
  if (is_authorization_scheme(text.substr(value, end - value))) {
    size_t token = next_word_on_line(text, end);
    if (token != std::string_view::npos && !reads_as_option(text, token)) {
      end = option_value_end(text, token, context);
    }
  }
  return {value, end};
}

}  // namespace

TextSpan find_secret_option_value(std::string_view text, size_t from) {
  constexpr std::string_view kBearer = "bearer";
  for (size_t at = text.find_first_of("-Bb", from); at != std::string_view::npos;
       at = text.find_first_of("-Bb", at + 1)) {
    if (!begins_word(text, at)) continue;
    if (text[at] != '-') {
      // "Bearer <token>" wherever it stands.
      size_t end = at + kBearer.size();
      size_t token = next_word_on_line(text, end);
      // A "bearer" setting followed by other fields ("token_type=bearer expires_in=3600") has none.
      if (end < text.size() && is_blank(text[end]) &&
          starts_with_ascii_folded(text.substr(at), kBearer) && token != std::string_view::npos &&
          !field_or_option_begins(text, token)) {
        TextSpan value = value_after_word(text, at, end);
        if (value.found()) return value;
      }
      continue;
    }
    if (!reads_as_option(text, at)) continue;
    size_t name_end = at;
    while (name_end < text.size() &&
           (is_alphanumeric(text[name_end]) ||
            std::string_view("-_.").find(text[name_end]) != std::string_view::npos)) {
      ++name_end;
    }
    if (!is_secret_name(text.substr(at, name_end - at))) continue;
    if (name_end < text.size() && text[name_end] == ':' && name_end + 1 < text.size() &&
        !is_word_break(text[name_end + 1])) {
      // Joined by ":" ("--api-key:SEC"), which no "name: value" field reads.
      ValueContext context = value_context(text, at, false);
      return {name_end + 1, option_value_end(text, name_end + 1, context)};
    }
    if (name_end < text.size() && !is_word_break(text[name_end]) && !is_quote(text[name_end])) {
      continue;  // "--password=..." is a field; any other mark ends no option name
    }
    TextSpan value = value_after_word(text, at, name_end);
    if (value.found()) return value;
  }
  return {};
}

bool holds_secret(std::string_view text) {
  bool found = false;
  for_each_secret(text, [&found](size_t, size_t) { found = true; });
  return found;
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
