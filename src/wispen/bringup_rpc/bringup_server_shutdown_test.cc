/*
 * Checks the shutdown request against fake servers placed in the process-wide list, watching both
 * the server's flag and the captured debug log.
 */
#include "wispen/bringup_rpc/bringup_server_shutdown.h"

#include <gtest/gtest.h>

#include "varnit/log/logging.h"
#include "varnit/testing/log_test_support.h"

namespace wispen::bringup_broker {
namespace {

// Counts requests apart from the flag, so that a second request on a flag already set would be
// noticed.
class FlagServer : public BringUpWorkerServer {
 public:
  bool shutdown_requested() const override { return flag; }
  void request_shutdown() override {
    flag = true;
    ++requests;
  }
  bool flag = false;
  int requests = 0;
};

class ShutdownRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.set_level(varnit::kDebug);
    logger_.add_handler(capture_);
  }
  // The list outlives each test, so entries left in it would reach the next one.
  void TearDown() override { bringup_server_instance().clear(); }

  // Declared first, so it is built before SetUp() changes the logger and destroyed after the other
  // members.
  varnit::test_support::ScopedLoggerState saved_{kBringUpBrokerLogger};
  varnit::Logger& logger_ = varnit::get_logger(kBringUpBrokerLogger);
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(ShutdownRequest, WithoutAServerNothingHappens) {
  request_bringup_worker_server_shutdown();
  // A null first entry must count as no server, not be dereferenced.
  bringup_server_instance().push_back(nullptr);
  request_bringup_worker_server_shutdown();
  EXPECT_TRUE(capture_->messages().empty());
}

TEST_F(ShutdownRequest, SetsTheFirstServersFlagOnceAndLogsOnce) {
  auto first = std::make_shared<FlagServer>();
  auto second = std::make_shared<FlagServer>();
  bringup_server_instance() = {first, second};
  request_bringup_worker_server_shutdown();
  request_bringup_worker_server_shutdown();  // already pending: nothing more
  EXPECT_EQ(first->requests, 1);
  EXPECT_EQ(second->requests, 0);
  EXPECT_EQ(capture_->messages(),
            std::vector<std::string>{"Shutting down bringup worker server for process ..."});

  first->flag = false;  // the serving loop cleared it: a later request sets it again
  request_bringup_worker_server_shutdown();
  // The count goes from 1 to 2, so the request depends on the current flag and is not limited to
  // once per process.
  EXPECT_EQ(first->requests, 2);
}

}  // namespace
}  // namespace wispen::bringup_broker
