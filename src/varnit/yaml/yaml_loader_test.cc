/*
 * Checks how YamlLoader turns file paths, YAML texts and in-memory values into one mapping. The
 * tests feed small contents to load, load_taking or the static load_arbitrary, then compare the
 * result with a hand-built Value. Several then push into a result to see whether the change
 * reaches the input or another part of the result, since copies of a Value can share one list or
 * mapping. Others pin the order of the hooks, the read credit given to an AmplificationBudget, and
 * the error type and message for refused input.
 */
#include "varnit/yaml/yaml_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "varnit/core/amplification.h"
#include "varnit/core/byte_size.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/yaml/testbed.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

using wispen_test::TempDir;

TEST(YamlLoaderTest, LaterContentsWinAndTheInputsAreNotShared) {
  TempDir dir;
  dir.write("first.yaml", "devices:\n  R1: {images: [a.bin], os: x}\nkeep: 1\n");
  Value second = Value::map(
      {{"devices", Value::map({{"R1", Value::map({{"images", Value::list({"b.bin"})}})}})}});
  YamlLoader loader;
  Value content = loader.load({(dir.path / "first.yaml").string(), second, "extra: 2\n"});
  // Mappings merge key by key, but a list replaces the earlier list whole: images goes from
  // [a.bin] to [b.bin], while os survives from the file.
  EXPECT_EQ(content["devices"]["R1"],
            Value::map({{"images", Value::list({"b.bin"})}, {"os", "x"}}));
  EXPECT_EQ(content["keep"], Value(1));
  EXPECT_EQ(content["extra"], Value(2));
  // If the result still held the caller's list, this push would make the list in `second` two
  // items long.
  content["devices"]["R1"]["images"].as_list().push_back("c.bin");
  EXPECT_EQ(second["devices"]["R1"]["images"].size(), 1u);
}

// Parsing makes base, R1 and R2 point at one mapping. Both ways in must split them, or the push
// into R1 would also show up at R2 and base.
TEST(YamlLoaderTest, TakingContentsOverLeavesNoTwoPlacesSharingAnAliasedMapping) {
  const char* text = "base: &b {images: [a.bin]}\ndevices: {R1: *b, R2: *b}\n";
  YamlLoader loader;
  Value given = load_yaml_text(text);
  for (Value content : {loader.load({text}), loader.load_taking({given})}) {
    content["devices"]["R1"]["images"].as_list().push_back("b.bin");
    EXPECT_EQ(content["devices"]["R2"]["images"], Value::list({"a.bin"}));
    EXPECT_EQ(content["base"]["images"], Value::list({"a.bin"}));
  }
}

TEST(YamlLoaderTest, StepsRunInOrderAndThePostprocessorGivesTheResult) {
  std::vector<std::string> steps;
  Schema schema =
      schema::record("doc",
                     {{"n", schema::converted("a number text",
                                              [&](const Value& v) {
                                                steps.push_back("validate " + v.as_text());
                                                return Value(std::stoi(v.as_text()));
                                              })}},
                     schema::any());
  YamlLoader loader(schema, {.preprocessor =
                                 [&](Value content, Map* locations) {
                                   steps.push_back(locations ? "pre with locations" : "pre");
                                   // The document has no n, so the "41" seen by the validator can
                                   // come only from this markup. That places markup expansion
                                   // after the preprocessor and before validation.
                                   content.as_map().set("n", "%{m}");
                                   return content;
                                 },
                             .postprocessor =
                                 [&](Value content) {
                                   steps.push_back("post");
                                   return Value::map({{"result", content["n"]}});
                                 }});
  Map locations;
  // The quotes keep 41 a text, which the validator needs for as_text; it then converts it to the
  // integer 41 expected in the result.
  Value result = loader.load({"m: '41'\n"}, &locations);
  EXPECT_EQ(result, Value::map({{"result", 41}}));
  EXPECT_EQ(steps, (std::vector<std::string>{"pre with locations", "validate 41", "post"}));
  EXPECT_EQ(locations.at("m"), Value("<string>:1:1"));
}

