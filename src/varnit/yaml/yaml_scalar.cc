/*
 * Decides what an unquoted YAML scalar means under the YAML 1.1 rules (null, bool, int, float or
 * text) and writes doubles so that they read back as floats. classify_plain_scalar picks a branch
 * by the first character and sends number-like text to classify_number, which passes base 60 forms
 * on. Classifying reports an integer that doesn't fit as a kind of its own instead of throwing.
 * The two resolve functions turn that result into a Value and throw YamlError where it can't be
 * used. The functions share no state.
 */
#include "varnit/yaml/yaml_scalar.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "varnit/core/repr.h"
#include "varnit/yaml/yaml.h"

namespace varnit::yaml_detail {

namespace {

using Kind = PlainMeaning::Kind;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts; nothing is checked here. Setting bit 0x20 lowers a
// letter, so 'F' and 'f' both give 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// `s` is `lower`, its capitalised form or its upper-case form ("true", "True", "TRUE").
bool in_case_forms(std::string_view s, std::string_view lower) {
  // Equal sizes keep lower[i] in bounds and, as `lower` is never empty, make s[0] valid below.
  // `lower` must hold only a-z, because the upper-case form is found by a fixed offset.
  if (s.size() != lower.size()) return false;
  bool all_lower = true, all_upper = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char upper = static_cast<char>(lower[i] - 'a' + 'A');
    all_lower = all_lower && s[i] == lower[i];
    all_upper = all_upper && s[i] == upper;
  }
  if (all_lower || all_upper) return true;
  return s[0] == static_cast<char>(lower[0] - 'a' + 'A') && s.substr(1) == lower.substr(1);
}

PlainMeaning make_bool(bool b) {
  PlainMeaning m;
  m.kind = Kind::kBool;
  m.boolean = b;
  return m;
}

PlainMeaning make_null() {
  PlainMeaning m;
  m.kind = Kind::kNull;
  return m;
}

PlainMeaning make_float(double d) {
  PlainMeaning m;
  m.kind = Kind::kFloat;
  m.real = d;
  return m;
}

// Adds the digits of `digits` (with '_' separators) in `base` to `magnitude`. The caller has
// checked that every character is a digit of the base or '_'. Returns whether it did not overflow.
bool accumulate(std::string_view digits, int base, uint64_t& magnitude) {
  for (char c : digits) {
    if (c == '_') continue;
    // On overflow `magnitude` is left holding a wrapped value, so callers must carry the returned
    // flag along with it.
    if (__builtin_mul_overflow(magnitude, static_cast<uint64_t>(base), &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(hex_value(c)), &magnitude)) {
      return false;
    }
  }
  return true;
}

// Complements all_of, which skips '_' and so accepts an empty or all-underscore string. Without
// this test "0x_" would read as the integer 0.
bool has_digit(std::string_view s) {
  for (char c : s) {
    if (c != '_') return true;
  }
  return false;
}

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char c : s) {
    if (c != '_' && !pred(c)) return false;
  }
  return true;
}

PlainMeaning make_int(bool negative, uint64_t magnitude, bool in_range) {
  PlainMeaning m;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further than the positive: 9223372036854775808 is out of range,
  // but with a minus sign it is the lowest int64_t.
  if (!in_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    m.kind = Kind::kIntOutOfRange;
    return m;
  }
  m.kind = Kind::kInt;
  // The negation is done on the unsigned value, where it wraps by definition; negating the int64_t
  // minimum as a signed number would overflow.
  m.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return m;
}

// Parses a decimal float text whose form the caller has checked (sign, digits, '_', '.', exponent).
double parse_decimal_float(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size());
  bool negative = false;
  for (char c : text) {
    // std::from_chars takes neither '_' nor a leading '+'. Dropping the '+' of an exponent is
    // harmless too: "1.5e+3" becomes "1.5e3".
    if (c == '_' || c == '+') continue;
    // Only a '-' before all kept characters is the number's sign; a later one belongs to the
    // exponent and must stay in the buffer.
    if (c == '-' && buffer.empty()) {
      negative = true;
      continue;
    }
    buffer.push_back(c);
  }
  double d = 0.0;
  auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), d);
  // from_chars leaves `d` untouched when the result is out of range, which would give 0.0 even for
  // a huge number. strtod returns infinity for overflow and a tiny value or zero for underflow.
  if (ec == std::errc::result_out_of_range) d = std::strtod(buffer.c_str(), nullptr);
  return negative ? -d : d;
}

// Index of the first character at or after `i` that is neither a digit nor '_'.
size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  return i;
}

