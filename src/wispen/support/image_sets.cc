/*
 * Turns the image options of a run into a list of image sets with a uniform shape. The words of
 * the four level options are gathered into one shared set, and each JSON text is then parsed into
 * a further set, so the level set comes first. Both kinds start from empty_image_set, which is why
 * a set holds all four tables even when some stay empty. Bad input ends the whole call with an
 * InvalidValueError; no partial result is returned.
 */
#include "wispen/support/image_sets.h"

#include <fmt/format.h>

#include "varnit/core/json.h"

namespace wispen::utils {

namespace {

using varnit::InvalidValueError;
using varnit::List;
using varnit::Map;
using varnit::Value;

struct LevelOption {
  const char* level;  // table of the image set
  const char* dest;
  const char* option;  // as the user may have typed it
};

// Ties each table to its option; the loop in get_image_sets follows this order, so with several
// bad options the earliest row is the one reported.
constexpr LevelOption kLevelOptions[] = {
    {"os", "os_image", "-clean_os_image/--clean-os-image"},
    {"platform", "platform_image", "-clean_platform_image/--clean-platform-image"},
    {"group", "group_image", "-clean_group_image/--clean-group-image"},
    {"device", "device_image", "-clean_device_image/--clean-device-image"},
};
constexpr const char* kLevels[] = {"os", "platform", "group", "device"};
constexpr const char* kJsonOption = "-clean_image_json/--clean-image-json";

Map empty_image_set() {
  Map set;
  for (const char* level : kLevels) set.set(level, Value(Map{}));
  return set;
}

// The words of one option: a list of lists of texts (one list per use of the option).
std::vector<std::string> words_of(const Value& uses, const char* option) {
  std::vector<std::string> words;
  auto add = [&](const Value& v) {
    if (!v.is_text()) {
      throw InvalidValueError(
          fmt::format("Invalid {} value: expected texts, got {}", option, v.type_name()));
    }
    words.push_back(v.as_text());
  };
  // Three shapes are accepted: a single text, a flat list, and a list per use. All are flattened
  // in their given order.
  if (!uses.is_list()) {
    add(uses);
    return words;
  }
  for (const auto& use : uses.as_list()) {
    if (use.is_list()) {
      for (const auto& w : use.as_list()) add(w);
    } else {
      add(use);
    }
  }
  return words;
}

Map image_set_from_json(const std::string& text) {
  // Builds the error without throwing it, so that each failure below carries the same option name
  // and the full JSON text.
  auto bad = [&](std::string_view why) {
    return InvalidValueError(fmt::format("Invalid {} value '{}': {}", kJsonOption, text, why));
  };
  Value parsed;
  try {
    parsed = varnit::parse_json(text);
  } catch (const InvalidValueError& e) {
    throw bad(e.message());
  }
  if (!parsed.is_map()) throw bad("expected an object with os, platform, group or device");
  Map set = empty_image_set();
  for (const auto& [level, table, mark] : parsed.as_map()) {
    // The set starts with exactly the four level keys, so this lookup doubles as the check for
    // allowed names.
    if (!set.contains(level)) {
      throw bad(fmt::format("unknown key '{}' (expected os, platform, group or device)", level));
    }
    if (!table.is_map()) throw bad(fmt::format("'{}' must map names to images", level));
    set.set(level, table);
  }
  return set;
}

}  // namespace

Value get_image_sets(const Map& cliargs) {
  Value separator_value = cliargs.get("clean_separator", ":");
  // The default above covers a missing key; this covers a key that is present but holds nothing.
  if (separator_value.is_none()) separator_value = ":";
  const std::string& separator = separator_value.as_text();
  // find() with an empty separator would match at 0 in every word and report each as lacking a
  // name, so it is refused up front, even when no image option is given.
  if (separator.empty()) throw InvalidValueError("Invalid clean_separator: it must not be empty");

  List sets;
  Map option_set = empty_image_set();
  bool any = false;
  for (const auto& lo : kLevelOptions) {
    Value uses = cliargs.get(lo.dest);
    if (uses.is_none()) continue;
    Map& table = option_set.at(lo.level).as_map();
    for (const auto& word : words_of(uses, lo.option)) {
      size_t at = word.find(separator);
      if (at == std::string::npos || at == 0 || at + separator.size() == word.size()) {
        throw InvalidValueError(fmt::format("Invalid {} value '{}': expected <name>{}<image>",
                                            lo.option, word, separator));
      }
      // A repeated name adds to its existing list: "R1:/a.bin" and then "R1:/c.bin" leave two
      // images under R1.
      Value& images = table.setdefault(word.substr(0, at), Value(List{}));
      images.as_list().emplace_back(word.substr(at + separator.size()));
      any = true;
    }
  }
  // An option given with no words sets nothing, so no set of empty tables is added for it; a JSON
  // text of "{}" does add one.
  if (any) sets.emplace_back(std::move(option_set));
  if (Value json_uses = cliargs.get("image_set"); !json_uses.is_none()) {
    for (const auto& text : words_of(json_uses, kJsonOption)) {
      sets.emplace_back(image_set_from_json(text));
    }
  }
  if (sets.empty()) return Value();
  return Value(std::move(sets));
}

}  // namespace wispen::utils
