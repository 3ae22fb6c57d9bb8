/*
 * Runs the worker in this process with run(), or in a child with start(), and compares what it
 * leaves behind: the outcome on the queue, the reported section, the log records and the stored
 * result. A test hands its clean in as a lambda wrapped in a ScriptedCleaner, and make_worker
 * joins that to the device, queue and reporter of the fixture, which the test reads once run() is
 * over. The reporter has to be started before a worker opens its section. The tests of WispenSteps
 * at the end need no worker and compare recorded positions with __LINE__.
 */
#include "wispen/worker/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "varnit/core/value_codec.h"
#include "varnit/log/logging.h"
#include "varnit/report/explorer.h"
#include "varnit/report/record_channel.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/reporter/standalone.h"

namespace wispen {
namespace {

using varnit::Map;
using varnit::Value;

// A cleaner whose clean and parameters each test chooses.
class ScriptedCleaner : public BaseCleaner {
 public:
  // The spec is what clean_argspec() reports and is not enforced here: the action gets the whole
  // CleanArguments whatever the spec declares, so `given` shows which of them the worker filled
  // in.
  ScriptedCleaner(varnit::FullArgSpec spec, std::function<void(const CleanArguments&)> action,
                  std::string doc = "")
      : BaseCleaner(Map{}),
        spec_(std::move(spec)),
        action_(std::move(action)),
        doc_(std::move(doc)) {}
  // The call is counted and its arguments are copied before the action runs, so both can be
  // checked even when the action throws.
  void clean(const CleanArguments& args) override {
    ++calls;
    given = args;
    action_(args);
  }
  varnit::FullArgSpec clean_argspec() const override { return spec_; }
  std::string class_name() const override { return "ScriptedCleaner"; }
  std::string class_doc() const override { return doc_; }

  int calls = 0;
  CleanArguments given;

 private:
  varnit::FullArgSpec spec_;
  std::function<void(const CleanArguments&)> action_;
  std::string doc_;
};

// Keeps outcomes in the order they are put. While failures_left is above zero a put throws and
// stores nothing: with 1, the first put is refused and the second is kept.
struct ListQueue : OutcomeQueue {
  void put(const CleanOutcome& outcome) override {
    if (failures_left > 0) {
      --failures_left;
      throw varnit::WrongTypeError("cannot send that");
    }
    outcomes.push_back(outcome);
  }
  int failures_left = 0;
  std::vector<CleanOutcome> outcomes;
};

// A parent with a plugin identifier but a null report client: it serves the test of nested
// identifiers and the forked worker, which runs without a reporter connection.
class PluginParent : public varnit::ReportingParent {
 public:
  std::shared_ptr<varnit::ReportClient> report_client() const override { return nullptr; }
  std::shared_ptr<const varnit::TestableId> plugin() const override {
    return std::make_shared<varnit::TestableId>("Plugin-1");
  }
};

class WorkerTest : public varnit::testing::ProcessTest {
 protected:
  // The reporter must run before a worker opens its section, and the level must let info records
  // through, because the tests compare the captured messages.
  void SetUp() override {
    reporter.start();
    varnit::get_logger(kWorkerLogger).add_handler(capture);
    varnit::get_logger(kWorkerLogger).set_level(varnit::kInfo);
  }
  void TearDown() override {
    reporter.stop();
    varnit::testing::ProcessTest::TearDown();
  }

  // Without a parent the fixture's own reporter is used. The parent goes in as a plain pointer, so
  // the caller keeps it alive while the worker is in use. The queue is shared with the fixture, so
  // a test may run a temporary worker and read the outcomes after it is destroyed.
  std::unique_ptr<WispenWorker> make_worker(std::shared_ptr<ScriptedCleaner> cleaner,
                                            const varnit::ReportingParent* parent = nullptr) {
    return std::make_unique<WispenWorker>(WispenWorkerArgs{
        .cleaner = cleaner,
        .device = device,
        .reporter = parent ? parent : &reporter,
        .logfile = "/logs/R1.log",
        .queue = queue,
        .timeout = 30,
    });
  }

  // The one device section reported so far.
  varnit::ReportedSection reported_section() {
    // The explorer stays in a local while its section is read, and the section is returned by
    // copy, so callers can keep it after the explorer is gone.
    auto explorer = reporter.details();
    const auto& sections = explorer->tasks().at(0).sections;
    EXPECT_EQ(sections.size(), 1u);
    return sections.at(0);
  }

