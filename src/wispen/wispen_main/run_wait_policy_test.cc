#include "wispen/wispen_main/run_wait_policy.h"

#include <gtest/gtest.h>

namespace wispen::wispen_main {
namespace {

using namespace std::chrono_literals;

// The bound comes from the setting when it is a number of seconds in range; anything else keeps
// the run's own. The grace is the run's whatever the setting.
TEST(RunWaitPolicy, TheBoundComesFromAValidSettingOnly) {
  struct Case {
    std::optional<std::string> setting;
    std::chrono::nanoseconds bound;
  };
  for (const Case& c : {Case{std::nullopt, 30s}, Case{"1", 1s}, Case{"0.25", 250ms}, Case{"0", 0s},
                        Case{"86400", 86400s}, Case{"86401", 30s}, Case{"-1", 30s}, Case{"", 30s},
                        Case{"2s", 30s}, Case{"many", 30s}}) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    const varnit::WaitPolicy policy = run_wait_policy(c.setting);
    EXPECT_EQ(policy.bound, c.bound);
    EXPECT_EQ(policy.grace, kGraceAfterSecondInterrupt);
  }
}

}  // namespace
}  // namespace wispen::wispen_main
