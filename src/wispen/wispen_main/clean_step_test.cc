// The clean step with the real engine, forked workers and a real run reporter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varnit/core/registry.h"
#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/engine/engine.h"
#include "wispen/reporter/standalone.h"
#include "wispen/wispen_main/bringup_factory.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {
namespace {

using varnit::Value;

// Appends the device's name to the file named by its `record` field, then fails when its
// `action` is "raise".
class RecordingCleaner : public BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  // Runs in forked workers that share one record file: append mode and a single write per device
  // keep each line whole. The line is written before the action is looked at, so a device whose
  // clean fails is recorded too.
  void clean(const CleanArguments& args) override {
    std::string line = args.device->name() + "\n";
    int fd = ::open(field("record").as_text().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
    if (field("action").as_text() == "raise") throw varnit::InvalidValueError("no image");
  }
};

// The static makes the registration happen once per process, however many times set_cleaner asks
// for the class.
varnit::ClassRef recording_class() {
  static varnit::ClassRef cls = varnit::Registry::global().add_class<RecordingCleaner>(
      "wispen_test.clean_step", "RecordingCleaner", "Records what it cleans.",
      base_cleaner_class());
  return cls;
}

// A broker that records when the clean step switches its interactive mode, and what the run had
// done by then.
class InteractiveProbe : public BringUpService {
 public:
  // Holds references only, so the vector and the run must still exist whenever set_interactive is
  // called.
  InteractiveProbe(std::vector<std::string>& calls, const WispenMain& run)
      : calls_(calls), run_(run) {}
  void enter() override {}
  void exit(std::exception_ptr) override {}
  Value topology_config() override { return {}; }
  Value output_clean_config() override { return {}; }
  // Whether task_summary is still none tells the order of the closing work: the summary is filled
  // when the task reports are generated, so a call made before that is noted as "before task
  // reports".
  void set_interactive(bool interactive) override {
    calls_.push_back(std::string("interactive=") + (interactive ? "true" : "false") +
                     (run_.task_summary.is_none() ? " before task reports" : " after"));
  }
  Value cli_usage_details() override { return {}; }
  Value cli_help_details() override { return {}; }

 private:
  std::vector<std::string>& calls_;
  const WispenMain& run_;
};

class CleanStep : public varnit::testing::ProcessTest {
 protected:
  // The root level must let info through, because "Clean finished!" is logged at info and the
  // tests look for it in the captured entries.
  void SetUp() override {
    root_.add_handler(capture_);
    saved_level_ = root_.level();
    root_.set_level(varnit::kInfo);
    run_.testbed = varnit::testbed_loader(Value::map(
        {{"testbed", Value::map({{"name", "tb"}})},
         {"devices", Value::map({{"a", Value::map({{"os", "ios"}})},
                                 {"c", Value::map({{"os", "ios"}, {"alias", "core-c"}})}})}}));
    run_.reporter = std::make_shared<WispenReporter>(dir_.path().string(),
                                                     (dir_.path() / "Wispen.log").string());
    // Keeps start_liveview from spawning a viewer; the one test that wants it turns it on itself.
    run_.liveview = false;
  }
  // The root logger outlives the fixture, so the handler and level are put back before the next
  // test.
  void TearDown() override {
    root_.remove_handler(capture_);
    root_.set_level(saved_level_);
    varnit::testing::ProcessTest::TearDown();
  }

  // The cleaner names device c by its alias while the "devices" map uses its real name, so the
  // clean step has to translate "core-c" before the engine can match the two.
  void set_cleaner(const std::string& action) {
    Value cleaner = Value::map({{"class", recording_class()},
                                {"devices", Value::list({"a", "core-c"})},
                                {"action", action},
                                {"record", record_file()}});
    run_.cleaninfo =
        Value::map({{"cleaners", Value::map({{"RecordingCleaner", cleaner}})},
                    {"devices", Value::map({{"a", Value::map()}, {"c", Value::map()}})}});
  }
  std::string record_file() const { return (dir_.path() / "cleaned.txt").string(); }
  std::vector<std::string> root_messages() const {
    std::vector<std::string> found;
    for (const auto& entry : capture_->entries()) {
      if (entry.logger_name == "root") found.push_back(entry.message);
    }
    return found;
  }

