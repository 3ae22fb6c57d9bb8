// Shared by the broker's tests: a fixture that finds the fake orchestrator plug-ins, makes brokers
// whose time passes fast, captures the broker's log and warnings, records what the orchestrator
// was asked to do, and puts back every piece of process-wide state it changes. It checks that no
// child process and no recorded signal is left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnit/cli/process_argv.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/process/event_loop.h"
#include "varnit/process/signals.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_broker/module.h"
#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/support/schema.h"

namespace wispen::bringup_broker::testing {

inline constexpr const char* kFake = "wispen_test.orchestrators.FakeOrchestrator";
inline constexpr const char* kOther = "wispen_test.orchestrators.OtherOrchestrator";

class BrokerTest : public varnit::testing::ProcessTest {
 protected:
  BrokerTest() {
    varnit::process_argv() = {"wispen"};
    varnit::install_signal_recorder(SIGINT);  // as the program does: Control-C interrupts
    varnit::enable_warnings_to_log();
    varnit::get_logger(varnit::kWarningsLoggerName).add_handler(warnings_);
    broker_logger().add_handler(log_);
  }
  ~BrokerTest() override { broker_logger().remove_handler(log_); }

  /// A broker of `orchestrator` handing `kwargs` to the orchestrator; its pauses take a tenth of
  /// their time (each one is recorded in `sleeps`: the worker still gets three seconds to start
  /// on a busy machine), the grace before SIGKILL is short.
  std::unique_ptr<BringUp> make(varnit::Map kwargs = {},
                                BringUpParams params = {.orchestrator = kFake}) {
    params.kwargs = std::move(kwargs);
    auto broker = std::make_unique<BringUp>(std::move(params));
    broker->sleep = scaled_sleep(10);
    broker->wait_for_worker = [this](varnit::ChildProcess& worker,
                                     std::chrono::duration<double> seconds) {
      sleeps.push_back(seconds.count());
      return worker.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds / 10));
    };
    broker->pre_teardown_settling_time = std::chrono::seconds(5);
    broker->hold_step = std::chrono::seconds(1);
    broker->kill_grace = std::chrono::milliseconds(300);
    broker->first_byte_deadline = std::chrono::milliseconds(300);
    return broker;
  }

  /// A broker pause that takes `1/divisor` of its time and is recorded in `sleeps`.
  std::function<void(std::chrono::duration<double>)> scaled_sleep(int divisor) {
    return [this, divisor](std::chrono::duration<double> seconds) {
      sleeps.push_back(seconds.count());
      varnit::interruptible_sleep(
          std::chrono::duration_cast<std::chrono::nanoseconds>(seconds / divisor));
    };
  }

  /// What the orchestrators of this test were asked to do, in order.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::ifstream in(record_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  /// The broker's log lines at `level` or above containing `text`.
  size_t logged(const std::string& text, int level = varnit::kDebug) const {
    size_t count = 0;
    for (const auto& entry : log_->entries())
      count += entry.level >= level && entry.message.find(text) != std::string::npos;
    return count;
  }
  /// The position of the first of the broker's log lines containing `text`; -1 when none does.
  long first_logged(const std::string& text) const {
    const auto& entries = log_->entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].message.find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  size_t warned(const std::string& text) const {
    size_t count = 0;
    for (const std::string& message : warnings_->messages())
      count += message.find(text) != std::string::npos;
    return count;
  }
  void clear_log() { log_->clear(); }
  /// Lets the broker's debug messages through.
  void log_debug() { broker_logger().set_level(varnit::kDebug); }

  std::vector<double> sleeps;

 private:
  // Loaded before any state is kept, so that what the load sets is what each test starts from.
  bool loaded_ = (load_bringup_broker_module(), true);
  wispen_test::TempDir dir_;
  std::string record_file_ = (dir_.path / "records").string();
  wispen_test::ScopedEnv plugin_path_{"WISPEN_PLUGIN_PATH",
                                      std::string(WISPEN_TEST_PLUGINS) + "/orchestrators"};
  wispen_test::ScopedEnv record_env_{"WISPEN_TEST_RECORD_FILE", record_file_};
  wispen::test_support::ScopedBringUpState state_;
  varnit::test_support::ScopedWarningSettings warning_settings_;
  varnit::test_support::ScopedLoggerState warnings_logger_{varnit::kWarningsLoggerName};
  std::shared_ptr<varnit::CaptureHandler> log_ = std::make_shared<varnit::CaptureHandler>();
  std::shared_ptr<varnit::CaptureHandler> warnings_ = std::make_shared<varnit::CaptureHandler>();
};

}  // namespace wispen::bringup_broker::testing
