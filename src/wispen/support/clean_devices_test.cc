/*
 * Runs validate_clean_devices over two tables: accepted selections paired with the groups they
 * must give, and malformed texts whose error must begin with the quoted selection. Malformed lists
 * and a bare number are checked separately, since they have no text to quote.
 */
#include "wispen/support/clean_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wispen::utils {
namespace {

using varnit::Value;

// An empty argument gives a list without groups, while an empty inner list gives one empty group;
// the cases rely on the two comparing as different.
Value groups(std::initializer_list<std::initializer_list<const char*>> gs) {
  varnit::List out;
  for (const auto& g : gs) {
    varnit::List names;
    for (const char* n : g) names.emplace_back(n);
    out.emplace_back(std::move(names));
  }
  return Value(std::move(out));
}

TEST(ValidateCleanDevicesTest, SelectionsBecomeGroupsOfNames) {
  const std::pair<Value, Value> cases[] = {
      {Value(), Value()},
      {"R1 R2", groups({{"R1", "R2"}})},
      {"  R1\tR2  ", groups({{"R1", "R2"}})},
      {"", groups({})},
      {"[[dev1, dev2], dev3]", groups({{"dev1", "dev2"}, {"dev3"}})},
      {"[['R1', 'R2'], 'R3']", groups({{"R1", "R2"}, {"R3"}})},
      {"[dev1, dev2]", groups({{"dev1", "dev2"}})},
      {"[on, no, 010, ~, 1.5, 'a b', \"x:y\"]",
       groups({{"on", "no", "010", "~", "1.5", "a b", "x:y"}})},
      {"on off 010", groups({{"on", "off", "010"}})},
      {"[]", groups({})},
      {"[[], a]", groups({{}, {"a"}})},
      {Value::list({"R1", "R2"}), groups({{"R1", "R2"}})},
      {Value::list({Value::list({"a", "b"}), "c"}), groups({{"a", "b"}, {"c"}})},
      {Value::list(), groups({})},
  };
  for (const auto& [selection, expected] : cases) {
    // The trace label falls back to the type name because the table also holds lists and nothing.
    SCOPED_TRACE(selection.is_text() ? selection.as_text() : selection.type_name());
    EXPECT_EQ(validate_clean_devices(selection), expected);
  }
}

TEST(ValidateCleanDevicesTest, MalformedSelectionsNameTheText) {
  // The last entries differ in path: "R1, R2" and "R1 [R2]" do not start with a bracket, so the
  // word splitter refuses them, while the others reach the YAML reader.
  const char* cases[] = {"[a, b",   "[[a, [b]]]", "[a: b]", "[{a: 1}]", "[&x a, *x]", "[!!int 5]",
                         "[a] [b]", "[a]\n[b]",   "R1, R2", "R1 [R2]",  "[a, '']"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      validate_clean_devices(text);
      ADD_FAILURE() << "accepted";
    } catch (const varnit::InvalidValueError& e) {
      EXPECT_THAT(e.message(),
                  ::testing::StartsWith(std::string("Invalid device selection '") + text + "'"));
    }
  }
  EXPECT_THROW(validate_clean_devices(Value::list({1})), varnit::InvalidValueError);
  // The inner list is no group because its one element is itself a list, the same depth limit that
  // bracketed text has.
  EXPECT_THROW(validate_clean_devices(Value::list({Value::list({Value::list({"a"})})})),
               varnit::InvalidValueError);
  EXPECT_THROW(validate_clean_devices(Value(3)), varnit::InvalidValueError);
}

}  // namespace
}  // namespace wispen::utils