  // Declared before run_, and so destroyed after it: the reporter's directory outlasts the run
  // that holds the reporter.
  varnit::test_support::TempDir dir_;
  WispenMain run_{WispenMain::Unprepared{}};
  varnit::Logger& root_ = varnit::get_logger("");
  int saved_level_ = varnit::kNotSet;
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(CleanStep, SelectedGroupsCleanTheDevicesTheTestbedHoldsByNameOrAlias) {
  set_cleaner("pass");
  // "b" and "zz" are not in the test bed; "core-c" is device c's alias.
  run_.clean_devices =
      Value::list({Value::list({"a", "b"}), Value::list({"zz"}), Value::list({"core-c"})});
  // The lookup turns the three groups into {a}, {} and {c}: unknown names are dropped, but a group
  // left with no device is still passed to the engine.
  run_.do_clean_if_required();
  EXPECT_EQ(varnit::test_support::read_file(record_file()), "a\nc\n");
  EXPECT_FALSE(run_.reporter->server()->running());
  EXPECT_FALSE(run_.task_summary.is_none());
  // Stops the test here when nothing was captured, since back() on an empty vector is undefined.
  ASSERT_FALSE(root_messages().empty());
  EXPECT_EQ(root_messages().back(), "Clean finished!");
}

TEST_F(CleanStep, FailedCleanSwitchesInteractiveOffClosesTheReportingAndRaisesTheSameFailure) {
  set_cleaner("raise");
  std::vector<std::string> calls;
  run_.bringup = std::make_unique<InteractiveProbe>(calls, run_);
  EXPECT_THROW(run_.do_clean_if_required(), CleanFailedError);
  // Comparing the whole vector also proves that interactive mode was switched once, and before the
  // reports were generated.
  EXPECT_EQ(calls, std::vector<std::string>{"interactive=false before task reports"});
  // "a\n" and "c\n" make 4 bytes in either order, so the check does not depend on which worker
  // wrote first.
  EXPECT_EQ(varnit::test_support::read_file(record_file()).size(), 4u);  // both devices tried
  EXPECT_FALSE(run_.task_summary.is_none());
  EXPECT_FALSE(run_.reporter->server()->running());
  ASSERT_FALSE(root_messages().empty());
  EXPECT_EQ(root_messages().back(), "Clean finished!");
}

// The report is read back only for the summary mail: with mail off the clean step fetches nothing
// (the texts stay unset), whether the clean passed or failed, and the report is still closed.
TEST_F(CleanStep, WithMailOffTheReportIsNotFetchedForTheMail) {
  for (bool mail_off : {false, true}) {
    for (const char* action : {"pass", "raise"}) {
      SCOPED_TRACE(std::string(mail_off ? "mail off, " : "mail on, ") + action);
      set_cleaner(action);
      run_.no_mail = mail_off;
      // The same run_ serves all four passes, so the texts of the pass before must be cleared or
      // the none checks below would see them. The reporter is replaced as well, because the clean
      // step has stopped the previous one.
      run_.task_summary = Value();
      run_.task_details = Value();
      run_.reporter = std::make_shared<WispenReporter>(dir_.path().string(),
                                                       (dir_.path() / "Wispen.log").string());
      try {
        run_.do_clean_if_required();
      } catch (const CleanFailedError&) {
        // A clean that was meant to pass must not end up here.
        EXPECT_STREQ(action, "raise");
      }
      EXPECT_EQ(run_.task_summary.is_none(), mail_off);
      EXPECT_EQ(run_.task_details.is_none(), mail_off);
      EXPECT_FALSE(run_.reporter->server()->running());
      EXPECT_TRUE(std::filesystem::exists(dir_.path() / "results.yaml"));
      // Removed so that the existence check in the next pass can only be met by a report written
      // in that pass.
      std::filesystem::remove(dir_.path() / "results.yaml");
    }
  }
}

// A viewer command that is not found leaves the step before the engine is built, with the
// reporter started (the run's later steps stop it).
TEST_F(CleanStep, AViewerThatCannotStartFailsTheStepAfterTheReporterStartedAndBeforeTheEngine) {
  set_cleaner("pass");
  run_.liveview = true;
  // start_liveview returns early without a runinfo directory, and then no viewer would be tried at
  // all.
  run_.runinfo_dir = dir_.path().string();
  std::filesystem::create_directory(dir_.path() / "empty");
  {
    // With an empty directory as the whole PATH the "varnit" command cannot be found. The block
    // keeps the change to this one call.
    wispen_test::ScopedEnv path("PATH", (dir_.path() / "empty").string());
    try {
      run_.do_clean_if_required();
      ADD_FAILURE() << "the clean step went on without its viewer";
    } catch (const varnit::OsError& e) {
      EXPECT_NE(std::string(e.what()).find("varnit"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(run_.reporter->server()->running());
  EXPECT_FALSE(run_.liveview_process);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  // Both messages come after start_liveview in the clean step: the first once the engine is built,
  // the second when the note object created after it is destroyed. Neither may appear if the
  // viewer's failure left the step in time.
  for (const auto& entry : capture_->entries()) {
    EXPECT_EQ(entry.message.find("Executing wispen"), std::string::npos) << entry.message;
    EXPECT_NE(entry.message, "Clean finished!");
  }
  // The step left before its closing steps, so the report server is still running and has to be
  // stopped here.
  run_.reporter->stop();
}

}  // namespace
}  // namespace wispen::wispen_main
