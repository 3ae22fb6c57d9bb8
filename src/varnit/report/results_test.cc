/*
 * Checks that results survive the trip through a mapping and that identifiers join with a dot.
 */
#include "varnit/report/results.h"

#include <gtest/gtest.h>

namespace varnit {
namespace {

TEST(Result, CloneCarriesReasonAndDataAndTravelsAsAMapping) {
  Result failed = Failed.clone("it broke", "trace text");
  EXPECT_EQ(failed.name(), "failed");
  EXPECT_TRUE(same_outcome(failed, Failed));
  // Equality also compares reason and data, unlike same_outcome.
  EXPECT_FALSE(failed == Failed);
  EXPECT_EQ(Result::from_value(failed.to_value()), failed);
  EXPECT_EQ(Result::from_value(Passed.to_value()), Passed);
  EXPECT_EQ(Passed.to_value(), Value::map({{"result", "passed"}}));
}

TEST(Result, RefusesWhatIsNoResult) {
  // The first two are not mappings; the third is one, but its name matches no outcome.
  for (const Value& bad : {Value(), Value("passed"), Value::map({{"result", "great"}})}) {
    EXPECT_THROW(Result::from_value(bad), InvalidValueError);
  }
}

TEST(TestableId, TextFormJoinsParentAndName) {
  auto plugin = std::make_shared<TestableId>("Standalone-1");
  EXPECT_EQ(TestableId("R1").str(), "R1");
  EXPECT_EQ(TestableId("R1", plugin).str(), "Standalone-1.R1");
}

}  // namespace
}  // namespace varnit
