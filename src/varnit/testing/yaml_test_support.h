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

/// "x0: &a0 <first>", then one line for each of `levels` levels, "x<k>: &a<k> [...]" with `fan`
/// aliases to the level before. The first alias of level k is at column 10 of line k + 1.
inline std::string alias_levels_of(std::string_view first, int levels, int fan) {
  std::string text = fmt::format("x0: &a0 {}\n", first);
  for (int level = 1; level <= levels; ++level) {
    text += fmt::format("x{}: &a{} ", level, level) +
            alias_list("", fmt::format("a{}", level - 1), fan).substr(2);
  }
  return text;
}

/// Levels of ten aliases (see alias_levels_of) over a text of `text_bytes` characters: each level
/// stands for ten times the text of the one before.
inline std::string alias_levels(int levels, size_t text_bytes = 4096) {
  return alias_levels_of("\"" + std::string(text_bytes, 'x') + "\"", levels, 10);
}

/// "<key>: &<anchor> {a: {a: ... {}}}", `depth` mappings below the anchored one, and a line end.
inline std::string deep_mapping(std::string_view key, std::string_view anchor, int depth) {
  std::string text = fmt::format("{}: &{} ", key, anchor);
  for (int i = 0; i < depth; ++i) text += "{a: ";
  return text + "{}" + std::string(static_cast<size_t>(depth), '}') + "\n";
}

/// A flow mapping "{k0: ttt..., k1: ...}" of `entries` texts of `bytes` characters each.
inline std::string flow_mapping(int entries, size_t bytes) {
  std::string text = "{";
  for (int i = 0; i < entries; ++i) {
    text += fmt::format("{}k{}: {}", i ? ", " : "", i, std::string(bytes, 't'));
  }
  return text + "}";
}

/// "b: &b <flow_mapping(40, 1000)>", then "l: [{<item>}, ...]" with `count` mappings that take
/// `item` (such as "<<: *b"), on the second line.
inline std::string merging_mappings(int count, std::string_view item) {
  std::string text = "b: &b " + flow_mapping(40, 1000) + "\nl: [";
  for (int i = 0; i < count; ++i) text += fmt::format("{}{{{}}}", i ? ", " : "", item);
  return text + "]\n";
}

/// "f: [<filler>, <filler>, ...]" with `fillers` items, "s: &s [<a text of `text_bytes`>]", then
/// "l: [*s, ...]" with `aliases` aliases, on the third line: much memory from little text first,
/// then aliases to a text.
inline std::string filler_then_aliases(std::string_view filler, int fillers, size_t text_bytes,
                                       int aliases) {
  std::string text = "f: [";
  for (int i = 0; i < fillers; ++i) text += fmt::format("{}{}", i ? ", " : "", filler);
  text += "]\ns: &s [" + std::string(text_bytes, 's') + "]\n";
  return text + alias_list("l", "s", aliases);
}

/// The character at 1-based `line` and `column` of `text`.
inline char char_at(const std::string& text, int line, int column) {
  size_t at = 0;
  for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
  return text.at(at + static_cast<size_t>(column) - 1);
}

}  // namespace wispen_test
