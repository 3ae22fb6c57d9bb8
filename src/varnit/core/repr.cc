/*
 * Writes a Value in the style of Python, on one line with repr() or wrapped to a width with
 * pformat(). ReprWriter produces the one-line form; PrettyPrinter runs it at every level to see
 * whether a value fits, and breaks lists, maps and texts over several lines where it does not.
 * Both quote text through repr_text() and keep a stack of the containers being written, so a value
 * that holds itself ends in an ellipsis. Widths are counted in code points, but ReprWriter's limit
 * in bytes.
 */
#include "varnit/core/repr.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace varnit {

namespace {

// Decodes one UTF-8 code point at `i`, advancing `i`; -1 (and one byte) for an invalid sequence.
int32_t next_code_point(std::string_view s, size_t& i) {
  // Bytes are read as unsigned, since a plain char may be negative above 0x7F and would spoil the
  // comparisons. The caller must ensure that `i` is inside the text.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  int extra = 0;
  int32_t cp = lead;
  if (lead >= 0x80) {
    // The high bits of the lead byte give the number of continuation bytes, and its remaining bits
    // start the code point. For 0xC3 0xA9 the lead gives 3, and the loop below makes (3 << 6) |
    // 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      // A stray continuation byte or an impossible lead byte.
      ++i;
      return -1;
    }
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is skipped when the sequence is cut short or broken, so the bytes after
      // it are decoded afresh.
      ++i;
      return -1;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += 1 + extra;
  return cp;
}

// Code points Python's repr escapes although they are not ASCII: C1 controls, non-breaking and
// zero-width spaces, line and paragraph separators, the byte-order mark.
bool escaped_non_ascii(int32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Number of characters (code points) as Python's len() counts them.
int char_count(std::string_view s) {
  int n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, which leaves one count for each
  // code point.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Appends the one-line form to a string. With a limit it may stop early, and the text is then of
// use only for knowing that it was too long. The default limit of SIZE_MAX is never passed.
class ReprWriter {
 public:
  /// A writer that stops once what it wrote passes `limit` bytes (it is then `cut()`).
  explicit ReprWriter(bool sort_keys, size_t limit = SIZE_MAX)
      : sort_keys_(sort_keys), limit_(limit) {}

  /// Whether the writing stopped at the limit, leaving the text unfinished.
  bool cut() const { return cut_; }

  void write(std::string& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNone:
        out += "None";
        return;
      case Value::Kind::kBool:
        out += v.as_bool() ? "True" : "False";
        return;
      case Value::Kind::kInt:
        out += std::to_string(v.as_int());
        return;
      case Value::Kind::kDouble:
        out += float_repr(v.as_double());
        return;
      case Value::Kind::kText:
        // A text's repr is at least as long as the text: past the limit it is not made.
        if (out.size() + v.as_text().size() > limit_) {
          // Nothing is written here, so the size alone would not reveal the stop; cut_ carries it
          // to the enclosing lists and maps.
          cut_ = true;
          return;
        }
        out += repr_text(v.as_text());
        return;
      case Value::Kind::kList:
        write_list(out, v.as_list());
        return;
      case Value::Kind::kMap:
        write_map(out, v.as_map());
        return;
      case Value::Kind::kClass:
        out += fmt::format("<class '{}'>", v.as_class()->dotted_name());
        return;
      case Value::Kind::kModule:
        out += fmt::format("<module '{}'>", v.as_module()->name());
        return;
      case Value::Kind::kObject:
        out += fmt::format("<{} object at {}>", v.type_name(),
                           static_cast<const void*>(v.as_object().get()));
        return;
    }
  }

 private:
  // Guards against a list or map that holds itself; returns false when `p` is being written.
  bool enter(const void* p) {
    // Only containers still open are on the stack. A list that appears twice side by side is
    // therefore written twice, and only one inside itself is shortened.
    if (std::find(active_.begin(), active_.end(), p) != active_.end()) return false;
    active_.push_back(p);
    return true;
  }

  void write_list(std::string& out, const List& list) {
    if (!enter(&list)) {
      out += "[...]";
      return;
    }
    out += '[';
    // The limit is tested before each item but not after the last, so the text can end up longer
    // than the limit without being cut.
    for (size_t i = 0; i < list.size() && !past_limit(out); ++i) {
      if (i) out += ", ";
      write(out, list[i]);
    }
    out += ']';
    active_.pop_back();
  }

  void write_map(std::string& out, const Map& map) {
    if (!enter(&map)) {
      out += "{...}";
      return;
    }
    // Pointers are collected so that sorting leaves the map itself, and its own order, untouched.
    std::vector<const Map::Entry*> entries;
    entries.reserve(map.size());
    for (const Map::Entry& e : map) entries.push_back(&e);
    if (sort_keys_) {
      std::sort(entries.begin(), entries.end(),
                [](const Map::Entry* a, const Map::Entry* b) { return a->key < b->key; });
    }
    out += '{';
    for (size_t i = 0; i < entries.size() && !past_limit(out); ++i) {
      if (i) out += ", ";
      out += repr_text(entries[i]->key);
      out += ": ";
      write(out, entries[i]->value);
    }
    out += '}';
    active_.pop_back();
  }

  bool past_limit(const std::string& out) {
    // Once set, cut_ stays set, so each enclosing loop stops as well.
    cut_ = cut_ || out.size() > limit_;
    return cut_;
  }

  bool sort_keys_;
  size_t limit_;
  bool cut_ = false;
  std::vector<const void*> active_;
};

// Python's str.splitlines(keepends=True), for the ASCII line boundaries.
std::vector<std::string_view> split_lines_keep_ends(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1e')) {
      // "\r\n" is one line end: "a\r\nb" gives "a\r\n" and "b".
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      lines.push_back(s.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The rest after the last line end; a text that ends with a line end gets no empty last line.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

bool is_space(char c) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// Python's re.findall(r'\S*\s*', line) without the final empty match: runs of non-space followed
// by their trailing spaces.
std::vector<std::string_view> split_words_keep_spaces(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Each round takes at least one character, so the loop ends. Leading spaces form a part of their
  // own: " a b" gives " ", "a " and "b".
  while (i < line.size()) {
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    while (i < line.size() && is_space(line[i])) ++i;
    parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

// The layout of Python's pprint.PrettyPrinter(width=width, indent=1, sort_dicts=True).
class PrettyPrinter {
 public:
  explicit PrettyPrinter(int width) : width_(width) {}

  std::string format(const Value& v) {
    format(v, 0, 0, 0);
    // The result is moved out, so a printer serves one value; pformat() makes a new one for each
    // call.
    return std::move(out_);
  }

 private:
  // `indent` is the column where the value starts, and `allowance` the columns to keep free after
  // it for a comma or closing brackets. `level` is 0 for the outermost value.
  void format(const Value& v, int indent, int allowance, int level) {
    const void* container = v.is_list()  ? static_cast<const void*>(v.list_ptr().get())
                            : v.is_map() ? static_cast<const void*>(v.map_ptr().get())
                                         : nullptr;
    if (container && std::find(context_.begin(), context_.end(), container) != context_.end()) {
      out_ += v.is_list() ? "[...]" : "{...}";
      return;
    }
    // Whether the one-line repr fits is all that matters here: it is written only so far as to
    // tell, as writing it whole at every level would take the depth times the size.
    int max_width = width_ - indent - allowance;
    // A code point takes at most 4 bytes, so a repr longer than this cannot fit. With width 80 and
    // nothing around the value the limit is 4 * 81 = 324 bytes, which is more than 80 characters
    // can fill.
    size_t fits_in = max_width < 0 ? 0 : 4 * (static_cast<size_t>(max_width) + 1);  // UTF-8
    std::string rep;
    ReprWriter writer(true, fits_in);
    writer.write(rep, v);
    // Both tests are needed: the writer may stop before the text is complete, and a text within
    // the byte limit may still have too many characters.
    if (writer.cut() || char_count(rep) > max_width) {
      if (container) {
        context_.push_back(container);
        if (v.is_list()) {
          format_list(v.as_list(), indent, allowance, level + 1);
        } else {
          format_map(v.as_map(), indent, allowance, level + 1);
        }
        context_.pop_back();
        return;
      }
      if (v.is_text()) {
        format_text(v.as_text(), indent, allowance, level + 1);
        return;
      }
    }
    // Reached when the value fits, or when it is a number or other value that cannot be broken.
    // The writer does not cut those, so the text is complete.
    out_ += rep;
  }

  void format_map(const Map& map, int indent, int allowance, int level) {
    std::vector<const Map::Entry*> entries;
    for (const Map::Entry& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const Map::Entry* a, const Map::Entry* b) { return a->key < b->key; });
    out_ += '{';
    indent += 1;
    allowance += 1;
    for (size_t i = 0; i < entries.size(); ++i) {
      bool last = i + 1 == entries.size();
      std::string key = repr_text(entries[i]->key);
      out_ += key;
      out_ += ": ";
      // The value starts after the key, the colon and a space: a key of 4 characters with its
      // quotes, at column 1, puts it at column 7. Every entry but the last needs room only for its
      // comma; the last must leave room for the closing brackets.
      format(entries[i]->value, indent + char_count(key) + 2, last ? allowance : 1, level);
      if (!last) newline(indent);
    }
    out_ += '}';
  }

  void format_list(const List& list, int indent, int allowance, int level) {
    out_ += '[';
    indent += 1;
    allowance += 1;
    for (size_t i = 0; i < list.size(); ++i) {
      bool last = i + 1 == list.size();
      if (i) newline(indent);
      // As in a map, only the last item has closing brackets behind it.
      format(list[i], indent, last ? allowance : 1, level);
    }
    out_ += ']';
  }

  // A long text becomes adjacent quoted pieces, split after line ends and between words.
  void format_text(std::string_view text, int indent, int allowance, int level) {
    // A text that is the whole value is put in parentheses, which take one column on each side.
    // Inside a container the pieces stand without them.
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    std::vector<std::string> chunks;
    int max_width = width_ - indent;
    int max_width_last_line = max_width;
    std::vector<std::string_view> lines = split_lines_keep_ends(text);
    std::string rep;
    for (size_t i = 0; i < lines.size(); ++i) {
      bool last_line = i + 1 == lines.size();
      rep = repr_text(lines[i]);
      // Only the last line is followed by closing brackets, so only it gives up the allowance.
      if (last_line) max_width_last_line -= allowance;
      if (char_count(rep) <= max_width_last_line) {
        chunks.push_back(rep);
        continue;
      }
      std::vector<std::string_view> parts = split_words_keep_spaces(lines[i]);
      int part_width = max_width;
      std::string current;
      // Words are added while the quoted piece fits. For "aaa bbb ccc" at width 10 the pieces may
      // have 9 columns and the last one 8: 'aaa bbb ' needs 10 and 'bbb ccc' needs 9, so each word
      // gets its own line.
      for (size_t j = 0; j < parts.size(); ++j) {
        std::string candidate = current + std::string(parts[j]);
        if (last_line && j + 1 == parts.size()) part_width -= allowance;
        if (char_count(repr_text(candidate)) > part_width) {
          // `current` is empty when the very first word is too wide; that word is then kept whole
          // rather than split.
          if (!current.empty()) chunks.push_back(repr_text(current));
          current = std::string(parts[j]);
        } else {
          current = std::move(candidate);
        }
      }
      if (!current.empty()) chunks.push_back(repr_text(current));
    }
    // A single piece means a single line that could not be split, so `rep` still holds the whole
    // text and no parentheses are written.
    if (chunks.size() == 1) {
      out_ += rep;
      return;
    }
    if (level == 1) out_ += '(';
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i) {
        out_ += '\n';
        out_.append(static_cast<size_t>(indent), ' ');
      }
      out_ += chunks[i];
    }
    if (level == 1) out_ += ')';
  }

  void newline(int indent) {
    out_ += ",\n";
    out_.append(static_cast<size_t>(indent), ' ');
  }

  int width_;
  std::string out_;
  std::vector<const void*> context_;
};

}  // namespace

std::string repr(const Value& v) {
  std::string out;
  ReprWriter(false).write(out, v);
  return out;
}

// GoogleTest finds this function by its name and signature, so failed checks show values in their
// repr form.
void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }

std::string pformat(const Value& v, int width) { return PrettyPrinter(width).format(v); }

std::string repr_text(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes are the default. Double quotes are used only when the text has single quotes and
  // no double ones, so "it's" needs no escape, while a text with both gets its single quotes
  // escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash stands as it is: taken a run at a
    // time, as a long text is mostly that.
    size_t plain = i;
    // Bytes from 0x80 up end the run whether char is signed or not: they are either negative or
    // above 0x7E.
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F &&
           text[plain] != quote && text[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    // The start is kept because next_code_point() moves `i`, and the branches below may need the
    // original bytes.
    size_t start = i;
    int32_t cp = next_code_point(text, i);
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0) {
      // An invalid byte is written as its own value, so the output remains valid where the input
      // was not.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
    } else if (cp < 0x20 || cp == 0x7F || (cp <= 0xFF && escaped_non_ascii(cp))) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (escaped_non_ascii(cp)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

std::string float_repr(double d) {
  // These are handled first because the parsing below relies on digits and an 'e' in the text.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest digits that read back as `d`, laid out by Python's rule: positional notation
  // while the decimal exponent lies in [-4, 16), scientific otherwise.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // The digits without their point: 1234.5 is written as "1.2345e+03", which gives "12345",
  // exponent 3 and `point` 4.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a leading minus sign but not a plus sign.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // As `point` is the exponent plus one, this is an exponent below -4 or above 15: 1e16 gives
  // "1e+16", while 0.0001 stays positional.
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (point <= 0) {
    out += "0.";
    // Zeros between the point and the first digit: 0.00015 has `point` -3 and digits "15", giving
    // "0.", "000" and "15".
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    // Fills up to the decimal point and adds ".0" to mark a float: 100 has the single digit "1"
    // and `point` 3, giving "100.0".
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "12345" with `point` 4 gives "1234.5".
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace varnit