  varnit::test_support::ScopedLoggerState worker_logger_state{kWorkerLogger};
  // The directory must be declared before the reporter, which is built from its path; members are
  // destroyed in reverse order, so the directory also outlives the reporter.
  varnit::test_support::TempDir dir;
  WispenReporter reporter{dir.path().string(), "Wispen.log"};
  // Shared with the workers, so what a clean changes in the device's clean data can show in the
  // outcome. A test that needs another device replaces this one before it calls make_worker.
  std::shared_ptr<varnit::Device> device =
      varnit::Device::create("R1", Value::map({{"images", Value::list({"a.bin"})}}), Map{});
  std::shared_ptr<ListQueue> queue = std::make_shared<ListQueue>();
  std::shared_ptr<varnit::CaptureHandler> capture = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(WorkerTest, CleanGetsExactlyTheKeywordsItDeclares) {
  struct Case {
    varnit::FullArgSpec spec;
    // Whether the worker should pick steps and a reporter for this spec, and whether the call
    // should fail before the clean is entered.
    bool steps, reporter, fails;
  };
  // A keyword is handed over when it stands in args. A keyword-only `steps` with a default is left
  // to that default, so the fourth case expects none, and a catch-all `kwargs` does not attract
  // extra keywords. The last case has a required keyword-only `steps`, which makes the call fail.
  const Case cases[] = {
      {{.args = {"device"}}, false, false, false},
      {{.args = {"device", "steps", "reporter"}}, true, true, false},
      {{.args = {"device", "reporter"}}, false, true, false},
      {{.args = {"device"}, .kwonlyargs = {"steps"}, .kwonlydefaults = {"steps"}},
       false,
       false,
       false},
      {{.args = {"device"}, .varkw = std::string("kwargs")}, false, false, false},
      {{.args = {"device"}, .kwonlyargs = {"steps"}}, false, false, true},  // required, never given
  };
  for (const Case& c : cases) {
    // The queue is shared by the cases; clearing it makes the size of 1 below count this case's
    // outcome alone.
    queue->outcomes.clear();
    auto cleaner = std::make_shared<ScriptedCleaner>(c.spec, [](const CleanArguments&) {});
    auto worker = make_worker(cleaner);
    // The choice of keywords is read before run(), so it has to be settled without the clean
    // having started.
    EXPECT_EQ(worker->cleaner_kwargs().steps != nullptr, c.steps);
    EXPECT_EQ(worker->cleaner_kwargs().reporter != nullptr, c.reporter);
    worker->run();
    ASSERT_EQ(queue->outcomes.size(), 1u);
    EXPECT_EQ(queue->outcomes[0].error.has_value(), c.fails);
    // The mismatch must arrive as an outcome with an error, not as an exception from run(), and
    // zero calls show that it was found before the clean was entered.
    if (c.fails) {
      EXPECT_EQ(cleaner->calls, 0);
      EXPECT_EQ(queue->outcomes[0].error->error_kind(), "WrongTypeError");
      continue;
    }
    EXPECT_EQ(cleaner->calls, 1);
    EXPECT_EQ(cleaner->given.device, device);
    // Pointers are compared: the clean must get the very steps object the worker holds, or null in
    // both places when the spec does not ask for it.
    EXPECT_EQ(cleaner->given.steps, worker->cleaner_kwargs().steps);
    EXPECT_EQ(cleaner->given.reporter, c.reporter ? worker->reporter() : nullptr);
  }
}

// The action adds `done` during the clean, so the outcome must carry the clean data as the clean
// left it, with `done` beside `images`, and the section's device_clean must equal it.
TEST_F(WorkerTest, ACleanThatReturnsSendsItsOutcomeAndClosesTheSectionPassed) {
  auto cleaner = std::make_shared<ScriptedCleaner>(
      varnit::FullArgSpec{.args = {"device"}},
      [](const CleanArguments& args) { args.device->clean().as_map().set("done", true); },
      "Cleans R1.");
  make_worker(cleaner)->run();
  ASSERT_EQ(queue->outcomes.size(), 1u);
  const CleanOutcome& outcome = queue->outcomes[0];
  EXPECT_EQ(outcome.device_name, "R1");
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_EQ(outcome.clean_data, Value::map({{"images", Value::list({"a.bin"})}, {"done", true}}));

  varnit::ReportedSection section = reported_section();
  EXPECT_EQ(section.id, "R1");
  EXPECT_EQ(section.result, varnit::Passed);
  // The first six fields are compared in order; fields after them are left open.
  std::vector<std::string> keys = section.fields.keys();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"type", "id", "cleaner", "logfile", "description",
                                      "device_clean"}));
  EXPECT_EQ(section.fields.get("cleaner"), Value("ScriptedCleaner"));
  EXPECT_EQ(section.fields.get("logfile"), Value("/logs/R1.log"));
  EXPECT_EQ(section.fields.get("device_clean"), outcome.clean_data);
  // One record before the clean and one after it. The interrupt test relies on this pair: there
  // the second is absent.
  EXPECT_EQ(capture->messages(),
            (std::vector<std::string>{"Starting to clean device 'R1' using 'ScriptedCleaner'",
                                      "Finished cleaning device 'R1' using 'ScriptedCleaner'."}));
}

