/*
 * Parses one literal by recursive descent. literal_eval builds a reader whose read() takes one
 * value and then insists that nothing but white space is left. value() picks the method for a form
 * by its first character, and lists, tuples and mappings call back into value() with the depth
 * raised by one. The methods share pos_, the index of the next unread character, and move it past
 * what they consume. Bad input ends in fail(), which throws with the whole text and the current
 * pos_.
 */
#include "varnit/core/literal.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace varnit {

namespace {

// Nesting deeper than this is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 100;

// The cast matters because isalnum is undefined for negative values, which bytes above 0x7F can be
// as plain char.
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Writes a code point as one to four bytes. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3 and
// 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : text_(text) {}

  Value read() {
    Value v = value(0);
    skip_space();
    if (pos_ != text_.size()) fail("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view why) const {
    throw InvalidValueError(
        fmt::format("malformed literal '{}': {} at position {}", text_, why, pos_));
  }

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Consumes white space even when `c` is not there, so after a false result pos_ is on the next
  // significant character or at the end.
  bool eat(char c) {
    skip_space();
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  Value value(int depth) {
    // The outermost value has depth 0, so a value inside 100 brackets is read and one inside 101
    // is refused.
    if (depth > kMaxDepth) fail("nesting too deep");
    skip_space();
    if (pos_ == text_.size()) fail("a value is missing");
    char c = text_[pos_];
    if (c == '[') {
      ++pos_;
      return Value(items(']', depth));
    }
    if (c == '(') return tuple(depth);
    if (c == '{') return mapping(depth);
    if (c == '\'' || c == '"') return text();
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
      return number();
    }
    if (is_ident(c)) return name();
    fail("unexpected character");
  }

  // Values separated by commas up to `close`; a trailing comma is allowed. `comma_seen` tells
  // whether at least one comma was read (what makes "(1,)" a tuple).
  List items(char close, int depth, bool* comma_seen = nullptr) {
    List out;
    // Looking for `close` first on each round accepts both "[]" and the end after a trailing
    // comma. "[,]" still fails, because value() finds no value at the comma.
    while (!eat(close)) {
      out.push_back(value(depth + 1));
      if (eat(',')) {
        if (comma_seen != nullptr) *comma_seen = true;
        continue;
      }
      // "[1 2]" fails here: after 1 comes neither a comma nor the closing bracket.
      if (!eat(close)) fail(fmt::format("expected ',' or '{}'", close));
      break;
    }
    return out;
  }

  Value tuple(int depth) {
    ++pos_;
    bool comma = false;
    List out = items(')', depth, &comma);
    // The size test leaves "()" as an empty list although it has no comma either.
    if (out.size() == 1 && !comma) return out.front();  // "(x)" is just x
    return Value(std::move(out));
  }

  Value mapping(int depth) {
    ++pos_;
    Map out;
    while (!eat('}')) {
      Value key = value(depth + 1);
      // Checked before the key's type, so "{1, 2}" is told about sets and "{1: 2}" about its key.
      if (!eat(':')) fail("expected ':' (sets are not literals here)");
      if (!key.is_text()) fail("a mapping key must be a quoted text");
      out.set(key.as_text(), value(depth + 1));
      if (eat(',')) continue;
      if (!eat('}')) fail("expected ',' or '}'");
      break;
    }
    return Value(std::move(out));
  }

  Value name() {
    size_t start = pos_;
    while (pos_ < text_.size() && is_ident(text_[pos_])) ++pos_;
    std::string_view word = text_.substr(start, pos_ - start);
    if (word == "True") return Value(true);
    if (word == "False") return Value(false);
    if (word == "None") return Value();
    // Steps back so that the reported position is the start of the word, not its end.
    pos_ = start;
    fail(fmt::format("'{}' is not a literal", word));
  }

  // Digits of `base` with single '_' between them; returns them without the underscores.
  std::string digits(int base) {
    std::string out;
    auto ok = [base](char ch) {
      return base == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                        : ch >= '0' && ch < static_cast<char>('0' + base);
    };
    while (pos_ < text_.size()) {
      if (ok(text_[pos_])) {
        out += text_[pos_++];
      } else if (text_[pos_] == '_' && !out.empty() && pos_ + 1 < text_.size() &&
                 ok(text_[pos_ + 1])) {
        // Skipped only between two digits. In "1__0" or "1_" reading stops at the underscore, and
        // number() then refuses the leftover.
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  Value number() {
    bool negative = false;
    if (at('-') || at('+')) {
      negative = text_[pos_] == '-';
      ++pos_;
    }
    // Reached with a digit or "." unless a sign came first, so this refuses "--1" and a bare "-".
    if (!(at('.') ||
          (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))))) {
      fail("a number is expected after the sign");
    }
    Value v;
    // strchr also finds the terminating NUL of its search string, so a NUL character in the text
    // has to be excluded separately.
    if (at('0') && pos_ + 1 < text_.size() && std::strchr("xXoObB", text_[pos_ + 1]) != nullptr &&
        text_[pos_ + 1] != '\0') {
      char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_ + 1])));
      pos_ += 2;
      int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
      v = integer(digits(base), base, negative);
    } else {
      std::string whole = digits(10);
      std::string fraction, exponent;
      bool is_float = false;
      if (at('.')) {
        ++pos_;
        is_float = true;
        fraction = digits(10);
        if (whole.empty() && fraction.empty()) fail("malformed number");
      }
      if (at('e') || at('E')) {
        ++pos_;
        is_float = true;
        std::string sign;
        if (at('-') || at('+')) sign = text_[pos_++];
        exponent = digits(10);
        if (exponent.empty()) fail("malformed exponent");
        exponent = "e" + sign + exponent;
      }
      if (is_float) {
        // Rebuilt without underscores and with "0" for an absent side: ".5" becomes "0.5", "2."
        // becomes "2.0" and "-1e3" becomes "-1.0e3".
        std::string literal = (negative ? "-" : "") + (whole.empty() ? "0" : whole) + "." +
                              (fraction.empty() ? "0" : fraction) + exponent;
        v = Value(std::strtod(literal.c_str(), nullptr));
      } else {
        // Zeros alone, as in "00", are accepted; "010" is refused rather than read as octal or as
        // ten.
        if (whole.size() > 1 && whole.front() == '0' &&
            whole.find_first_not_of('0') != std::string::npos) {
          fail("leading zeros in a decimal number are not allowed");
        }
        v = integer(whole, 10, negative);
      }
    }
    // Catches what digits() stopped at, such as the "x" in "1x", the "2" in "0b12" or a second
    // point in "1.2.3".
    if (pos_ < text_.size() && (is_ident(text_[pos_]) || text_[pos_] == '.')) {
      fail("malformed number");
    }
    return v;
  }

  Value integer(const std::string& digits_text, int base, bool negative) {
    // Reached by a bare prefix such as "0x", which has no digits after it.
    if (digits_text.empty()) fail("malformed number");
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // be mistaken for this number's.
    errno = 0;
    unsigned long long magnitude = std::strtoull(digits_text.c_str(), nullptr, base);
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further, so 9223372036854775808 is accepted only after a minus
    // sign.
    if (errno == ERANGE || magnitude > kMax + (negative ? 1 : 0)) fail("integer out of range");
    // Subtracting in unsigned arithmetic wraps by definition. For the magnitude
    // 9223372036854775808 it gives the bits of INT64_MIN, where negating a signed value would
    // overflow.
    if (negative) return Value(static_cast<int64_t>(0 - magnitude));
    return Value(static_cast<int64_t>(magnitude));
  }

  // One or more quoted texts next to each other, joined.
  Value text() {
    std::string out;
    do {
      // pos_ is on an opening quote at every round. Only the same character closes the text, so
      // "it's" in double quotes keeps its apostrophe.
      char quote = text_[pos_++];
      for (;;) {
        if (pos_ >= text_.size()) fail("unterminated text");
        char c = text_[pos_++];
        if (c == quote) break;
        if (c == '\n') fail("line end inside a text");
        if (c != '\\') {
          out += c;
          continue;
        }
        escape(out);
      }
      skip_space();
    } while (at('\'') || at('"'));
    return Value(std::move(out));
  }

  uint32_t hex(int count) {
    // One test up front covers all reads in the loop. In '\x4' the closing quote counts as the
    // second character, so that text passes here and fails on the digit test.
    if (pos_ + count > text_.size()) fail("truncated escape");
    uint32_t cp = 0;
    for (int i = 0; i < count; ++i) {
      char h = text_[pos_++];
      if (!std::isxdigit(static_cast<unsigned char>(h))) fail("malformed escape");
      cp = cp * 16 +
           static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                     ? h - '0'
                                     : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
    }
    return cp;
  }

  void escape(std::string& out) {
    if (pos_ >= text_.size()) fail("unterminated text");
    char e = text_[pos_++];
    switch (e) {
      case '\n':
        return;  // line continuation
      case '\\':
        out += '\\';
        return;
      case '\'':
        out += '\'';
        return;
      case '"':
        out += '"';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x':
        // The two digits name a code point, not a raw byte: \xe9 appends the two bytes of U+00E9.
        append_utf8(out, hex(2));
        return;
      case 'u':
        append_utf8(out, hex(4));
        return;
      case 'U': {
        uint32_t cp = hex(8);
        // Needed only for this form, since four hex digits cannot go past 0xFFFF.
        if (cp > 0x10FFFF) fail("escape out of range");
        append_utf8(out, cp);
        return;
      }
      default:
        break;
    }
    // Up to three octal digits in all. \101 runs 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the
    // letter "A".
    if (e >= '0' && e <= '7') {
      uint32_t cp = static_cast<uint32_t>(e - '0');
      for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
           ++i) {
        cp = cp * 8 + static_cast<uint32_t>(text_[pos_++] - '0');
      }
      append_utf8(out, cp);
      return;
    }
    out += '\\';  // an unknown escape stays as written
    out += e;
  }

  // Views the caller's characters, which must stay alive while the reader works.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Value literal_eval(std::string_view text) { return LiteralReader(text).read(); }

}  // namespace varnit
