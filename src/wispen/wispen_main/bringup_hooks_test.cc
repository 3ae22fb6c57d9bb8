/*
 * Drives the bring-up hooks of WispenMain against a broker that launches nothing. The fixture puts
 * its own factory into bringup_factory(), so the run gets a RecordingBroker that appends its calls
 * to a shared BrokerRecord. Tests set the record's two configurations before the launch, then
 * compare call order, construction arguments, log messages and the run's fields. Instantiation has
 * to come first, because launch and teardown do nothing without a broker. Some tests also replace
 * the command line through process_argv(), which the run reads when neither its entry nor its
 * orchestrator field names a bring-up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnit/cli/extendable_formatter.h"
#include "varnit/cli/process_argv.h"
#include "varnit/core/repr.h"
#include "varnit/log/logging.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/bringup_factory.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_state_test_support.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {
namespace {

using varnit::Value;

// Records every call the run makes on the broker, and the arguments it was made with.
struct BrokerRecord {
  // In call order, with the factory's own "create" in front, so one comparison covers creation and
  // use.
  std::vector<std::string> calls;
  std::vector<BringUpArgs> made;
  // Both configurations start as empty mappings, which the run takes as "nothing launched" and
  // "nothing to merge".
  Value topology_config = Value(varnit::new_map());
  Value output_clean_config = Value(varnit::new_map());
};

// Holds the record by shared pointer, so a test can still read the calls after the run has dropped
// its broker.
class RecordingBroker : public BringUpService {
 public:
  explicit RecordingBroker(std::shared_ptr<BrokerRecord> record) : record_(std::move(record)) {}
  void enter() override { record_->calls.push_back("enter"); }
  void exit(std::exception_ptr) override { record_->calls.push_back("exit"); }
  Value topology_config() override {
    record_->calls.push_back("topology_config");
    return record_->topology_config;
  }
  Value output_clean_config() override {
    record_->calls.push_back("output_clean_config");
    return record_->output_clean_config;
  }
  void set_interactive(bool interactive) override {
    record_->calls.push_back(interactive ? "interactive=true" : "interactive=false");
  }
  Value cli_usage_details() override {
    record_->calls.push_back("cli_usage_details");
    // Three separate words, so the help test can see that the run adds them to the usage one by
    // one.
    return Value::list({"\n", "   ", "[-orchestrator_option X]"});
  }
  Value cli_help_details() override {
    record_->calls.push_back("cli_help_details");
    return Value::list({"Orchestrator:\n  -orchestrator_option X\n"});
  }

 private:
  std::shared_ptr<BrokerRecord> record_;
};

class BringupHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed anew for every test, because the lambda captures this fixture and writes to its
    // record. The arguments are copied into the record, but their mappings stay shared, which the
    // map_ptr() comparisons below depend on.
    bringup_factory() = [this](BringUpArgs args) {
      record_->calls.push_back("create");
      record_->made.push_back(args);
      return std::make_unique<RecordingBroker>(record_);
    };
    logger_.add_handler(capture_);
    // The clean-only messages are logged at debug level and would not reach the capture handler at
    // a higher one.
    logger_.set_level(varnit::kDebug);
    // The bringup section is there but empty, so first_bringup_entry finds nothing and a test
    // stays in clean-only mode unless it names an orchestrator or an entry.
    run_.cleaninfo = Value::map(
        {{"devices", Value::map()}, {"cleaners", Value::map()}, {"bringup", Value::map()}});
    run_.testbed = varnit::testbed_loader(Value::map({{"testbed", Value::map({{"name", "tb"}})}}));
    run_.testbed_file = "/tb/testbed.yaml";
    run_.debug = false;
  }
  // The logger is only referenced by the fixture, so the handler is taken off again lest it
  // collect messages of later tests.
  void TearDown() override { logger_.remove_handler(capture_); }

  // Declared before run_, so it is constructed first and destroyed last, and encloses the run's
  // whole lifetime.
  testing::ScopedRunState run_state_;
  std::shared_ptr<BrokerRecord> record_ = std::make_shared<BrokerRecord>();
  WispenMain run_{WispenMain::Unprepared{}};
  varnit::Logger& logger_ = varnit::get_logger(kModuleLoggerName);
  std::shared_ptr<varnit::CaptureHandler> capture_ = std::make_shared<varnit::CaptureHandler>();
};

// Without a broker the other two hooks must neither fail nor log. The first expected message comes
// from the empty bringup section, the other two from the clean-only branch.
TEST_F(BringupHooks, CleanOnlyModeCreatesNothingAndTheRunHooksDoNothing) {
  run_.instantiate_bringup_worker_if_required();
  EXPECT_EQ(run_.bringup, nullptr);
  EXPECT_EQ(capture_->messages(),
            (std::vector<std::string>{
                "No bringup clean configuration was found.",
                "Running in clean-only mode (with bringup disabled).",
                "No bringup orchestrator has been specified either via the -orchestrator argument "
                "or via the clean file."}));
  // Drops the messages of the instantiation, so the emptiness checked below concerns the two later
  // hooks alone.
  capture_->clear();
  run_.launch_dynamic_topology_if_required();
  run_.teardown_dynamic_topology_if_required();
  EXPECT_TRUE(record_->calls.empty());
  EXPECT_TRUE(capture_->entries().empty());
}

// The orchestrator field is enough to create the broker, which then receives an empty mapping as
// its entry, not a none value.
TEST_F(BringupHooks, OrchestratorOnTheCommandLineGetsAnEmptyEntry) {
  run_.orchestrator = "acme.Orchestrator";
  run_.instantiate_bringup_worker_if_required();
  ASSERT_NE(run_.bringup, nullptr);
  EXPECT_EQ(record_->calls, std::vector<std::string>{"create"});  // nothing started yet
  const BringUpArgs& made = record_->made.at(0);
  EXPECT_EQ(made.orchestrator, Value("acme.Orchestrator"));
  EXPECT_EQ(made.bringup_log_level, Value("info"));
  EXPECT_EQ(made.bringup_clean_config, Value::map());
  // Compares identity, not content: the broker is given the run's own mapping.
  EXPECT_EQ(made.clean_config.map_ptr(), run_.cleaninfo.map_ptr());
  EXPECT_FALSE(made.debug);
  EXPECT_FALSE(made.help_requested);
  EXPECT_EQ(Value(made.kwargs),
            Value::map({{"interactive", true}, {"testbed_file", "/tb/testbed.yaml"}}));
}

// The double-dash command line of `varnit clean` does not hold `-orchestrator`: the broker's own
// parser does, and a run without a bring-up entry still creates the broker when it names one.
TEST_F(BringupHooks, OrchestratorOnlyTheBrokersParserHoldsCreatesTheBroker) {
  // Covers the value as a separate word and joined with "=". The first line also carries
  // -logical_testbed_file, which the parser that knows just the orchestrator selection has to pass
  // over.
  const std::vector<std::vector<std::string>> command_lines = {
      {"varnit", "clean", "--testbed-file", "tb.yaml", "-orchestrator", "acme.Orchestrator",
       "-logical_testbed_file", "logical.yaml"},
      {"varnit", "clean", "--clean-file", "c.yaml", "-orchestrator=acme.Orchestrator"},
  };
  for (const auto& command_line : command_lines) {
    SCOPED_TRACE(command_line.back());
    varnit::process_argv() = command_line;
    // The clean-only branch returns without touching bringup, so a broker left from the previous
    // round would hide a missing creation.
    run_.bringup.reset();
    record_->calls.clear();
    run_.instantiate_bringup_worker_if_required();
    ASSERT_NE(run_.bringup, nullptr);
    EXPECT_EQ(record_->calls, std::vector<std::string>{"create"});
    // The run's own field stays as its parser left it; the broker reads the option itself.
    EXPECT_TRUE(record_->made.back().orchestrator.is_none());
    EXPECT_EQ(record_->made.back().bringup_clean_config, Value::map());
  }
  // The counter-check: the same kind of command line without -orchestrator must leave the run
  // without a broker.
  varnit::process_argv() = {"varnit", "clean", "--testbed-file", "tb.yaml"};
  run_.bringup.reset();
  run_.instantiate_bringup_worker_if_required();
  EXPECT_EQ(run_.bringup, nullptr);
}

// The option stands last and lacks its value. The parse error must leave the hook before the
// factory is called, as falling back to clean-only would silently drop the requested bring-up.
TEST_F(BringupHooks, MalformedOrchestratorOptionFailsTheRunInsteadOfCleaningOnly) {
  varnit::process_argv() = {"varnit", "clean", "--testbed-file", "tb.yaml", "-orchestrator"};
  EXPECT_THROW(run_.instantiate_bringup_worker_if_required(), utils::ArgsParseError);
  EXPECT_EQ(run_.bringup, nullptr);
}

// The broker's other options concern a bring-up: a run without one cleans whatever they hold.
TEST_F(BringupHooks, CleanOnlyRunIgnoresTheBrokersOtherOptions) {
  // "foo" is no sensible log level and -clean_file lacks its value, yet neither may raise an
  // error, since only the orchestrator selection is parsed in deciding on a bring-up.
  const std::vector<std::vector<std::string>> command_lines = {
      {"varnit", "clean", "--testbed-file", "tb.yaml", "-bringup_log_level", "foo"},
      {"varnit", "clean", "--testbed-file", "tb.yaml", "-clean_file"},
  };
  for (const auto& command_line : command_lines) {
    SCOPED_TRACE(command_line.back());
    varnit::process_argv() = command_line;
    run_.instantiate_bringup_worker_if_required();
    EXPECT_EQ(run_.bringup, nullptr);
    EXPECT_TRUE(record_->calls.empty());
  }
}

// Of two entries the first one counts, and because it has settings no orchestrator needs to be
// named. Equal map_ptr() values show that the broker gets that very mapping rather than a rebuilt
// one.
TEST_F(BringupHooks, EntryOfTheCleanFilesIsHandedOverItself) {
  Value entry = Value::map({{"log_level", "debug"}});
  run_.cleaninfo["bringup"] = Value::map({{"AcmeOrchestrator", entry}, {"Other", Value::map()}});
  run_.debug = true;
  run_.instantiate_bringup_worker_if_required();
  const BringUpArgs& made = record_->made.at(0);
  EXPECT_TRUE(made.orchestrator.is_none());
  EXPECT_EQ(made.bringup_clean_config.map_ptr(), entry.map_ptr());
  EXPECT_TRUE(made.debug);
}

// A single instantiate call has to go through the whole life of the broker, with the usage and
// help calls falling between launch and exit.
TEST_F(BringupHooks, HelpModeLaunchesMergesTheHelpAndTearsDownAtOnce) {
  run_.orchestrator = "acme.Orchestrator";
  run_.help_requested = true;
  // The formatter's usages and helps are static lists that may already hold entries, so the test
  // looks only at what is added after these sizes.
  size_t usages_before = varnit::ExtendableFormatter::usages().size();
  size_t helps_before = varnit::ExtendableFormatter::helps().size();
  run_.instantiate_bringup_worker_if_required();
  EXPECT_EQ(record_->made.at(0).bringup_log_level, Value("critical"));
  EXPECT_TRUE(record_->made.at(0).help_requested);
  EXPECT_EQ(record_->calls,
            (std::vector<std::string>{"create", "enter", "topology_config", "output_clean_config",
                                      "cli_usage_details", "cli_help_details", "exit"}));
  const auto& usages = varnit::ExtendableFormatter::usages();
  // The first three words are the broker's; the closing newline is added by the run.
  EXPECT_EQ(std::vector<std::string>(usages.begin() + usages_before, usages.end()),
            (std::vector<std::string>{"\n", "   ", "[-orchestrator_option X]", "\n"}));
  EXPECT_EQ(varnit::ExtendableFormatter::helps().size(), helps_before + 1);
}

// An empty topology must leave the very same testbed object in place. The output configuration is
// still asked for, since the launch checks the two separately.
TEST_F(BringupHooks, LaunchKeepsTheTestbedWhenNothingWasLaunched) {
  run_.orchestrator = "acme.Orchestrator";
  run_.instantiate_bringup_worker_if_required();
  varnit::TestbedRef before = run_.testbed;
  run_.launch_dynamic_topology_if_required();
  EXPECT_EQ(run_.testbed, before);
  EXPECT_EQ(record_->calls, (std::vector<std::string>{"create", "enter", "topology_config",
                                                      "output_clean_config"}));
  run_.teardown_dynamic_topology_if_required();
  EXPECT_EQ(record_->calls.back(), "exit");
}

// With no clean files the merge starts from an empty mapping, so the just-in-time configuration
// becomes the whole clean information. L1 is a device of the launched topology alone, which ties
// this test to the testbed being replaced before the load.
TEST_F(BringupHooks, JustInTimeConfigurationWithoutCleanFilesIsLoadedOverTheLaunchedTestbed) {
  load_bases_module();
  run_.orchestrator = "acme.Orchestrator";
  record_->topology_config = Value::map({{"testbed", Value::map({{"name", "launched"}})},
                                         {"devices", Value::map({{"L1", Value::map()}})}});
  record_->output_clean_config = Value::map(
      {{"cleaners", Value::map({{"BaseCleaner", Value::map({{"module", "varnit.wispen.bases"},
                                                            {"devices", Value::list({"L1"})}})}})},
       {"devices", Value::map({{"L1", Value::map({{"images", Value::list({"/img/a.bin"})}})}})}});
  run_.instantiate_bringup_worker_if_required();
  run_.launch_dynamic_topology_if_required();
  EXPECT_EQ(run_.testbed->name(), "launched");
  EXPECT_EQ(run_.cleaninfo["cleaners"]["BaseCleaner"]["devices"], Value::list({"L1"}));
  EXPECT_EQ(run_.cleaninfo["devices"]["L1"]["images"], Value::list({"/img/a.bin"}));
  auto messages = capture_->messages();
  // Guards the indexing from the end below. The last three messages are the detection notice, the
  // banner and the printed clean information.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 3],
            "Just-in-time clean configuration detected.  Merging ...");
  EXPECT_NE(messages[messages.size() - 2].find("Merged Clean Information"), std::string::npos);
}

// Later layers win key by key: the images of L1 go from first.bin to second.bin to jit.bin, while
// L2 and the cleaner, which only first.yaml holds, come through unchanged.
TEST_F(BringupHooks, JustInTimeConfigurationIsLaidOverTheCleanFilesInTheirOrder) {
  load_bases_module();
  wispen_test::TempDir dir;
  dir.write("first.yaml",
            "cleaners:\n  BaseCleaner:\n    module: varnit.wispen.bases\n    devices: [L1, L2]\n"
            "devices:\n  L1:\n    images: [/img/first.bin]\n  L2:\n    images: [/img/l2.bin]\n");
  dir.write("second.yaml", "devices:\n  L1:\n    images: [/img/second.bin]\n");
  run_.clean_files =
      Value::list({(dir.path / "first.yaml").string(), (dir.path / "second.yaml").string()});
  run_.orchestrator = "acme.Orchestrator";
  run_.testbed = varnit::testbed_loader(
      Value::map({{"devices", Value::map({{"L1", Value::map()}, {"L2", Value::map()}})}}));
  record_->output_clean_config = Value::map(
      {{"devices", Value::map({{"L1", Value::map({{"images", Value::list({"/img/jit.bin"})}})}})}});
  run_.instantiate_bringup_worker_if_required();
  run_.launch_dynamic_topology_if_required();
  EXPECT_EQ(run_.cleaninfo["devices"]["L1"]["images"], Value::list({"/img/jit.bin"}));
  EXPECT_EQ(run_.cleaninfo["devices"]["L2"]["images"], Value::list({"/img/l2.bin"}));
  EXPECT_EQ(run_.cleaninfo["cleaners"]["BaseCleaner"]["devices"], Value::list({"L1", "L2"}));
}

// Here clean_files is one text, not a list, and must still be read as a file. The just-in-time
// part names only L2, so whatever is found for L1 can only come from that file.
TEST_F(BringupHooks, JustInTimeConfigurationIsLaidOverACleanFileGivenAsOnePath) {
  load_bases_module();
  wispen_test::TempDir dir;
  dir.write("clean.yaml",
            "cleaners:\n  BaseCleaner:\n    module: varnit.wispen.bases\n    devices: [L1]\n"
            "devices:\n  L1:\n    images: [/img/first.bin]\n");
  run_.clean_files = (dir.path / "clean.yaml").string();
  run_.orchestrator = "acme.Orchestrator";
  run_.testbed =
      varnit::testbed_loader(Value::map({{"devices", Value::map({{"L1", Value::map()}})}}));
  record_->output_clean_config = Value::map({{"devices", Value::map({{"L2", Value::map()}})}});
  run_.instantiate_bringup_worker_if_required();
  run_.launch_dynamic_topology_if_required();
  // The clean file's cleaner was not dropped.
  EXPECT_EQ(run_.cleaninfo["cleaners"]["BaseCleaner"]["devices"], Value::list({"L1"}));
  EXPECT_EQ(run_.cleaninfo["devices"]["L1"]["images"], Value::list({"/img/first.bin"}));
}

// The cleaner's module cannot be found, so the load throws. The hook must log that and go on with
// what it had.
TEST_F(BringupHooks, FailedJustInTimeMergeKeepsTheCleanInformation) {
  run_.orchestrator = "acme.Orchestrator";
  record_->output_clean_config = Value::map(
      {{"cleaners", Value::map({{"Missing", Value::map({{"module", "no.such.module"}})}})}});
  run_.instantiate_bringup_worker_if_required();
  // This copy shares its mapping with the run, so equal pointers after the launch prove that
  // cleaninfo was not replaced.
  Value before = run_.cleaninfo;
  run_.launch_dynamic_topology_if_required();
  EXPECT_EQ(run_.cleaninfo.map_ptr(), before.map_ptr());
  const auto& entries = capture_->entries();
  // Matched by its beginning only, because the failure's own text and a traceback follow.
  auto failed = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.message.starts_with("Just-in-time clean configuration could not be merged : ");
  });
  ASSERT_NE(failed, entries.end());
  EXPECT_EQ(failed->level, varnit::kError);
  EXPECT_NE(failed->message.find("Traceback"), std::string::npos);
  // The banner and the printout follow a failed merge too, and show the information that was kept.
  EXPECT_EQ(entries.back().message, varnit::pformat(before) + "\n");
}

}  // namespace
}  // namespace wispen::wispen_main
