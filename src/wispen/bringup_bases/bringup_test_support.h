// Shared by the bring-up base tests: a fixture that puts back every piece of process-wide state
// that building orchestrators changes, and captures the bases' log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnit/cli/process_argv.h"
#include "varnit/log/logging.h"
#include "varnit/process/event_loop.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/support/schema.h"

namespace wispen::test_support {

/// Puts back, when the scope ends, the class-level bring-up values, the registry of bring-up
/// workers, the worker server list, the virtual device types, the command line, the loggers the
/// bring-up sets and the current event loop.
class ScopedBringUpState {
 public:
  ScopedBringUpState() = default;
  ~ScopedBringUpState() {
    utils::bringup_globals().bringup_instances.resize(registered_before_);
    bringup_broker::bringup_server_instance().clear();
    varnit::clear_event_loop_policy();
  }
  ScopedBringUpState(const ScopedBringUpState&) = delete;
  ScopedBringUpState& operator=(const ScopedBringUpState&) = delete;

 private:
  wispen_test::ScopedRestore<std::vector<std::string>> argv_{varnit::process_argv()};
  wispen_test::ScopedRestore<BringUpBase::ClassAttributes> base_class_{
      BringUpBase::class_attributes()};
  wispen_test::ScopedRestore<BringUpWorkerBase::WorkerClassAttributes> worker_class_{
      BringUpWorkerBase::worker_class_attributes()};
  wispen_test::ScopedRestore<std::set<std::string, std::less<>>> virtual_types_{
      support::allowed_virtual_device_types()};
  size_t registered_before_ = utils::bringup_globals().bringup_instances.size();
  varnit::test_support::ScopedLoggerState loggers_[8] = {
      varnit::test_support::ScopedLoggerState{kBasesLogger},
      varnit::test_support::ScopedLoggerState{"varnit.wispen.topology_signals"},
      varnit::test_support::ScopedLoggerState{"varnit.wispen.utils"},
      varnit::test_support::ScopedLoggerState{"varnit.utils.yaml.loader"},
      varnit::test_support::ScopedLoggerState{varnit::kEventLoopLogger},
      varnit::test_support::ScopedLoggerState{bringup_broker::kBringUpBrokerLogger},
      varnit::test_support::ScopedLoggerState{"varnit.topology.loader"},
      varnit::test_support::ScopedLoggerState{"varnit.wispen.loader"}};
};

/// Restores the bring-up state (ScopedBringUpState). Captures the bases' log (`log()`), and starts
/// every test with the command line "wispen".
class BringUpTest : public ::testing::Test {
 protected:
  BringUpTest() {
    varnit::process_argv() = {"wispen"};
    varnit::get_logger(kBasesLogger).add_handler(capture_);
  }
  ~BringUpTest() override { varnit::get_logger(kBasesLogger).remove_handler(capture_); }

  /// Everything the bases logged at `level` or above, "LEVEL message" each, in order.
  std::vector<std::string> log(int level = varnit::kDebug) const {
    std::vector<std::string> lines;
    for (const auto& entry : capture_->entries()) {
      if (entry.level >= level)
        lines.push_back(varnit::level_name(entry.level) + " " + entry.message);
    }
    return lines;
  }
  void clear_log() { capture_->clear(); }

  /// Lets debug messages of the bases through (construction sets the level from the options).
  void log_debug() { varnit::get_logger(kBasesLogger).set_level(varnit::kDebug); }

  /// The command line the next construction parses (the program name comes first).
  void command_line(std::vector<std::string> argv) { varnit::process_argv() = std::move(argv); }

 private:
  ScopedBringUpState state_;
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

}  // namespace wispen::test_support
