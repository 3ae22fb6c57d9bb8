// YAML for the tests whose aliases stand for far more text than they take.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace wispen_test {

/// "<key>: [*<anchor>, *<anchor>, ...]" with `count` aliases and a line end: the k-th alias (from
/// 1) is at column key.size() + 4 + (anchor.size() + 3) * (k - 1).
inline std::string alias_list(std::string_view key, std::string_view anchor, int count) {
  std::string text = fmt::format("{}: [", key);
  for (int i = 0; i < count; ++i) text += fmt::format("{}*{}", i ? ", " : "", anchor);
  return text + "]\n";
}

/// "x0: &a0 <text of `text_bytes` characters>", then one line for each of `levels` levels, "x<k>:
/// &a<k> [...]" with ten aliases to the level before: each level stands for ten times the text of
/// the one before. The first alias of level k is at column 10 of line k + 1.
inline std::string alias_levels(int levels, size_t text_bytes = 4096) {
  std::string text = "x0: &a0 \"" + std::string(text_bytes, 'x') + "\"\n";
  for (int level = 1; level <= levels; ++level) {
    text += fmt::format("x{}: &a{} ", level, level) +
            alias_list("", fmt::format("a{}", level - 1), 10).substr(2);
  }
  return text;
}

}  // namespace wispen_test