// `s` from `i` on is an optional exponent "[eE][-+][0-9]+" and nothing more.
bool is_exponent_tail(std::string_view s, size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  // The exponent needs a sign and at least one digit, so "1.5e3" and "1.5e+" stay text while
  // "1.5e+3" is a float.
  if (i + 2 >= s.size() || (s[i + 1] != '+' && s[i + 1] != '-')) return false;
  for (size_t k = i + 2; k < s.size(); ++k) {
    if (!is_digit(s[k])) return false;
  }
  return true;
}

// Base 60: "1:30" (= 90) and "1:30.5" (= 90.5). `r` is the unsigned part, `j` the first ':'.
PlainMeaning classify_sexagesimal(bool negative, std::string_view r, size_t j) {
  uint64_t magnitude = 0;
  bool in_range = accumulate(r.substr(0, j), 10, magnitude);
  size_t k = j;
  while (k < r.size() && r[k] == ':') {
    ++k;
    if (k == r.size() || !is_digit(r[k])) return {};
    int part = r[k] - '0';
    // A part after a colon is at most 59. In "1:75" only the 7 is taken, and the 5 left over is
    // neither ':' nor '.', so the whole scalar becomes text.
    bool two_digits = k + 1 < r.size() && is_digit(r[k + 1]) && part <= 5;
    if (two_digits) part = part * 10 + (r[k + 1] - '0');
    k += two_digits ? 2 : 1;
    // Each part shifts the total by 60: "12:30:45" goes 12, 750, 45045. Once in_range is false the
    // arithmetic is skipped, but the loop still checks the form.
    in_range = in_range && !__builtin_mul_overflow(magnitude, uint64_t{60}, &magnitude) &&
               !__builtin_add_overflow(magnitude, static_cast<uint64_t>(part), &magnitude);
  }
  if (k == r.size()) {
    // A leading zero rules out the integer form only: "01:30" is text, while "01:30.5" is the
    // float 90.5.
    if (r[0] == '0') return {};
    return make_int(negative, magnitude, in_range);
  }
  if (r[k] != '.' || skip_digits(r, k + 1) != r.size()) return {};
  // The float form sums the parts as doubles, so large values lose precision as floats do.
  double value = 0.0;
  size_t start = 0;
  while (start <= r.size()) {
    size_t colon = r.find(':', start);
    std::string_view part =
        r.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // Only the last part can hold the '.', so "1:30.5" gives 1, then 1 * 60 + 30.5 = 90.5.
    value = value * 60 + parse_decimal_float(part);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return make_float(negative ? -value : value);
}

// `s` must not be empty. Text that fits no number form comes back as a default PlainMeaning, which
// stands for text.
PlainMeaning classify_number(std::string_view s) {
  bool negative = false;
  size_t sign = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    sign = 1;
  }
  std::string_view r = s.substr(sign);
  if (r.empty()) return {};
  if (r[0] == '.') {
    std::string_view t = r.substr(1);
    if (in_case_forms(t, "inf")) {
      return make_float(negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
    }
    // NaN takes no sign, so "-.nan" falls through to the digit check below and ends as text. Its
    // mixed-case form is "NaN", which in_case_forms would not match.
    if (sign == 0 && (t == "nan" || t == "NaN" || t == "NAN")) {
      return make_float(std::numeric_limits<double>::quiet_NaN());
    }
    size_t k = skip_digits(r, 1);
    if (!has_digit(r.substr(1, k - 1)) || !is_exponent_tail(r, k)) return {};
    return make_float(parse_decimal_float(s));
  }
  if (!is_digit(r[0])) return {};
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'b' || r[1] == 'x')) {
    std::string_view digits = r.substr(2);
    bool valid = r[1] == 'b' ? all_of(digits, is_binary) : all_of(digits, is_hex);
    if (!valid || !has_digit(digits)) return {};
    uint64_t magnitude = 0;
    bool in_range = accumulate(digits, r[1] == 'b' ? 2 : 16, magnitude);
    return make_int(negative, magnitude, in_range);
  }
  size_t j = skip_digits(r, 0);
  if (j == r.size()) {
    // A leading zero means octal: "010" is 8, and "08" is text rather than decimal 8. A lone "0"
    // goes the decimal way.
    bool octal = r[0] == '0' && r.size() > 1;
    if (octal && !all_of(r, is_octal)) return {};
    uint64_t magnitude = 0;
    bool in_range = accumulate(r, octal ? 8 : 10, magnitude);
    return make_int(negative, magnitude, in_range);
  }
  if (r[j] == ':') return classify_sexagesimal(negative, r, j);
  // A float needs its '.', so "1e+5" is text.
  if (r[j] != '.') return {};
  if (!is_exponent_tail(r, skip_digits(r, j + 1))) return {};
  return make_float(parse_decimal_float(s));
}

