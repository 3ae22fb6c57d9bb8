/*
 * Checks the queries that sort a logical test bed's devices into logical, virtual and physical,
 * along with the messages each query logs. A test calls `with_logical` to load YAML into the
 * worker class's attributes and empty the log, then queries the returned worker and compares the
 * log as a whole. Because the configuration sits on the class, a later `with_logical` call
 * replaces the one before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/yaml/yaml.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/bringup_worker_base.h"

namespace wispen {
namespace {

using varnit::Value;

class DeviceQueriesTest : public test_support::BringUpTest {
 protected:
  // An orchestrator whose logical test bed is `yaml`, with the debug log on and empty.
  std::shared_ptr<BringUpWorkerBase> with_logical(std::string_view yaml) {
    support::allowed_virtual_device_types() = {"vsim", "vios"};
    auto made = make_bringup_worker<BringUpWorkerBase>();
    BringUpWorkerBase::worker_class_attributes().logical_testbed_config =
        varnit::load_yaml_text(yaml);
    log_debug();
    // Drops what making the worker logged, so that a test can compare `log()` in full.
    clear_log();
    return made;
  }
};

// `yes` and `on` select V1 and T1, while 0 and '' leave F1 and F2 out of the lists although vsim
// is an allowed type.
constexpr std::string_view kLogical = R"(
devices:
  R2: {logical: true, type: vsim}
  R10: {logical: true}
  R1: {logical: true, type: router}
  S1: {type: switch}
  V1: {logical: yes, type: vios}
  F1: {logical: 0, type: vsim}
  F2: {logical: '', type: vsim}
  E1:
  T1: {logical: on, type: [vsim]}
)";

TEST_F(DeviceQueriesTest, ListsAreSortedAndSelectedByLogicalThenType) {
  auto made = with_logical(kLogical);
  EXPECT_EQ(made->_get_logical_virtual_devices(), Value::list({"R2", "V1"}));
  EXPECT_EQ(made->_get_logical_physical_devices(), Value::list({"R1", "R10", "T1"}));
  // Names sort as text, so R10 comes before R2.
  EXPECT_EQ(made->_get_logical_devices(), Value::list({"R1", "R10", "R2", "T1", "V1"}));
  // R10 has no type and T1 a type that is no name: one message each per type test; the empty
  // entry E1 warns once per list.
  const std::string no_type =
      "DEBUG Did not find a devices or device type key in the testbed configuration.";
  const std::string no_device = "WARNING Did not find device E1 in the testbed configuration.";
  // Messages follow the YAML order, not the sorted one: R10, E1, T1 for each of the first two
  // lists. The third tests no types, which leaves E1's warning alone: 3 + 3 + 1 = 7.
  EXPECT_EQ(log(), (std::vector<std::string>{no_type, no_device, no_type, no_type, no_device,
                                             no_type, no_device}));
}

TEST_F(DeviceQueriesTest, SingleDeviceQueries) {
  auto made = with_logical(kLogical);
  EXPECT_EQ(made->_is_logical_device("V1"), Value(true));
  EXPECT_EQ(made->_is_logical_device("S1"), Value(false));
  EXPECT_TRUE(made->_is_virtual_device("F1"));  // the `logical` key is not consulted
  EXPECT_TRUE(log().empty());

  // An unknown device is not logical yet counts as physical, since physical means "not found to be
  // virtual".
  EXPECT_EQ(made->_is_logical_device("X9"), Value(false));
  EXPECT_TRUE(made->_is_physical_device("X9"));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "WARNING Did not find device X9 in the testbed configuration.",
                       "DEBUG Did not find a devices or device type key in the testbed "
                       "configuration."}));

  auto text_valued = with_logical("devices: {R1: {logical: 'please', type: router}}");
  EXPECT_EQ(text_valued->_is_logical_device("R1"), Value("please"));  // unchanged, not a bool
}

TEST_F(DeviceQueriesTest, TestBedsWithoutDevices) {
  for (std::string_view yaml : {"{}", "testbed: {name: lab}", "topology: {R1: {}}"}) {
    SCOPED_TRACE(yaml);
    auto made = with_logical(yaml);
    EXPECT_EQ(made->_get_logical_devices(), Value::list());
    EXPECT_EQ(made->_get_logical_virtual_devices(), Value::list());
    EXPECT_EQ(made->_get_logical_physical_devices(), Value::list());
    EXPECT_TRUE(log().empty());
  }
  // Here the key is present with a null value, which throws, whereas a missing key gives empty
  // lists.
  auto made = with_logical("devices:");
  EXPECT_THROW(made->_get_logical_devices(), varnit::WrongTypeError);
}

}  // namespace
}  // namespace wispen