TEST(YamlLoaderTest, WithoutExtensionsMarkupsStayAsWritten) {
  // The key b exists, so the markup would have something to refer to if extensions were on.
  YamlLoader loader(nullptr, {.enable_extensions = false});
  EXPECT_EQ(loader.load({"a: '%{b}'\nb: x\n"})["a"], Value("%{b}"));
}

TEST(YamlLoaderTest, LoadArbitraryReadsPathsTextsAndCopiesMappings) {
  TempDir dir;
  dir.write("c.yaml", "a: 1\n");
  dir.write("empty.yaml", "# nothing yet\n");
  EXPECT_EQ(YamlLoader::load_arbitrary((dir.path / "c.yaml").string()), Value::map({{"a", 1}}));
  // A file holding only a comment parses to nothing, yet must come back as an empty mapping here.
  EXPECT_EQ(YamlLoader::load_arbitrary((dir.path / "empty.yaml").string()), Value::map());
  EXPECT_EQ(YamlLoader::load_arbitrary("a: 1"), Value::map({{"a", 1}}));
  Value given = Value::map({{"a", Value::list({1})}});
  Value copy = YamlLoader::load_arbitrary(given);
  copy["a"].as_list().push_back(2);
  EXPECT_EQ(given["a"].size(), 1u);
}

// A mapping given in memory (a test bed or clean information a bring-up made) is credited as read
// what it holds, but no more than 8 times the characters it takes written, as its text would be:
// tiny values buy no more allowance than in a file.
TEST(YamlLoaderTest, AMappingGivenInMemoryIsCreditedAsItsTextWouldBe) {
  struct Case {
    const char* what;
    std::string written;  // the mapping, written as written_characters counts it
    bool capped;
  } cases[] = {
      {"texts: what it holds", "{notes: " + std::string(300, 't') + ", os: iosxe}", false},
      {"tiny values: 8 times its text", "{f: [{}, {}, [], {a: {}}], g: [~, 1, 2]}", true},
      {"one empty mapping", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value given = load_yaml_text(c.written);
    // Guards the table: the cap is worked out from the length of `written`, so that must match the
    // counted characters exactly. The second case is 40 characters, giving a cap of 320.
    ASSERT_EQ(written_characters(given), c.written.size());
    const uint64_t held = held_footprint(given);
    const uint64_t cap = kMaxReadCreditPerCharacter * c.written.size();
    // Makes sure each case lands on its intended side of the cap, so that both outcomes are really
    // tested.
    ASSERT_EQ(c.capped, cap < held);
    const uint64_t expected = c.capped ? cap : held;
    AmplificationBudget budget;
    YamlLoader::load_arbitrary(given, EmptyContent::kEmptyMapping, &budget);
    EXPECT_EQ(budget.read(), expected);
    // A Testbed made from the same mapping must report the same capped figure as the budget.
    EXPECT_EQ(Testbed(given, "").held_bytes(), expected);
  }
  // A part held at two places is written once.
  const Value part = Value::list({Value("abc")});
  // The second key is still counted, but its value adds no more than an empty text would.
  EXPECT_EQ(written_characters(Value::map({{"a", part}, {"b", part}})),
            written_characters(Value::map({{"a", part}, {"b", Value("")}})));
}

TEST(YamlLoaderTest, LoadArbitraryRefusesWhatIsNoMapping) {
  TempDir dir;
  dir.write("list.yaml", "- a\n");
  std::string list_file = (dir.path / "list.yaml").string();
  EXPECT_EQ(
      wispen_test::failure_message<WrongTypeError>([&] { YamlLoader::load_arbitrary(list_file); }),
      list_file + ": the top level must be a mapping, got list");
  // The name is also valid YAML, a plain text rather than a mapping, so the message has to cover
  // both readings.
  EXPECT_EQ(wispen_test::failure_message<OsError>(
                [&] { YamlLoader::load_arbitrary("missing/clean.yaml"); }),
            "'missing/clean.yaml' is neither a readable file nor YAML text of a mapping");
  // Broken YAML text is reported as a syntax error, not as a file that cannot be read.
  EXPECT_THROW(YamlLoader::load_arbitrary("a: [1\nb: 2\n"), YamlError);
  EXPECT_THROW(YamlLoader::load_arbitrary(Value(3)), WrongTypeError);
}

}  // namespace
}  // namespace varnit
