/*
 * Checks the process-wide list with fake objects: a destroyed object's slot stays but expires, and
 * the collective teardown skips objects already shutting down and carries on past a failure. The
 * list outlives each test, so both tests note its size at the start and cut it back to that size
 * at the end.
 */
#include "wispen/support/bringup_globals.h"

#include <gtest/gtest.h>

#include "varnit/core/error.h"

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
    // Registered after `gone`, so it must come last among the living entries, whatever the list
    // held before.
    register_bringup_instance(kept);
  }
  ASSERT_EQ(slots.size(), size_before + 2);
  EXPECT_TRUE(slots[size_before].expired());
  const auto living = living_bringup_instances();
  ASSERT_FALSE(living.empty());
  EXPECT_EQ(living.back(), kept);
  slots.resize(size_before);  // leave the process-wide list as it was
}

// Counts its teardowns; may be shutting down already, or fail its teardown.
class CountingInstance : public BringUpInstance {
 public:
  CountingInstance(bool shutting_down, bool fails) : shutting_down_(shutting_down), fails_(fails) {}
  bool shutting_down() const override { return shutting_down_; }
  void tear_down_topology() override {
    ++teardowns;
    if (fails_) throw varnit::InvalidValueError("teardown failed");
  }
  int teardowns = 0;

 private:
  bool shutting_down_;
  bool fails_;
};

TEST(BringUpGlobals, TearDownAllTriesEveryObjectNotShuttingDownThenRaisesTheFirstFailure) {
  auto& slots = bringup_globals().bringup_instances;
  const auto size_before = slots.size();
  auto failing = std::make_shared<CountingInstance>(false, true);
  auto shutting = std::make_shared<CountingInstance>(true, false);
  auto last = std::make_shared<CountingInstance>(false, false);
  // The failing object goes first, so the count of `last` shows that the walk went on after the
  // exception. The list holds weak entries; the three local pointers keep the objects alive.
  for (const auto& instance : {failing, shutting, last}) register_bringup_instance(instance);
  EXPECT_THROW(tear_down_all_topologies(), varnit::InvalidValueError);
  EXPECT_EQ(failing->teardowns, 1);
  EXPECT_EQ(shutting->teardowns, 0);
  EXPECT_EQ(last->teardowns, 1);  // a failure does not stop the walk
  slots.resize(size_before);
}

}  // namespace
}  // namespace wispen::utils
