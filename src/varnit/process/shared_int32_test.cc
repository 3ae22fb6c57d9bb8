/*
 * Checks across a fork that the child reads the parent's starting value and its write reaches the
 * parent.
 */
#include "varnit/process/shared_int32.h"

#include <gtest/gtest.h>

#include "varnit/process/fork.h"

namespace varnit {
namespace {

TEST(SharedInt32, AWriteInAForkedChildIsSeenByTheParent) {
  SharedInt32 port(0);
  ChildProcess child = fork_child([&] {
    if (port.get() != 0) return 2;
    port.set(40123);
    return 0;
  });
  // The child must have ended before its write is checked.
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(port.get(), 40123);
  port.set(-5);
  EXPECT_EQ(port.get(), -5);
}

}  // namespace
}  // namespace varnit
