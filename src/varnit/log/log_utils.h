// Text helpers for log messages: framed headings and shortened values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnit {

inline constexpr size_t kBannerWidth = 80;

/// `text` framed as a heading for the log: a line of 80 '+', then each line of `text` centred
/// between '|' and '|' (lines wider than 76 bytes wrapped at blanks, or cut where there are
/// none), then a line of 80 '+'. Lines are joined by "\n", with none at the end. Throws nothing.
std::string banner(std::string_view text);

/// `text` when it has at most `limit` bytes; otherwise its start followed by "..." so that the
/// whole is exactly `limit` bytes long (never cutting a UTF-8 character, so it may be shorter).
/// A limit below 4 leaves no room for the dots: the first `limit` bytes then. Throws nothing.
std::string str_shortener(std::string_view text, size_t limit);

}  // namespace varnit
