/*
 * Drives literal_eval from two tables, one of texts with the values they must give and one of
 * texts it must refuse, with deep nesting tested apart. SCOPED_TRACE puts the current text into a
 * failure message, which tells the rows of a loop apart.
 */
#include "varnit/core/literal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace varnit {
namespace {

TEST(LiteralTest, ReadsLiterals) {
  const std::pair<const char*, Value> cases[] = {
      {"0", 0},
      {"-12", -12},
      {"+3", 3},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"00", 0},
      {"-9223372036854775808", Value(static_cast<long long>(INT64_MIN))},
      {"1.5", 1.5},
      {".5", 0.5},
      {"2.", 2.0},
      {"-1e3", -1000.0},
      {"True", true},
      {"False", false},
      {"None", Value()},
      {"'a b'", "a b"},
      {"\"it's\"", "it's"},
      {R"('a\'b\n\x41\u00e9\101')",
       "a'b\nA\xc3\xa9"
       "A"},
      {R"('\d')", "\\d"},  // an unknown escape stays
      {"'a' \"b\"", "ab"},
      {" [1, 'x', None] ", Value::list({1, "x", Value()})},
      {"[1, 2,]", Value::list({1, 2})},
      {"[]", Value::list()},
      {"(1, 2)", Value::list({1, 2})},
      {"(1,)", Value::list({1})},
      {"()", Value::list()},
      {"(5)", 5},
      {"{'a': [1, (2, 3)], \"b\": {}}",
       Value::map({{"a", Value::list({1, Value::list({2, 3})})}, {"b", Value::map()}})},
      {"{'a': 1, 'a': 2}", Value::map({{"a", 2}})},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Value v = literal_eval(text);
    EXPECT_EQ(v, expected);
    // Compared separately, so the test does not depend on whether equality tells 1 from 1.0 or
    // from True.
    EXPECT_EQ(v.kind(), expected.kind());
  }
}

TEST(LiteralTest, RefusesEverythingElseShowingTheText) {
  // Several rows sit just past a limit: 9223372036854775808 is one above the int64 maximum, and
  // \U00110000 is one above the last code point.
  const char* cases[] = {"yes",
                         "true",
                         "",
                         "1 + 2",
                         "[1, 2",
                         "{'a' 1}",
                         "{1: 2}",
                         "{1, 2}",
                         "'open",
                         "010",
                         "1x",
                         "--1",
                         "0x",
                         "1e",
                         "[1] [2]",
                         "f(1)",
                         "1j",
                         "9223372036854775808",
                         "__import__('os')",
                         "[1 2]",
                         "'\\x4'",
                         "'\\U00110000'"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      literal_eval(text);
      // Runs only when nothing was thrown. It records the failure without ending the test, so the
      // remaining rows are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_THAT(e.message(), ::testing::StartsWith(std::string("malformed literal '") + text));
    }
  }
}

TEST(LiteralTest, DeepNestingIsRefusedNotOverflowed) {
  // The brackets are never closed, but the depth limit stops the reader long before it gets to the
  // end. Without the limit, each bracket would add further nested calls to the stack.
  std::string deep(100000, '[');
  EXPECT_THROW(literal_eval(deep), InvalidValueError);
  EXPECT_EQ(literal_eval("[[[1]]]"), Value::list({Value::list({Value::list({1})})}));
}

}  // namespace
}  // namespace varnit