// An ordinary exception stays inside run(). The same text and trace must then appear in the
// worker's result, the section's result and the section's details, while the outcome carries the
// device name and the trace.
TEST_F(WorkerTest, ACleanThatRaisesIsReportedInTheSectionTheResultAndTheOutcome) {
  auto cleaner = std::make_shared<ScriptedCleaner>(
      varnit::FullArgSpec{.args = {"device"}},
      [](const CleanArguments&) { throw varnit::InvalidValueError("image missing"); });
  auto worker = make_worker(cleaner);
  worker->run();
  // The text is compared exactly, with the spaces that line up the equals signs. The pid is this
  // process's own because run() works in the calling process.
  std::string text =
      "Caught error while attempting to clean device:\n  cleaner = ScriptedCleaner\n"
      "   device = R1\n      pid = " +
      std::to_string(getpid()) + "\n\n";
  ASSERT_EQ(queue->outcomes.size(), 1u);
  const CleanOutcome& outcome = queue->outcomes[0];
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->device_name(), "R1");
  EXPECT_NE(outcome.error->tb().find("InvalidValueError: image missing"), std::string::npos);
  // The trace cannot be written out beforehand, so it is taken from the outcome and must be the
  // same string in the result and in the section.
  EXPECT_EQ(worker->result(), varnit::Failed.clone(text, outcome.error->tb()));

  varnit::ReportedSection section = reported_section();
  EXPECT_EQ(section.result, varnit::Failed.clone(text, outcome.error->tb()));
  ASSERT_EQ(section.details.size(), 1u);
  EXPECT_EQ(section.details[0], Value(text + outcome.error->tb()));
  EXPECT_EQ(capture->messages().size(), 2u);
}

TEST_F(WorkerTest, AnInterruptLeavesRunWithoutOutcomeOrClosing) {
  auto cleaner = std::make_shared<ScriptedCleaner>(
      varnit::FullArgSpec{.args = {"device"}},
      [](const CleanArguments&) { throw varnit::KeyboardInterrupt{}; });
  // The worker is a temporary, already destroyed when the checks below run, so they also show that
  // destroying it neither sends an outcome nor closes the section.
  EXPECT_THROW(make_worker(cleaner)->run(), varnit::KeyboardInterrupt);
  EXPECT_TRUE(queue->outcomes.empty());
  EXPECT_EQ(capture->messages().size(), 1u);  // no "Finished cleaning device '" record
  // A section still open has no result. The test then closes it by hand, before TearDown stops the
  // reporter.
  EXPECT_FALSE(reported_section().result.has_value());
  reporter.client()->stop_section(Map{});  // in a real run the section was the child's
}

// Sends each outcome as one encoded record. A forked worker needs this, since a ListQueue would
// fill up in the child's memory and stay empty here. The writer is held by reference, so the
// channel must outlive the queue.
struct ChannelQueue : OutcomeQueue {
  explicit ChannelQueue(varnit::ChannelWriter& writer) : writer(writer) {}
  void put(const CleanOutcome& outcome) override {
    writer.send(varnit::encode_value(outcome.to_value()));
  }
  varnit::ChannelWriter& writer;
};

