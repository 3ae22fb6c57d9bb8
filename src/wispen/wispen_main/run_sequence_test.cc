#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/wispen_main/bringup_factory.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {
namespace {

// A broker whose launch or teardown fails as the test asks, recording the calls it gets.
class ScriptedBroker : public BringUpService {
 public:
  ScriptedBroker(std::vector<std::string>& calls, std::function<void()> on_enter,
                 std::function<void()> on_exit)
      : calls_(calls), on_enter_(std::move(on_enter)), on_exit_(std::move(on_exit)) {}
  void enter() override {
    calls_.push_back("enter");
    if (on_enter_) on_enter_();
  }
  void exit(std::exception_ptr interrupt) override {
    calls_.push_back(interrupt ? "exit on " + varnit::kind_name(interrupt) : "exit");
    if (on_exit_) on_exit_();
  }
  varnit::Value topology_config() override { return {}; }
  varnit::Value output_clean_config() override { return {}; }
  void set_interactive(bool) override { calls_.push_back("set_interactive"); }
  varnit::Value cli_usage_details() override { return {}; }
  varnit::Value cli_help_details() override { return {}; }

 private:
  std::vector<std::string>& calls_;
  std::function<void()> on_enter_, on_exit_;
};

class RunSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.add_handler(capture_);
    run_.no_mail = true;
    run_.no_upload = true;
    run_.testbed = varnit::testbed_loader();
  }
  void TearDown() override { logger_.remove_handler(capture_); }

  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (const auto& entry : capture_->entries()) {
      if (entry.level == varnit::kError) found.push_back(entry.message);
    }
    return found;
  }

  std::vector<std::string> calls_;
  WispenMain run_{WispenMain::Unprepared{}};
  varnit::Logger& logger_ = varnit::get_logger(kModuleLoggerName);
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(RunSequence, FailedLaunchSkipsTheCleanButNotTheTeardown) {
  run_.bringup = std::make_unique<ScriptedBroker>(
      calls_, [] { throw varnit::OsError("orchestrator refused"); }, nullptr);
  EXPECT_EQ(run_.run(), 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"enter", "exit"}));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("orchestrator refused"), std::string::npos);
}

TEST_F(RunSequence, InterruptsAndExitRequestsInsideAStepAreReportedAndTheRunGoesOn) {
  run_.bringup = std::make_unique<ScriptedBroker>(
      calls_, [] { throw varnit::KeyboardInterrupt{}; }, [] { throw varnit::ExitRequest{3}; });
  EXPECT_EQ(run_.run(), 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"enter", "exit on KeyboardInterrupt"}));
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_NE(errors()[0].find("KeyboardInterrupt"), std::string::npos);
  EXPECT_NE(errors()[1].find("ExitRequest"), std::string::npos);
}

// The teardown learns whether the run is ending on an interrupt (Control-C, or SIGTERM or SIGHUP
// taken as one), so that it tears down at once; other failures of the launch and clean are not
// interrupts.
TEST_F(RunSequence, TheTeardownIsToldOfTheInterruptTheRunIsEndingOn) {
  struct Case {
    const char* name;
    std::function<void()> launch;
    const char* exit_call;
  };
  const Case cases[] = {
      {"SIGTERM", [] { throw varnit::KeyboardInterrupt{SIGTERM}; }, "exit on KeyboardInterrupt"},
      {"exit request", [] { throw varnit::ExitRequest{3}; }, "exit"},
      {"ordinary failure", [] { throw varnit::OsError("orchestrator refused"); }, "exit"},
      {"success", nullptr, "exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    WispenMain run{WispenMain::Unprepared{}};
    run.no_mail = true;
    run.no_upload = true;
    run.testbed = varnit::testbed_loader();
    run.bringup = std::make_unique<ScriptedBroker>(calls, c.launch, nullptr);
    run.run();
    EXPECT_EQ(calls, (std::vector<std::string>{"enter", c.exit_call}));
  }
}

// A step that never waits cannot notice an interrupt itself: the step's guard turns the recorded
// signal into that step's failure before the next step starts.
class RunSequenceSignals : public RunSequence {
 protected:
  void SetUp() override {
    RunSequence::SetUp();
    ::sigaction(SIGINT, nullptr, &saved_);
    varnit::install_signal_recorder(SIGINT);
  }
  void TearDown() override {
    varnit::restore_default(SIGINT);
    ::sigaction(SIGINT, &saved_, nullptr);
    EXPECT_FALSE(varnit::signals_pending());
    RunSequence::TearDown();
  }
  struct sigaction saved_ {};
};

TEST_F(RunSequenceSignals, AnInterruptRecordedDuringAStepIsThatStepsFailure) {
  run_.bringup = std::make_unique<ScriptedBroker>(
      calls_, [] { throw varnit::OsError("orchestrator refused"); }, [] { ::raise(SIGINT); });
  EXPECT_EQ(run_.run(), 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"enter", "exit"}));
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_NE(errors()[0].find("orchestrator refused"), std::string::npos);
  EXPECT_NE(errors()[1].find("KeyboardInterrupt"), std::string::npos) << "the teardown's failure";
  EXPECT_FALSE(varnit::signals_pending());
}

