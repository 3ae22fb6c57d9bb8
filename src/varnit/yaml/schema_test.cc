/*
 * Pins the exact wording of schema violations, the choice among alternatives and the in-place
 * conversion. Content comes either from YAML text, whose entries carry marks, or from values built
 * in code, which have none, so both forms of the message prefix are covered. Most tests go through
 * `violation`, which turns the expected exception into its text.
 */
#include "varnit/yaml/schema.h"

#include <gtest/gtest.h>

#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

using namespace schema;

// Keys other than these two pass through `any()`, so only `devices` and `count` can cause a
// violation inside a cleaner.
Schema cleaner_like() {
  return record("a cleaner definition",
                {{"devices", nothing_or(list_of(text()))}, {"count", integer()}}, any());
}

// No schema for other keys is given, so a misspelt top-level key is refused.
Schema file_like() { return record("a clean file", {{"cleaners", map_of(cleaner_like())}}); }

std::string violation(const Schema& s, const Value& content) {
  try {
    validate(s, content);
  } catch (const SchemaError& e) {
    return e.what();
  }
  // Marks the test as failed but lets it continue; the empty text then fails the caller's
  // comparison too.
  ADD_FAILURE() << "no violation";
  return "";
}

TEST(SchemaTest, ViolationsNameFileLinePathAndWhatWasExpected) {
  // The marks are those of keys: in the second case the bad item 7 is reported at 3:5, where
  // `devices` starts. In the third, YAML reads the bare `yes` as a bool.
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"cleaners:\n  A:\n    devices: R1\n",
       "clean.yaml:3:5: cleaners.A.devices: expected a list of texts or nothing, got str 'R1'"},
      {"cleaners:\n  A:\n    devices: [R1, 7]\n",
       "clean.yaml:3:5: cleaners.A.devices.1: expected a text, got int 7"},
      {"cleaners:\n  A:\n    count: yes\n",
       "clean.yaml:3:5: cleaners.A.count: expected a whole number, got bool True"},
      {"cleaners: [A]\n",
       "clean.yaml:1:1: cleaners: expected a mapping of names to a cleaner definition, got list "
       "['A']"},
      {"cleaners:\n  A: 3\n",
       "clean.yaml:2:3: cleaners.A: expected a cleaner definition, got int 3"},
      {"cleaner: {}\n", "clean.yaml:1:1: cleaner: unknown key; expected one of: cleaners"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(violation(file_like(), load_yaml_text(c.yaml, "clean.yaml")), c.message) << c.yaml;
  }
}

TEST(SchemaTest, ContentWithoutMarksIsNamedByPathAlone) {
  Value content = Value::map({{"cleaners", Value::map({{"A", Value::map({{"count", "x"}})}})}});
  EXPECT_EQ(violation(file_like(), content),
            "cleaners.A.count: expected a whole number, got str 'x'");
  // An empty path is shown as "<top>".
  EXPECT_EQ(violation(file_like(), Value::list()), "<top>: expected a clean file, got list []");
}

TEST(SchemaTest, LongValuesAreCutInMessages) {
  std::string long_text(200, 'x');
  std::string message = violation(list_of(integer()), Value::list({long_text}));
  // The text around the value takes 36 characters ("0: expected a whole number, got str ") and the
  // cut value 60, so the message has 96.
  EXPECT_LT(message.size(), 120u);
  EXPECT_NE(message.find("..."), std::string::npos);
}

TEST(SchemaTest, OneOfPicksTheAlternativeForTheKindAndReportsItsDeepViolation) {
  Schema images = one_of({text(), list_of(text()), map_of(list_of(text()))});
  EXPECT_NO_THROW(validate(images, "a.bin"));
  EXPECT_NO_THROW(validate(images, Value::list({"a.bin"})));
  // The mapping alternative claims the value, so its nested failure is reported and not the list
  // of all three alternatives.
  EXPECT_EQ(violation(images, Value::map({{"role", Value::list({"a", 1})}})),
            "role.1: expected a text, got int 1");
  // No alternative claims a number, so all of them are listed.
  EXPECT_EQ(violation(images, 3),
            "<top>: expected a text, a list of texts or a mapping of names to a list of texts, got "
            "int 3");
}

TEST(SchemaTest, ConversionsReplaceValuesInPlaceKeepingMarks) {
  Schema doubled = map_of(converted(
      "a number as text", [](const Value& v) -> Value { return std::stoi(v.as_text()) * 2; }));
  // The quotes make '21' a text, which the conversion needs for `as_text`.
  Value content = load_yaml_text("a: '21'\n", "f.yaml");
  Value validated = validate(doubled, content);
  // Same mapping object, not an equal copy; the next two checks read the change and the kept mark
  // through the original `content`.
  EXPECT_EQ(validated.map_ptr(), content.map_ptr());
  EXPECT_EQ(content["a"], Value(42));
  EXPECT_EQ(content.as_map().find_entry("a")->mark.line, 1);
}

TEST(SchemaTest, AFailedConversionCarriesItsCauseAndReason) {
  Schema module = converted("the dotted name of a module", [](const Value& v) -> Value {
    throw ClassNotFoundError("No module named '" + v.as_text() + "'");
  });
  try {
    validate(map_of(module), load_yaml_text("module: no.such\n", "c.yaml"));
    FAIL() << "no violation";
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(),
                 "c.yaml:1:1: module: expected the dotted name of a module, got str 'no.such' (No "
                 "module named 'no.such')");
    // The original error kind is still reachable through the cause, although the thrown type is
    // `SchemaError`.
    EXPECT_EQ(kind_name(e.cause()), "ClassNotFoundError");
  }
}

TEST(SchemaTest, RecordWithOthersAcceptsUnknownKeysThroughIt) {
  // `images` goes to its own field, while `retries` falls to the integer schema for all other
  // keys.
  Schema open = record("settings", {{"images", list_of(text())}}, integer());
  EXPECT_NO_THROW(validate(open, Value::map({{"images", Value::list()}, {"retries", 3}})));
  EXPECT_EQ(violation(open, Value::map({{"retries", "3"}})),
            "retries: expected a whole number, got str '3'");
}

}  // namespace
}  // namespace varnit