// Runs the worker in a child twice, first with a clean that leaves nothing, then with one that
// forks a process and returns. The outcome's processes_left must tell the two apart.
TEST_F(WorkerTest, AForkedWorkerTellsWhetherItsCleanLeftAProcessBehind) {
  varnit::testing::ScopedSubreaper subreaper;  // the worker's orphans come here
  PluginParent no_client;
  for (bool leave : {false, true}) {
    auto cleaner = std::make_shared<ScriptedCleaner>(
        varnit::FullArgSpec{.args = {"device"}}, [leave](const CleanArguments& args) {
          if (!leave) return;
          // pause() returns after a handled signal, so it is called in a loop: the process stays
          // until it is killed.
          pid_t pid = varnit::fork_child([]() -> int {
                        for (;;) pause();
                      }).pid();
          // The pid travels in the clean data, because a variable set in the child's memory would
          // not reach this process.
          args.device->clean().as_map().set("orphan", static_cast<long long>(pid));
        });
    varnit::RecordChannel channel = varnit::RecordChannel::make();
    WispenWorker worker(WispenWorkerArgs{.cleaner = cleaner,
                                         .device = device,
                                         .reporter = &no_client,
                                         .queue = std::make_shared<ChannelQueue>(channel.writer)});
    worker.start();
    // This closes the parent's copy of the writer; the child got its own at the fork, so its put
    // still goes through.
    channel.writer.close();
    ASSERT_TRUE(worker.process().wait(std::chrono::seconds(30)));
    // A process left behind is told in the outcome, not by the exit code, which is 0 in both
    // rounds.
    EXPECT_EQ(worker.process().exit_code(), 0);
    varnit::ChannelRead read = channel.reader.read_rest();
    ASSERT_EQ(read.records.size(), 1u) << leave;
    CleanOutcome outcome = CleanOutcome::from_value(varnit::decode_value(read.records[0]));
    EXPECT_EQ(outcome.processes_left, leave);
    if (leave) {
      // The orphan has this process as its parent now, so it can be checked and ended here, before
      // the test goes on.
      varnit::ChildProcess orphan(static_cast<pid_t>(outcome.clean_data["orphan"].as_int()));
      EXPECT_TRUE(orphan.is_alive());
      orphan.reap_or_kill();
    }
  }
  // Without a word on it, an outcome may have left processes.
  EXPECT_TRUE(CleanOutcome::from_value(Value::map({{"device", "R1"}})).processes_left);
}

// An empty stored result reads as Passed, so clearing Blocked with nullopt gives Passed again and
// not an absent result.
TEST_F(WorkerTest, ResultReadsPassedUnlessOneIsStored) {
  auto worker = make_worker(std::make_shared<ScriptedCleaner>(
      varnit::FullArgSpec{.args = {"device"}}, [](const CleanArguments&) {}));
  EXPECT_EQ(worker->result(), varnit::Passed);
  worker->set_result(varnit::Blocked);
  EXPECT_EQ(worker->result(), varnit::Blocked);
  worker->set_result(std::nullopt);
  EXPECT_EQ(worker->result(), varnit::Passed);
}

// The plugin's identifier is put in front with a dot: `R1` alone becomes `Plugin-1.R1`. A missing
// cleaner is refused while the worker is being made, so that error reaches the caller directly.
TEST_F(WorkerTest, TheIdentifierHangsUnderTheReportersPluginWhenItHasOne) {
  auto cleaner = std::make_shared<ScriptedCleaner>(varnit::FullArgSpec{.args = {"device"}},
                                                   [](const CleanArguments&) {});
  EXPECT_EQ(make_worker(cleaner)->uid().str(), "R1");
  PluginParent parent;
  EXPECT_EQ(make_worker(cleaner, &parent)->uid().str(), "Plugin-1.R1");
  EXPECT_THROW(make_worker(nullptr), varnit::MissingAttributeError);
}

// Missing clean data stays none in the outcome, but the section leaves the device_clean field out
// instead of showing an empty one.
TEST_F(WorkerTest, ADeviceWithoutCleanDataStillGetsItsOutcome) {
  device = varnit::Device::create("R1", Value(), Map{});
  auto cleaner = std::make_shared<ScriptedCleaner>(varnit::FullArgSpec{.args = {"device"}},
                                                   [](const CleanArguments&) {});
  make_worker(cleaner)->run();
  ASSERT_EQ(queue->outcomes.size(), 1u);
  EXPECT_TRUE(queue->outcomes[0].clean_data.is_none());
  EXPECT_FALSE(reported_section().fields.contains("device_clean"));
}