// Control-C pressed again while a step ends (as while a stuck bring-up worker is stopped), or a
// request to end the run arriving with it: the step's failure stands for all of them, reported
// once. None goes off in a later step: the results step still writes the archive. (The launch
// fails in every case, so that no clean runs.)
TEST_F(RunSequenceSignals, FurtherInterruptsWhileAStepEndsAreThatStepsFailureAlone) {
  varnit::testing::ScopedInterruptSignal sigterm_interrupts(SIGTERM);  // as the program does
  auto refused = [] { throw varnit::OsError("orchestrator refused"); };
  struct Case {
    const char* name;
    std::function<void()> launch, teardown;
    const char* exit_call;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"again during the stop",
       refused,
       [] {
         ::raise(SIGINT);
         throw varnit::KeyboardInterrupt{};
       },
       "exit",
       {"orchestrator refused", "KeyboardInterrupt"}},
      {"again, and a request to end",
       refused,
       [] {
         ::raise(SIGINT);
         ::raise(SIGTERM);
         throw varnit::KeyboardInterrupt{};
       },
       "exit",
       {"orchestrator refused", "KeyboardInterrupt"}},
      {"both, in a step that never waits",
       refused,
       [] {
         ::raise(SIGTERM);
         ::raise(SIGINT);
       },
       "exit",
       {"orchestrator refused", "KeyboardInterrupt"}},
      {"during a teardown that fails",
       refused,
       [] {
         ::raise(SIGINT);
         throw varnit::OsError("teardown failed");
       },
       "exit",
       {"orchestrator refused", "teardown failed"}},
      // The teardown learns that the run is ending on an interrupt: it does not hold.
      {"during a launch that fails",
       [] {
         ::raise(SIGINT);
         throw varnit::OsError("orchestrator refused");
       },
       nullptr,
       "exit on KeyboardInterrupt",
       {"orchestrator refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    wispen_test::TempDir dir;
    dir.write("runinfo/results.yaml", "report: {}\n");
    std::vector<std::string> calls;
    WispenMain run{WispenMain::Unprepared{}};
    run.no_mail = true;
    run.no_upload = true;
    run.testbed = varnit::testbed_loader();
    run.runinfo_dir = (dir.path / "runinfo").string();
    run.archive_dir = (dir.path / "archive").string();
    run.no_archive_subdir = true;
    run.bringup = std::make_unique<ScriptedBroker>(calls, c.launch, c.teardown);
    EXPECT_EQ(run.run(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"enter", c.exit_call}));
    std::vector<std::string> errors = this->errors();
    ASSERT_EQ(errors.size(), c.reported.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(c.reported[i]), std::string::npos) << errors[i];
    }
    EXPECT_FALSE(varnit::signals_pending());
    size_t archives = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path / "archive")) {
      archives += entry.path().extension() == ".zip";
    }
    EXPECT_EQ(archives, 1u);
  }
}

TEST_F(RunSequenceSignals, AnInterruptRecordedBeforeTheStepsLeavesTheRun) {
  run_.bringup = std::make_unique<ScriptedBroker>(calls_, nullptr, nullptr);
  ::raise(SIGINT);  // during the set-up
  EXPECT_THROW(run_.run(), varnit::KeyboardInterrupt);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunSequence, CleanupRemovesTheTemporaryLogDirectoryOnly) {
  run_.tmplogdir = std::make_unique<varnit::TemporaryDirectory>("wispen");
  std::string tmp = run_.tmplogdir->name();
  run_.cleanup();
  EXPECT_FALSE(std::filesystem::exists(tmp));
  WispenMain with_runinfo{WispenMain::Unprepared{}};
  with_runinfo.cleanup();  // nothing to remove
}

}  // namespace
}  // namespace wispen::wispen_main
