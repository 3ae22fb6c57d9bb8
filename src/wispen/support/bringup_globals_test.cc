#include "wispen/support/bringup_globals.h"

#include <gtest/gtest.h>

namespace wispen::utils {
namespace {

class FakeInstance : public BringUpInstance {
 public:
  bool shutting_down() const override { return false; }
  void tear_down_topology() override {}
};

TEST(BringUpGlobals, DestroyedObjectKeepsItsSlotAndReadsAsEmpty) {
  auto& slots = bringup_globals().bringup_instances;
  const auto size_before = slots.size();
  auto kept = std::make_shared<FakeInstance>();
  {
    auto gone = std::make_shared<FakeInstance>();
    register_bringup_instance(gone);
    register_bringup_instance(kept);
  }
  ASSERT_EQ(slots.size(), size_before + 2);
  EXPECT_TRUE(slots[size_before].expired());
  const auto living = living_bringup_instances();
  ASSERT_FALSE(living.empty());
  EXPECT_EQ(living.back(), kept);
  slots.resize(size_before);  // leave the process-wide list as it was
}

}  // namespace
}  // namespace wispen::utils
