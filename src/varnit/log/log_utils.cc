/*
 * Shapes text by byte counts while keeping UTF-8 characters whole where it can. The banner splits
 * text at line feeds, wraps each piece to the inner width and pads it between the bars; the
 * shortener finds its cut with the same prefix helper. Wrapped pieces are views into the caller's
 * text, copied only when the output is put together.
 */
#include "varnit/log/log_utils.h"

#include <vector>

namespace varnit {

namespace {

constexpr size_t kBannerTextWidth = kBannerWidth - 4;  // "| " and " |"

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character boundary.
size_t utf8_prefix_length(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  // `text[end]` is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For "ab\xc3\xa9" and limit 3 the cut steps back to 2.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Splits one line into pieces of at most kBannerTextWidth, breaking at the last blank that fits.
void wrap_line(std::string_view line, std::vector<std::string_view>& out) {
  while (line.size() > kBannerTextWidth) {
    // The search includes index 76, so a blank right after 76 full bytes still allows a piece of
    // 76.
    size_t cut = line.rfind(' ', kBannerTextWidth);
    size_t resume;
    if (cut == std::string_view::npos || cut == 0) {
      cut = utf8_prefix_length(line, kBannerTextWidth);
      // With continuation bytes all the way back the cut would be 0 and the loop would never
      // advance.
      if (cut == 0) cut = kBannerTextWidth;
      resume = cut;
    } else {
      resume = cut + 1;
    }
    out.push_back(line.substr(0, cut));
    line.remove_prefix(resume);
  }
  out.push_back(line);
}

}  // namespace

std::string banner(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    wrap_line(text.substr(start, end == std::string_view::npos ? end : end - start), lines);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string border(kBannerWidth, '+');
  std::string out = border;
  for (std::string_view line : lines) {
    // An odd remainder puts the extra blank on the right: 17 bytes leave 59, so 29 and 30.
    size_t left = (kBannerTextWidth - line.size()) / 2;
    size_t right = kBannerTextWidth - line.size() - left;
    out += "\n| ";
    out.append(left, ' ');
    out += line;
    out.append(right, ' ');
    out += " |";
  }
  out += '\n';
  out += border;
  return out;
}

std::string str_shortener(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  constexpr std::string_view kDots = "...";
  if (limit <= kDots.size()) return std::string(text.substr(0, utf8_prefix_length(text, limit)));
  size_t keep = utf8_prefix_length(text, limit - kDots.size());
  return std::string(text.substr(0, keep)) + std::string(kDots);
}

}  // namespace varnit
