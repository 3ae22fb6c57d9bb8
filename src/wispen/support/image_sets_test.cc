/*
 * Runs get_image_sets on hand-built option maps and compares whole results or error messages. The
 * helpers uses and image_set build the two shapes involved: the nested word lists going in and the
 * four-table mapping coming out. Comparing complete values also pins the order of sets and images
 * and the presence of empty tables.
 */
#include "wispen/support/image_sets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wispen::utils {
namespace {

using varnit::Map;
using varnit::Value;

// The outer list has one entry per use of an option and the inner lists hold the words of that
// use, so {{"a", "b"}, {"c"}} means two uses.
Value uses(std::initializer_list<std::initializer_list<const char*>> all) {
  varnit::List out;
  for (const auto& use : all) {
    varnit::List words;
    for (const char* w : use) words.emplace_back(w);
    out.emplace_back(std::move(words));
  }
  return Value(std::move(out));
}

// Takes all four tables, so an expected set has to spell out the empty ones too.
Value image_set(Value os, Value platform, Value group, Value device) {
  return Value::map({{"os", os}, {"platform", platform}, {"group", group}, {"device", device}});
}

// Options unrelated to images, a separator among them, must not bring a set into being.
TEST(GetImageSetsTest, NothingWithoutImageOptions) {
  EXPECT_TRUE(get_image_sets(Map{{"clean_separator", ":"}, {"loglevel", "INFO"}}).is_none());
  EXPECT_TRUE(get_image_sets(Map{}).is_none());
}

// R1 occurs in two separate uses and its images must merge in order. The mapping under R3 comes
// back unchanged, since only the level tables themselves are checked for being mappings. The last
// JSON text, "{}", still yields a set of four empty tables.
TEST(GetImageSetsTest, LevelOptionsMakeOneSetAndEachJsonTextOneMore) {
  Map cliargs{
      {"clean_separator", ":"},
      {"device_image", uses({{"R1:/a.bin", "R2:ftp://h/b.bin"}, {"R1:/c.bin"}})},
      {"os_image", uses({{"ios:/ios.bin"}})},
      {"image_set",
       uses({{R"({"device": {"R3": {"image": ["/x"]}}, "os": {"nx": ["/n"]}})"}, {R"({})"}})},
  };
  Value expected = Value::list({
      image_set(Value::map({{"ios", Value::list({"/ios.bin"})}}), Value::map(), Value::map(),
                Value::map({{"R1", Value::list({"/a.bin", "/c.bin"})},
                            {"R2", Value::list({"ftp://h/b.bin"})}})),
      image_set(Value::map({{"nx", Value::list({"/n"})}}), Value::map(), Value::map(),
                Value::map({{"R3", Value::map({{"image", Value::list({"/x"})}})}})),
      image_set(Value::map(), Value::map(), Value::map(), Value::map()),
  });
  EXPECT_EQ(get_image_sets(cliargs), expected);
}

// With "=" as separator, "g1=/x:y.bin" splits at index 2, and the colon is an ordinary part of the
// image.
TEST(GetImageSetsTest, SeparatorIsTheGivenOne) {
  Map cliargs{{"clean_separator", "="},
              {"group_image", uses({{"g1=/x:y.bin"}})},
              {"platform_image", uses({{"asr=/p"}})}};
  EXPECT_EQ(
      get_image_sets(cliargs),
      Value::list({image_set(Value::map(), Value::map({{"asr", Value::list({"/p"})}}),
                             Value::map({{"g1", Value::list({"/x:y.bin"})}}), Value::map())}));
}

TEST(GetImageSetsTest, BadWordsAndJsonNameTheOption) {
  // The messages are matched as substrings. The word cases cover no separator, no name (":/x",
  // found at 0) and no image ("g:", where 1 + 1 equals the length 2). The JSON cases go from text
  // that does not parse, through a valid non-object, to an unknown key and a table of the wrong
  // type.
  const std::pair<Map, std::string> cases[] = {
      {Map{{"device_image", uses({{"R1"}})}},
       "Invalid -clean_device_image/--clean-device-image value 'R1': expected <name>:<image>"},
      {Map{{"os_image", uses({{":/x"}})}}, "Invalid -clean_os_image/--clean-os-image value"},
      {Map{{"group_image", uses({{"g:"}})}}, "Invalid -clean_group_image/--clean-group-image"},
      {Map{{"image_set", uses({{"{nope"}})}}, "Invalid -clean_image_json/--clean-image-json"},
      {Map{{"image_set", uses({{"[1]"}})}}, "Invalid -clean_image_json/--clean-image-json"},
      {Map{{"image_set", uses({{R"({"dev": {}})"}})}}, "unknown key 'dev'"},
      {Map{{"image_set", uses({{R"({"device": []})"}})}}, "'device' must map names to images"},
      {Map{{"clean_separator", ""}, {"os_image", uses({{"a:b"}})}}, "Invalid clean_separator"},
  };
  for (const auto& [cliargs, message] : cases) {
    // Names the running case in a failure report, as all cases share the same assertions.
    SCOPED_TRACE(message);
    try {
      get_image_sets(cliargs);
      ADD_FAILURE() << "accepted";
    } catch (const varnit::InvalidValueError& e) {
      EXPECT_THAT(e.message(), ::testing::HasSubstr(message));
    }
  }
}

}  // namespace
}  // namespace wispen::utils
