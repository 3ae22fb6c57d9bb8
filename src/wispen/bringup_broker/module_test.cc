/*
 * Checks the state the broker module has once loaded, namely its exported values, logger levels
 * and shared debug flag and server list, then builds a broker through the registered class without
 * starting a worker.
 */
#include "wispen/bringup_broker/module.h"

#include <gtest/gtest.h>

#include "varnit/core/registry.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/bringup_broker/broker_test_support.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"

namespace wispen::bringup_broker {
namespace {

class BrokerModule : public testing::BrokerTest {};

TEST_F(BrokerModule, LoadSetsItsValuesLoggersAndClass) {
  const varnit::Value exported = varnit::import_from_name("varnit.wispen.bringup_broker.__all__");
  EXPECT_EQ(exported, varnit::Value::list({"BringUp", "request_bringup_worker_server_shutdown"}));
  EXPECT_EQ(varnit::import_from_name("varnit.wispen.bringup_broker.TASK_LOG_NAME_PAT"),
            varnit::Value("BringUp_{}.log"));
  EXPECT_EQ(broker_logger().level(), varnit::kWarning);
  EXPECT_EQ(varnit::get_logger("varnit.wispen.loader").level(), varnit::kWarning);
  // The flag and the server list are set in _run_server, which runs in the forked worker, so this
  // process still sees their initial state.
  EXPECT_FALSE(debug_flag());
  EXPECT_TRUE(bringup_server_instance().empty());
  request_bringup_worker_server_shutdown();  // no worker server here: nothing happens
  EXPECT_TRUE(bring_up_class()->is_subclass_of(*bringup_base_class()));

  // The class is made from keyword arguments, the six named ones taken by name.
  varnit::ObjectRef made =
      bring_up_class()->make({{"orchestrator", testing::kFake}, {"debug", true}, {"taskid", 7}});
  auto* broker = dynamic_cast<BringUp*>(made.get());
  // A fatal check, because the lines below dereference the pointer, which is null if the class
  // made another type.
  ASSERT_NE(broker, nullptr);
  EXPECT_TRUE(broker->debug);
  // Of the three arguments only taskid is left over; _run_server passes such leftovers on to the
  // orchestrator's constructor.
  EXPECT_EQ(varnit::Value(broker->bringup_kwargs), varnit::Value::map({{"taskid", 7}}));
}

}  // namespace
}  // namespace wispen::bringup_broker
