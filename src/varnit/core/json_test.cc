/*
 * Pins what parse_json and to_json produce and what they refuse. Parsing is compared with
 * hand-built Values and writing with exact strings, so each direction is checked by itself. The
 * round trip then feeds the output of one into the other, with nested, non-ASCII and extreme
 * values.
 */
#include "varnit/core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnit {
namespace {

using ::testing::StartsWith;

TEST(JsonTest, ParsesIntoOrderedValues) {
  Value v = parse_json(
      R"({"z": 1, "a": [true, false, null, -7, 2.5, "t\u00e9xt"], "m": {"k": {}}, "z": 3,
          "big": 18446744073709551615})");
  // The second "z" replaces the value but not the position, so "z" stays first.
  EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"z", "a", "m", "big"}));
  EXPECT_EQ(v["z"], Value(3));  // a repeated key keeps its last value
  EXPECT_EQ(v["a"], Value::list({true, false, Value(), -7, 2.5, "t\xc3\xa9xt"}));
  EXPECT_EQ(v["m"], Value::map({{"k", Value::map()}}));
  // 2^64 - 1 fits uint64 but not int64, so it takes the parser's conversion to double.
  EXPECT_TRUE(v["big"].is_double());
  EXPECT_EQ(v["big"].as_double(), 18446744073709551615.0);
  EXPECT_EQ(parse_json("5"), Value(5));
}

TEST(JsonTest, WritesCompactOrIndented) {
  Value v = Value::map({{"b", Value::list({1, 2.5, "x\"y"})}, {"a", Value()}, {"t", true}});
  EXPECT_EQ(to_json(v), R"({"b":[1,2.5,"x\"y"],"a":null,"t":true})");
  EXPECT_EQ(
      to_json(v, 2),
      "{\n  \"b\": [\n    1,\n    2.5,\n    \"x\\\"y\"\n  ],\n  \"a\": null,\n  \"t\": true\n}");
  EXPECT_EQ(to_json(Value::map()), "{}");
  EXPECT_EQ(to_json(Value("bad \xff")), "\"bad \xef\xbf\xbd\"");  // replaced by U+FFFD
}

TEST(JsonTest, RoundTrip) {
  Value v = Value::map({{"devices", Value::map({{"R1", Value::map({{"os", "iosxe"},
                                                                   {"ports", Value::list({1, 2})},
                                                                   {"ratio", 0.1},
                                                                   {"none", Value()}})}})},
                        {"ünï", "line\nbreak\ttab"},
                        {"min", std::numeric_limits<int64_t>::min()}});
  Value back = parse_json(to_json(v));
  EXPECT_EQ(back, v);
  // Key order is compared on its own, so the check does not depend on how equality of mappings
  // treats order.
  EXPECT_EQ(back["devices"]["R1"].as_map().keys(), v["devices"]["R1"].as_map().keys());
  EXPECT_EQ(parse_json(to_json(v, 4)), v);
}

TEST(JsonTest, Refusals) {
  try {
    parse_json("{\"a\": [1, 2}");
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    // Column 12 is the "}" that arrives while the array is still open. The match from the start
    // also shows that the library's bracketed prefix was removed.
    EXPECT_THAT(e.message(), StartsWith("invalid JSON: parse error at line 1, column 12: syntax "
                                        "error while parsing array"));
  }
  EXPECT_THROW(parse_json(""), InvalidValueError);
  // The brackets balance, so only the nesting limit can refuse this text.
  EXPECT_THROW(parse_json(std::string(2000, '[') + std::string(2000, ']')), InvalidValueError);
  EXPECT_THROW(to_json(Value(std::nan(""))), InvalidValueError);
  EXPECT_THROW(to_json(Value::list({std::numeric_limits<double>::infinity()})), InvalidValueError);
  // An object handle has no JSON form; putting it inside a mapping shows that the refusal comes
  // through the recursion.
  class Handle : public Object {
   public:
    std::string type_name() const override { return "Testbed"; }
  };
  EXPECT_THROW(to_json(Value::map({{"tb", ObjectRef(std::make_shared<Handle>())}})),
               WrongTypeError);
}

}  // namespace
}  // namespace varnit