TEST_F(WorkerTest, AnOutcomeThatCannotBeSentIsReplacedByOneThatSaysWhy) {
  auto cleaner = std::make_shared<ScriptedCleaner>(varnit::FullArgSpec{.args = {"device"}},
                                                   [](const CleanArguments&) {});
  // The clean succeeds and its outcome is refused once. The worker then puts a second outcome
  // whose error quotes the refusal, and that is the single one the list holds.
  queue->failures_left = 1;
  make_worker(cleaner)->run();
  ASSERT_EQ(queue->outcomes.size(), 1u);
  ASSERT_TRUE(queue->outcomes[0].error.has_value());
  EXPECT_NE(
      std::string(queue->outcomes[0].error->what()).find("could not be sent: cannot send that"),
      std::string::npos);

  queue->outcomes.clear();
  queue->failures_left = 2;  // nothing can be sent: the worker must end in failure
  // The outcome and its replacement use up both failures (2, 1, 0), and the queue's own exception
  // then comes out of run().
  EXPECT_THROW(make_worker(cleaner)->run(), varnit::WrongTypeError);
}

TEST_F(WorkerTest, ASectionThatCannotBeOpenedStillGivesAnOutcome) {
  auto cleaner = std::make_shared<ScriptedCleaner>(varnit::FullArgSpec{.args = {"device"}},
                                                   [](const CleanArguments&) {});
  // The client's socket path does not exist, so opening the section fails before the clean can
  // start.
  struct UnconnectedParent : varnit::ReportingParent {
    std::shared_ptr<varnit::ReportClient> report_client() const override { return client; }
    std::shared_ptr<varnit::ReportClient> client =
        std::make_shared<varnit::ReportClient>("/nonexistent/socket");
  } parent;
  auto worker = make_worker(cleaner, &parent);
  // The failure shows in two ways: it leaves run() as an exception, and an outcome with the error
  // has been put on the queue by then.
  EXPECT_THROW(worker->run(), varnit::Error);
  EXPECT_EQ(cleaner->calls, 0);
  ASSERT_EQ(queue->outcomes.size(), 1u);
  ASSERT_TRUE(queue->outcomes[0].error.has_value());
  EXPECT_FALSE(queue->outcomes[0].error->error_message().empty());
  // The log says the clean did not run, and why; never that it finished.
  ASSERT_EQ(capture->entries().size(), 2u);
  EXPECT_EQ(capture->entries()[1].level, varnit::kError);
  // The record quotes the outcome's error, so the log and the queue give the same reason.
  EXPECT_EQ(capture->entries()[1].message, "Did not clean device 'R1' using 'ScriptedCleaner': " +
                                               std::string(queue->outcomes[0].error->what()));
}

TEST_F(WorkerTest, ADescriptionThatCannotBeReadFailsTheDeviceNotTheWorkersConstruction) {
  // The section's opening is read ahead, where the worker is made; a read that fails there is left
  // to the worker process, which fails the device with it as before.
  struct UnreadableDoc : ScriptedCleaner {
    UnreadableDoc()
        : ScriptedCleaner(varnit::FullArgSpec{.args = {"device"}}, [](const CleanArguments&) {}) {}
    // Throws at each call, so the early read during construction and a later one in run() both
    // fail.
    std::string class_doc() const override { throw varnit::InvalidValueError("no description"); }
  };
  auto cleaner = std::make_shared<UnreadableDoc>();
  std::unique_ptr<WispenWorker> worker;
  ASSERT_NO_THROW(worker = make_worker(cleaner));
  // The same rule as for a section that cannot be opened: the error leaves run(), an outcome
  // carries it, and the clean is not called.
  EXPECT_THROW(worker->run(), varnit::InvalidValueError);
  EXPECT_EQ(cleaner->calls, 0);
  ASSERT_EQ(queue->outcomes.size(), 1u);
  ASSERT_TRUE(queue->outcomes[0].error.has_value());
  EXPECT_NE(std::string(queue->outcomes[0].error->what()).find("no description"),
            std::string::npos);
}

