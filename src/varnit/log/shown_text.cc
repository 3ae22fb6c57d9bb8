#include "varnit/log/shown_text.h"

#include <cstdint>

#include "varnit/core/secret_text.h"
#include "varnit/log/log_formatters.h"

namespace varnit {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

void append_code_point_escape(std::string& out, uint32_t code_point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0xf];
}

// Whether a code point beyond ASCII is shown escaped: a C1 control character, or a mark that
// reorders the text around it or breaks its line.
bool escapes_code_point(uint32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0 when the byte
// there begins none.
size_t utf8_sequence(std::string_view text, size_t at, uint32_t& code_point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // no overlong form
    if (lead == 0xed) high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  return length;
}

bool needs_escaping(unsigned char c) { return c < 0x20 || c >= 0x7f; }

}  // namespace

void append_escaped(std::string& out, std::string_view text, const RecordShape& looks_like_record,
                    bool one_line) {
  out.reserve(out.size() + text.size());
  size_t plain_from = 0;
  auto flush_plain = [&](size_t to) { out.append(text, plain_from, to - plain_from); };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escaping(c)) continue;
    flush_plain(i);
    size_t next = i + 1;
    if (c == '\t') {
      out += one_line ? "\\t" : "\t";
    } else if (c == '\n' || (c == '\r' && next < text.size() && text[next] == '\n')) {
      // A line end ("\n" or "\r\n") is kept unless the line it begins would look like a record.
      size_t line = c == '\r' ? next + 1 : next;
      bool kept = !one_line && !(looks_like_record && looks_like_record(text.substr(line)));
      if (kept) {
        out.append(text, i, line - i);
      } else {
        out += c == '\r' ? "\\r\\n" : "\\n";
      }
      next = line;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80) {
      append_byte_escape(out, c);
    } else {
      uint32_t code_point = 0;
      size_t length = utf8_sequence(text, i, code_point);
      if (length == 0) {
        append_byte_escape(out, c);
      } else if (escapes_code_point(code_point)) {
        append_code_point_escape(out, code_point);
        next = i + length;
      } else {
        out.append(text, i, length);
        next = i + length;
      }
    }
    plain_from = next;
    i = next - 1;
  }
  flush_plain(text.size());
}

void append_shown(std::string& out, std::string_view text, const RecordShape& looks_like_record,
                  bool one_line) {
  // Masked whole first: whether a line looks like a record is judged on what is shown of it.
  if (holds_secret(text)) {
    append_escaped(out, mask_secrets(text), looks_like_record, one_line);
  } else {
    append_escaped(out, text, looks_like_record, one_line);
  }
}

std::string shown_text(std::string_view text) {
  std::string out;
  append_shown(out, text, begins_like_framework_record);
  return out;
}

bool begins_like_framework_record(std::string_view line) {
  static const Formatter* const framework = new Formatter(kDefaultLogFormat);  // never destroyed
  return framework->begins_like_record(line);
}

void write_shown(std::FILE* stream, std::string_view text) noexcept {
  try {
    std::string shown = shown_text(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
  } catch (...) {
    // Out of memory: what cannot be made safe is not shown.
    std::fputs("(a message that could not be shown: out of memory)\n", stream);
  }
  std::fflush(stream);
}

}  // namespace varnit
