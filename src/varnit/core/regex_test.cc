#include "varnit/core/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/core/error.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

TEST(RegexTest, MatchesALeadingPartOnly) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {".*\\.bin", "file:///images/a.bin", true},
      {"a.bin", "file:///images/a.bin", false},            // must match from the first character
      {"file:///images/a", "file:///images/a.bin", true},  // need not reach the end
      {"x|file", "file:///a", true},                       // every alternative is anchored
      {".*\\.bin", "file:///images/\xff.bin", true},       // invalid UTF-8 is still matched
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern).matches_from_start(c.subject), c.matches)
        << c.pattern << " " << c.subject;
  }
}

TEST(RegexTest, InvalidPatternIsNamedWithItsRole) {
  EXPECT_THAT(wispen_test::failure_message<InvalidValueError>([] { Regex("a(b", "include"); }),
              testing::StartsWith("Invalid include 'a(b': "));
}

}  // namespace
}  // namespace varnit