TEST_F(WorkerTest, DebugModeShowsTheFailuresTraceOnlyWhenTheCleanFails) {
  // Without a readable standard input the whole test is skipped, the rounds without debug mode
  // included.
  if (access("/dev/stdin", R_OK) != 0) GTEST_SKIP() << "this process has no standard input";
  for (bool fails : {false, true}) {
    for (bool debug : {false, true}) {
      auto cleaner = std::make_shared<ScriptedCleaner>(
          varnit::FullArgSpec{.args = {"device"}}, [fails](const CleanArguments&) {
            if (fails) throw varnit::InvalidValueError("debug me");
          });
      // Built directly because make_worker has no way to set debug_; no reporter or log file is
      // given.
      auto worker = std::make_unique<WispenWorker>(
          WispenWorkerArgs{.cleaner = cleaner, .device = device, .queue = queue, .debug_ = debug});
      ::testing::internal::CaptureStderr();
      worker->run();
      std::string printed = ::testing::internal::GetCapturedStderr();
      bool shown = printed.find("InvalidValueError: debug me") != std::string::npos;
      // Of the four rounds, just the one with both a failing clean and debug mode may show the
      // trace.
      EXPECT_EQ(shown, fails && debug) << "fails " << fails << ", debug " << debug;
      if (shown) {
        // Position 0 means nothing is printed ahead of the trace, which must be the very text the
        // outcome holds. The queue is not cleared between rounds, so back() is this round's
        // outcome.
        EXPECT_EQ(printed.find(queue->outcomes.back().error->tb()), 0u);
      }
    }
  }
  // Two values of `fails` times two of `debug`: each round sent its outcome, debug mode or not.
  EXPECT_EQ(queue->outcomes.size(), 4u);
}

// Steps record where they were started.
class StepsTest : public ::testing::Test {
 protected:
  WispenSteps steps;
};

// Starts a step one call below the test, to show that the recorded position is the direct caller
// of start(). The line is computed as the one after the assignment, so the call must stay directly
// beneath it; the same holds for the `__LINE__ + 1` lines in the test below.
std::shared_ptr<varnit::Step> start_from_helper(WispenSteps& steps, int* line) {
  *line = __LINE__ + 1;
  return steps.start({"inner"});
}

TEST_F(StepsTest, RecordsTheCallSiteUnlessBothFileAndLineAreGiven) {
  int line = __LINE__ + 1;
  auto step = steps.start({"plain"});
  EXPECT_EQ(step->source->name, Value(__FILE__));
  EXPECT_EQ(step->source->location, Value(line));
  EXPECT_EQ(step, steps.steps().back());  // the base's own step object

  // With both file and line given, they are recorded as they are and the call site is not used.
  step = steps.start({"given"}, {}, "cleaner.cc", 42);
  EXPECT_EQ(step->source->name, Value("cleaner.cc"));
  EXPECT_EQ(step->source->location, Value(42));

  step = steps.start({"falsy"}, {}, "", 0);
  EXPECT_EQ(step->source->name, Value(""));
  EXPECT_EQ(step->source->location, Value(0));

  line = __LINE__ + 1;
  step = steps.start({"file only"}, {}, "ignored.cc");
  EXPECT_EQ(step->source->name, Value(__FILE__));
  EXPECT_EQ(step->source->location, Value(line));
  // An empty Value counts as no file, so the line alone does not replace the call site.
  step = steps.start({"line only"}, {}, Value(), 7);
  EXPECT_EQ(step->source->name, Value(__FILE__));

  step = start_from_helper(steps, &line);
  EXPECT_EQ(step->source->location, Value(line));
}

TEST_F(StepsTest, TheBaseSeesOnlyItsOwnArgumentsAndItsFailuresPassThrough) {
  // The file and line are the wrapper's own arguments. The keywords in the map go on to the base,
  // where continue_ takes effect.
  auto step = steps.start({"with keywords"}, Map{{"continue_", false}}, "f.cc", 3);
  EXPECT_FALSE(step->continue_);
  EXPECT_THROW(steps.start({"bad"}, Map{{"colour", "red"}}), varnit::WrongTypeError);
  // The refused start added no step: the one counted is `with keywords`.
  EXPECT_EQ(steps.steps().size(), 1u);
  EXPECT_THROW(steps.start({}), varnit::WrongTypeError);
}

}  // namespace
}  // namespace wispen
