/*
 * Updates definitions holding an alias, an actual name and an unknown name, then repeats with a
 * null test bed.
 */
#include "wispen/support/cleandef_devices.h"

#include <gtest/gtest.h>

namespace wispen {
namespace {

using varnit::Value;

TEST(UpdateCleandefs, AliasesBecomeActualNamesInPlace) {
  varnit::Testbed testbed(
      Value::map({{"devices", Value::map({{"router1", Value::map({{"alias", "R1"}})},
                                          {"router2", Value::map()}})}}),
      "");
  Value first = Value::map({{"devices", Value::list({"R1", "router2", "unknown"})}});
  Value second = Value::map({{"devices", Value::list({"R1"})}, {"timeout", 5}});
  Value without = Value::map({{"timeout", 5}});
  // The vector holds copies of these values, so the checks on the originals below also show that a
  // copy shares its map with the original.
  update_cleandefs_with_actual_device_names(&testbed, {first, second, without});
  EXPECT_EQ(first["devices"], Value::list({"router1", "router2", "unknown"}));
  EXPECT_EQ(second["devices"], Value::list({"router1"}));
  EXPECT_EQ(without, Value::map({{"timeout", 5}}));
  update_cleandefs_with_actual_device_names(nullptr, {second});
  EXPECT_EQ(second["devices"], Value::list({"router1"}));
}

}  // namespace
}  // namespace wispen