// "tag:yaml.org,2002:int" -> "!!int" for messages.
std::string short_tag(std::string_view tag) {
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
    return "!!" + std::string(tag.substr(kTagPrefix.size()));
  }
  return std::string(tag);
}

[[noreturn]] void refuse(std::string_view tag, std::string_view text) {
  throw YamlError(fmt::format("invalid value for {}: '{}'", short_tag(tag), text));
}

}  // namespace

PlainMeaning classify_plain_scalar(std::string_view s) {
  // An empty scalar is null, and this test also guards the s[0] below.
  if (s.empty()) return make_null();
  switch (s[0]) {
    case '~':
      return s.size() == 1 ? make_null() : PlainMeaning{};
    case 'n':
    case 'N':
      if (in_case_forms(s, "null")) return make_null();
      if (in_case_forms(s, "no") || s.size() == 1) return make_bool(false);
      return {};
    case 'y':
    case 'Y':
      if (in_case_forms(s, "yes") || s.size() == 1) return make_bool(true);
      return {};
    case 't':
    case 'T':
      return in_case_forms(s, "true") ? make_bool(true) : PlainMeaning{};
    case 'f':
    case 'F':
      return in_case_forms(s, "false") ? make_bool(false) : PlainMeaning{};
    case 'o':
    case 'O':
      if (in_case_forms(s, "on")) return make_bool(true);
      if (in_case_forms(s, "off")) return make_bool(false);
      return {};
    case '+':
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return classify_number(s);
    default:
      return {};
  }
}

Value resolve_plain_scalar(std::string_view text) {
  PlainMeaning m = classify_plain_scalar(text);
  switch (m.kind) {
    case Kind::kText:
      return Value(text);
    case Kind::kNull:
      return Value();
    case Kind::kBool:
      return Value(m.boolean);
    case Kind::kInt:
      return Value(static_cast<long long>(m.integer));
    case Kind::kFloat:
      return Value(m.real);
    case Kind::kIntOutOfRange:
      throw YamlError(
          fmt::format("integer out of range: '{}' (quote it to keep it as text)", text));
  }
  return Value(text);
}

Value resolve_tagged_scalar(std::string_view tag, std::string_view text) {
  if (tag == "!") return Value(text);  // the non-specific tag of a quoted or "!"-marked scalar
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) {
    throw YamlError(fmt::format("unknown tag '{}'", tag));
  }
  std::string_view name = tag.substr(kTagPrefix.size());
  if (name == "str") return Value(text);
  PlainMeaning m = classify_plain_scalar(text);
  if (name == "null") {
    if (m.kind != Kind::kNull) refuse(tag, text);
    return Value();
  }
  if (name == "bool") {
    if (m.kind != Kind::kBool) refuse(tag, text);
    return Value(m.boolean);
  }
  if (name == "int") {
    // An out-of-range integer is let through so that resolve_plain_scalar throws its range message
    // instead of "invalid value".
    if (m.kind != Kind::kInt && m.kind != Kind::kIntOutOfRange) refuse(tag, text);
    return resolve_plain_scalar(text);
  }
  if (name == "float") {
    // An integer form is accepted under the float tag: "!!float 3" gives 3.0. One beyond int64_t
    // is refused by the next line.
    if (m.kind == Kind::kInt) return Value(static_cast<double>(m.integer));
    if (m.kind != Kind::kFloat) refuse(tag, text);
    return Value(m.real);
  }
  throw YamlError(fmt::format("unknown tag '{}' for a scalar", short_tag(tag)));
}

// Tells whether `text` keeps its string type when written without quotes. "<<" classifies as text
// but is the YAML merge key, so it is excluded. Only the type is judged, not YAML syntax: "a: b"
// also gives true.
bool plain_reads_as_text(std::string_view text) {
  return classify_plain_scalar(text).kind == Kind::kText && text != "<<";
}

std::string float_to_yaml(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string text = float_repr(d);
  // YAML 1.1 wants a '.' in a float: "1e+20" would read back as text.
  if (text.find('.') == std::string::npos) {
    // The ".0" has to go before an exponent: "1e+20" becomes "1.0e+20", and "5" would become "5.0"
    // rather than read back as an integer.
    size_t e = text.find('e');
    text.insert(e == std::string::npos ? text.size() : e, ".0");
  }
  return text;
}

}  // namespace varnit::yaml_detail
