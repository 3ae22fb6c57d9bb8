// The clean engine with real forked workers, a real report server and the reliability cases.
#include "wispen/engine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "fork_hook.h"
#include "varnit/core/registry.h"
#include "varnit/core/runtime_facts.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/report/report_model.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/yaml/yaml.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/reporter/standalone.h"

namespace wispen {
namespace {

using varnit::Map;
using varnit::Value;

// The stamps are taken in worker processes and compared in the test's own. On Linux the steady
// clock is shared by every process of one boot and does not jump when the wall time is set, so
// such stamps can be ordered.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Does what its `action` field says: "pass", "raise", "kill" (itself, with SIGKILL), "hang",
// "big" (leaves 1 MiB of clean data), "keep" (leaves an object in its clean data, which cannot
// travel to another process), "timed" (records when it ran, after a short pause), "interrupt"
// (sends SIGINT to the engine's process, then hangs) or "orphan" (leaves a child running and its
// pid in the clean data).
class ScriptCleaner : public BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
  // Runs inside the forked worker, so a change made here to the device's clean data reaches the
  // test only because the engine sends that data back with the outcome. An action that no branch
  // matches, such as "pass", simply returns, which counts as success.
  void clean(const CleanArguments& args) override {
    std::string action = field("action").as_text();
    if (action == "raise") throw varnit::InvalidValueError("the image is missing");
    if (action == "kill") ::kill(getpid(), SIGKILL);
    // The worker is a direct child of the engine's process, so getppid() names the engine. The
    // code then falls into the endless wait below, so this device is still unfinished when the
    // engine handles the signal.
    if (action == "interrupt") ::kill(getppid(), SIGINT);
    if (action == "hang" || action == "interrupt") {
      // pause() returns once a signal handler has run, so a single call would let the cleaner
      // finish after any handled signal. The loop keeps it hanging.
      for (;;) pause();
    }
    if (action == "orphan") {
      // The child must never leave the loop below: returning from here would make it a second copy
      // of the worker. The parent goes on at once and records the pid, so the worker ends normally
      // while its child still runs.
      pid_t child = ::fork();
      if (child == 0) {
        for (;;) pause();
      }
      args.device->clean().as_map().set("orphan", static_cast<int64_t>(child));
    }
    // 1 << 20 is 1,048,576 bytes. The test checks this length in its own process, so an outcome
    // cut short on its way back would show.
    if (action == "big") args.device->clean().as_map().set("blob", std::string(1 << 20, 'b'));
    if (action == "keep") {
      // Cleaning itself succeeds here. The device fails later, when the worker tries to send its
      // outcome, which is a different path from an exception thrown by the cleaner.
      args.device->clean().as_map().set("cleaner",
                                        varnit::ObjectRef(std::make_shared<BaseCleaner>(Map{})));
    }
    if (action == "timed") {
      Map& clean = args.device->clean().as_map();
      // "started" is set before the pause and "ended" after any meeting, so the two stamps enclose
      // the whole wait. Cleaners that run side by side then overlap visibly, and those run in turn
      // do not.
      clean.set("started", now_ns());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (has_field("meet")) clean.set("met", meet(args.device->name()));
      clean.set("ended", now_ns());
    }
  }

 private:
  // Leaves a mark in the "meet" directory and waits (up to 10 s) for the marks of "meet_count"
  // cleaners in all: true only when that many ran at the same time, however loaded the machine.
  bool meet(const std::string& device) const {
    // Workers share no memory, so they find each other through files. A mark is named after its
    // device and is never removed, so each meeting needs an empty directory and device names that
    // hold no slash.
    std::filesystem::path where(field("meet").as_text());
    // The temporary stream is closed at the end of this statement, so the mark exists before the
    // counting starts. A cleaner counts its own mark too: with a "meet_count" of 2, one other
    // cleaner is enough.
    std::ofstream(where / device).put('x');
    auto count = static_cast<size_t>(field("meet_count").as_int());
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      // The empty braces make the end iterator, so this counts the directory's entries. As marks
      // stay, a cleaner that has already left still counts for one that looks later.
      auto entries = std::distance(std::filesystem::directory_iterator(where), {});
      if (static_cast<size_t>(entries) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With two cleaners run one after the other, the first gives up here after 10 s, but the
    // second finds the first one's mark and returns true. A test must therefore check "met" for
    // every device, not just one.
    return false;
  }
};

varnit::ClassRef script_class() {
  // The static local is initialised on the first call alone, so the class is registered once
  // however many definitions the tests build.
  static varnit::ClassRef cls = varnit::Registry::global().add_class<ScriptCleaner>(
      "wispen_test.engine", "ScriptCleaner", "Does what it is told.", base_cleaner_class());
  return cls;
}

// Builds a fresh definition on each call, so a caller may change the returned map without touching
// another one. The timeout is passed on unchecked, which lets a test hand in 0 or "ten".
Value definition(const std::string& action, std::vector<std::string> devices,
                 Value timeout = Value()) {
  varnit::List names(devices.begin(), devices.end());
  Value def = Value::map({{"class", script_class()}, {"devices", names}, {"action", action}});
  // Without a timeout the key is left out altogether instead of being set to none, so the engine
  // sees a definition that gives no such option.
  if (!timeout.is_none()) def.as_map().set("timeout", timeout);
  return def;
}

class EngineTest : public varnit::testing::ProcessTest {
 protected:
  void SetUp() override { reporter.start(); }
  void TearDown() override {
    // Some tests stop the reporter themselves, to read the finished results file or to use a
    // reporter of their own, so it is stopped here only while its server still runs.
    if (reporter.server() && reporter.server()->running()) reporter.stop();
    varnit::testing::ProcessTest::TearDown();
  }

  // A test bed of `names`, each device with some clean data.
  void make_testbed(const std::vector<std::string>& names) {
    Value devices = Value::map();
    for (const std::string& name : names) {
      // The starting entry "n" lets a test tell clean data that was replaced from data that was
      // only added to.
      devices.as_map().set(name, Value::map({{"os", "ios"}, {"clean", Value::map({{"n", 1}})}}));
    }
    testbed = std::make_shared<varnit::Testbed>(Value::map({{"devices", devices}}), "");
  }

  // Reads the sections of the first task from the reporter's details. The tests call it while the
  // reporter is still running, before any stop().
  std::vector<varnit::ReportedSection> sections() {
    return reporter.details()->tasks().at(0).sections;
  }

  // Must stay declared before the reporter, whose initialiser uses its path. Members are destroyed
  // in reverse order, so the directory also outlasts the reporter that writes into it.
  varnit::test_support::TempDir dir;
  WispenReporter reporter{dir.path().string(), "Wispen.log"};
  std::shared_ptr<varnit::Testbed> testbed;
};

// Puts every way a worker can end into one group, so that one device's failure is also shown not
// to disturb the others. Only "hang1" has a timeout, of 1 second; without it the clean would never
// end.
TEST_F(EngineTest, EveryDeviceGetsExactlyOneResultWithAClearReason) {
  make_testbed({"big1", "hang1", "keep1", "kill1", "ok1", "raise1"});
  WispenEngine engine =
      WispenEngine::from_cleandefs({definition("pass", {"ok1"}), definition("raise", {"raise1"}),
                                    definition("kill", {"kill1"}), definition("hang", {"hang1"}, 1),
                                    definition("big", {"big1"}), definition("keep", {"keep1"})},
                                   false, &reporter);
  try {
    engine.clean_testbed(*testbed);
    FAIL() << "the clean did not fail";
  } catch (const CleanFailedError& e) {
    // Six devices less the two that pass, "ok1" and "big1", leave four failures, and the one
    // exception must name them all.
    ASSERT_EQ(e.failures().size(), 4u);
    std::string text = e.what();
    EXPECT_NE(text.find("hang1: timed out after 1 seconds"), std::string::npos) << text;
    EXPECT_NE(
        text.find("kill1: its worker ended without an outcome (killed by signal 9 (SIGKILL))"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("raise1: InvalidValueError: the image is missing"), std::string::npos)
        << text;
    EXPECT_NE(text.find("keep1: WrongTypeError: the clean outcome could not be sent"),
              std::string::npos)
        << text;
  }
  ASSERT_EQ(engine.results().size(), 6u);
  for (const DeviceCleanResult& result : engine.results()) {
    bool should_pass = result.device == "ok1" || result.device == "big1";
    EXPECT_EQ(result.passed, should_pass) << result.device;
  }
  // The clean data the worker changed comes back to this process.
  EXPECT_EQ(testbed->devices().at("big1")->clean()["blob"].as_text().size(), size_t{1} << 20);

  // The report agrees with the engine, also for the worker that could not close its own section.
  std::map<std::string, std::string> seen;
  for (const varnit::ReportedSection& section : sections()) {
    // A section without a result is still open. The worker of "kill1" cannot close its section
    // after SIGKILL, so this holds only if the engine closed it. The emplace below fails when an
    // id comes up twice.
    ASSERT_TRUE(section.result.has_value()) << section.id;
    EXPECT_TRUE(seen.emplace(section.id, std::string(section.result->name())).second)
        << "two sections for " << section.id;
    if (section.id == "keep1") {
      EXPECT_NE(section.result->reason().value_or("").find("could not be sent"), std::string::npos);
    }
  }
  // Workers that gave no outcome, by time-out or by signal, are "errored". Those whose cleaner
  // threw, or whose outcome could not be sent, are "failed".
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"big1", "passed"},
                                                      {"hang1", "errored"},
                                                      {"keep1", "failed"},
                                                      {"kill1", "errored"},
                                                      {"ok1", "passed"},
                                                      {"raise1", "failed"}}));
  // The reporter is stopped before the file is loaded, so what is read is the file as it stands at
  // the end of the run. The sections had to be fetched before this.
  reporter.stop();
  Value report = varnit::load_yaml_file((dir.path() / varnit::kResultsFileName).string());
  Value written = report["testsuites"][0]["plugins"][0]["sections"];
  ASSERT_EQ(written.size(), 6u);
  for (const Value& section : written.as_list()) {
    if (section["id"] == Value("hang1")) {
      EXPECT_EQ(section["reason"], Value("timed out after 1 seconds"));
    }
  }
}

TEST_F(EngineTest, TwoHundredDevicesInOneGroup) {
  std::vector<std::string> names;
  // The numbers are padded to three digits, dev000 to dev199, so the order of the names as text is
  // also their numeric order.
  for (int i = 0; i < 200; ++i) names.push_back(fmt::format("dev{:03}", i));
  make_testbed(names);
  WispenEngine engine = WispenEngine::from_cleandefs({definition("pass", names)}, false, &reporter);
  // There is no catch here: one failed device would make this throw CleanFailedError, and that
  // alone fails the test.
  engine.clean_testbed(*testbed);
  ASSERT_EQ(engine.results().size(), 200u);
  std::vector<varnit::ReportedSection> reported = sections();
  ASSERT_EQ(reported.size(), 200u);
  for (const varnit::ReportedSection& section : reported) {
    EXPECT_EQ(section.result, varnit::Passed) << section.id;
  }
}

TEST_F(EngineTest, GroupsRunOneAfterAnotherAndDebugModeOneDeviceAtATime) {
  make_testbed({"a", "b", "c", "d"});
  // Inside this lambda the parameter hides the definition() function. The engine is gone when the
  // lambda returns, so the checks read what the workers left in the test bed's devices.
  auto run = [&](bool debug, std::vector<std::vector<std::string>> groups, Value definition) {
    WispenEngine engine = WispenEngine::from_cleandefs({definition}, debug, nullptr);
    std::vector<std::vector<varnit::DeviceRef>> devices;
    for (const auto& group : groups) {
      devices.emplace_back();
      for (const std::string& name : group) devices.back().push_back(testbed->devices().at(name));
    }
    engine.clean(devices);
  };
  // Each timed run overwrites the stamps of the devices it cleans, so a span has to be read before
  // those devices are cleaned again.
  auto span = [&](const std::string& name) {
    Value clean = testbed->devices().at(name)->clean();
    return std::make_pair(clean["started"].as_int(), clean["ended"].as_int());
  };
  // Side by side within a group: a and b meet, then c and d do, in marks of their own.
  Value parallel = definition("timed", {"a", "b", "c", "d"});
  // Each pair needs a directory of its own. In a shared one, the marks of a and b would remain,
  // and c would count three entries against a "meet_count" of 2 and return true without ever
  // meeting d.
  std::filesystem::path meeting = dir.path() / "meeting";
  std::filesystem::create_directories(meeting / "ab");
  std::filesystem::create_directories(meeting / "cd");
  parallel.as_map().set("meet_count", 2);
  parallel.as_map().set("meet", (meeting / "ab").string());
  run(false, {{"a", "b"}}, parallel);
  parallel.as_map().set("meet", (meeting / "cd").string());
  // The empty group in front shows that a group without devices does not stop the groups after it.
  run(false, {{}, {"c", "d"}}, parallel);
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(testbed->devices().at(name)->clean()["met"], Value(true)) << name;
  }
  // One group after another.
  run(false, {{"a", "b"}, {}, {"c", "d"}}, definition("timed", {"a", "b", "c", "d"}));
  // The later end of the first group must come before the earlier start of the last one, so not
  // even one pair of devices from the two groups may overlap.
  EXPECT_LT(std::max(span("a").second, span("b").second),
            std::min(span("c").first, span("d").first));

  // The definition also names d, but only the devices handed to clean() are cleaned, so d keeps
  // its earlier stamps and is not compared.
  run(true, {{"a", "b", "c"}}, definition("timed", {"a", "b", "c", "d"}));
  EXPECT_LT(span("a").second, span("b").first);
  EXPECT_LT(span("b").second, span("c").first);
}

// The first group finishes; in the second one device interrupts the engine while the others hang;
// the third and fourth never start (nor does a device without a cleaner in them).
TEST_F(EngineTest, AnInterruptAbortsTheRunningDevicesAndWritesTheReportAsItStands) {
  make_testbed({"ok", "h1", "h2", "i1", "never", "never2", "no_cleaner"});
  WispenEngine engine = WispenEngine::from_cleandefs(
      {definition("pass", {"ok", "never", "never2"}), definition("hang", {"h1", "h2"}),
       definition("interrupt", {"i1"})},
      false, &reporter);
  // The default action of SIGINT would end the test process itself. With the recorder in place the
  // signal sent by "i1" can surface as KeyboardInterrupt from clean() instead.
  varnit::install_signal_recorder(SIGINT);
  auto device = [&](const char* name) { return testbed->devices().at(name); };
  // "ok" is given twice, in the first group and in the last. It already has a result when the
  // interrupt comes, so it must not be settled again as never started; the check for two results
  // per device below covers this.
  EXPECT_THROW(engine.clean({{device("ok")},
                             {device("h1"), device("i1"), device("h2")},
                             {device("never"), device("no_cleaner")},
                             {device("never2"), device("ok")}}),
               varnit::KeyboardInterrupt);

  const std::string never_started = "never started: the run was interrupted";
  std::map<std::string, std::string> results;
  for (const DeviceCleanResult& result : engine.results()) {
    EXPECT_TRUE(results.emplace(result.device, result.passed ? "passed" : result.reason).second)
        << "two results for " << result.device;
  }
  EXPECT_EQ(results, (std::map<std::string, std::string>{{"ok", "passed"},
                                                         {"h1", "interrupted"},
                                                         {"h2", "interrupted"},
                                                         {"i1", "interrupted"},
                                                         {"never", never_started},
                                                         {"no_cleaner", never_started},
                                                         {"never2", never_started}}));
  // Written before the interrupt left, with the run's own entries still open.
  Value suite =
      varnit::load_yaml_file((dir.path() / varnit::kResultsFileName).string())["testsuites"][0];
  // The reporter has not been stopped, so the file can only be the one written on the interrupt,
  // and the suite in it is not closed yet.
  EXPECT_EQ(suite["closed"], Value(false));
  std::map<std::string, std::string> written;
  for (const Value& section : suite["plugins"][0]["sections"].as_list()) {
    // Joins result and reason into one text, for example "aborted: interrupted". A passed section
    // has no reason and stays "passed".
    std::string result = section["result"].as_text();
    if (section.contains("reason")) result += ": " + section["reason"].as_text();
    written[section["id"].as_text()] = result;
  }
  EXPECT_EQ(written,
            (std::map<std::string, std::string>{{"ok", "passed"},
                                                {"h1", "aborted: interrupted"},
                                                {"h2", "aborted: interrupted"},
                                                {"i1", "aborted: interrupted"},
                                                {"never", "aborted: " + never_started},
                                                {"no_cleaner", "aborted: " + never_started},
                                                {"never2", "aborted: " + never_started}}));
}

TEST_F(EngineTest, ProcessesAWorkerLeftRunningAreEndedAndOlderOrphansSpared) {
  // Must come before any orphan is made: a process whose parent ends is then adopted by this
  // process instead of by init, and so comes within the engine's reach.
  varnit::testing::ScopedSubreaper subreaper;
  // Started before the clean, so the engine finds it already adopted and has to leave it alone,
  // unlike the children that the two workers leave behind.
  pid_t older = varnit::testing::start_orphan([] {
    return varnit::fork_child([]() -> int {
             for (;;) pause();
           })
        .pid();
  });
  ASSERT_GT(older, 0);
  make_testbed({"o1", "o2"});
  WispenEngine engine =
      WispenEngine::from_cleandefs({definition("orphan", {"o1", "o2"})}, false, &reporter);
  engine.clean_testbed(*testbed);
  for (const char* name : {"o1", "o2"}) {
    pid_t orphan = static_cast<pid_t>(testbed->devices().at(name)->clean()["orphan"].as_int());
    EXPECT_TRUE(varnit::testing::process_gone(orphan)) << name;
  }
  // The engine spares this process, so the test has to end and reap it, or it would go on running
  // after the test.
  varnit::ChildProcess spared(older);
  EXPECT_TRUE(spared.is_alive());
  spared.reap_or_kill();
}

TEST_F(EngineTest, ADeviceWithoutACleanerFailsAndUpdateTestbedSetsCleanData) {
  make_testbed({"a", "b"});
  WispenEngine::update_testbed(*testbed, Map{{"a", Value::map({{"images", Value::list({"x"})}})},
                                             {"unknown", Value::map()}});
  // The new settings replace the old clean data instead of being merged into it: the entry "n"
  // from make_testbed() is gone. The name "unknown" is not in the test bed and is skipped without
  // an error.
  EXPECT_EQ(testbed->devices().at("a")->clean(), Value::map({{"images", Value::list({"x"})}}));
  WispenEngine engine = WispenEngine::from_cleandefs({definition("pass", {"a"})}, false, &reporter);
  try {
    // The devices are given by hand because clean_testbed() picks only those that a definition
    // names and would leave b out.
    engine.clean({{testbed->devices().at("a"), testbed->devices().at("b")}});
    FAIL() << "the clean did not fail";
  } catch (const CleanFailedError& e) {
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].device, "b");
    EXPECT_EQ(e.failures()[0].reason, "no cleaner definition names this device");
  }
  // b never had a cleaner, yet it is reported as well, so the report covers each device that was
  // asked for.
  EXPECT_EQ(sections().size(), 2u);
}

// The run logs to "Wispen.log" in the test's directory while the object lives.
class RunLogToFile {
 public:
  // The engine puts the workers' logs beside the run's log and names them after it, so this object
  // has to exist before the clean starts: "Wispen.log" leads to "Wispen_b.log" for device b.
  explicit RunLogToFile(const std::filesystem::path& dir) {
    auto tasklog = varnit::managed_handlers.tasklog;
    tasklog->changeFile((dir / "Wispen.log").string());
    varnit::Logger& root = varnit::get_logger("");
    root.add_handler(tasklog);
    root.set_level(varnit::kInfo);
  }

 private:
  // Members are built before the constructor's body runs, so both of these are in place before the
  // task log and the root logger are changed. They must stay members, so that they last as long as
  // the object.
  varnit::test_support::ScopedTaskLog tasklog_state_;
  varnit::test_support::ScopedLoggerState root_state_;
};

// Expects each section to name a log file of its own, holding its device's lines and no other
// device's.
void expect_one_log_per_device(const std::vector<varnit::ReportedSection>& sections) {
  std::set<std::string> files;
  for (const varnit::ReportedSection& section : sections) {
    std::string file = section.fields.get("logfile").as_text();
    EXPECT_TRUE(files.insert(file).second) << section.id << " shares " << file;
    std::string text = varnit::test_support::read_file(file);
    EXPECT_NE(text.find("Starting to clean device '" + section.id + "'"), std::string::npos)
        << section.id << ": " << file;
    // Looks at every mention of a device in the log, not only the first, so a single stray line
    // from another worker is found.
    for (size_t at = text.find("device '"); at != std::string::npos;
         at = text.find("device '", at + 1)) {
      // "device '" has 8 characters and the closing quote makes 9, so for "a_b" 12 characters are
      // compared. Including the closing quote keeps "dev1" from matching a line about "dev10".
      EXPECT_EQ(text.compare(at, 9 + section.id.size(), "device '" + section.id + "'"), 0)
          << section.id << "'s log " << file << " holds: " << text.substr(at, 40);
    }
  }
}

TEST_F(EngineTest, EachWorkerLogsToItsOwnFileBesideTheRunsLog) {
  make_testbed({"a/1", "b"});
  RunLogToFile run_log(dir.path());
  WispenEngine engine =
      WispenEngine::from_cleandefs({definition("pass", {"a/1", "b"})}, false, &reporter);
  engine.clean_testbed(*testbed);
  // A slash cannot be part of a file name, so "a/1" appears as "a_1" in the name of its log, while
  // the lines inside keep the device's real name.
  std::string a_log = (dir.path() / "Wispen_a_1.log").string();
  EXPECT_NE(varnit::test_support::read_file(a_log).find("Starting to clean device 'a/1'"),
            std::string::npos);
  EXPECT_NE(varnit::test_support::read_file(dir.path() / "Wispen_b.log").find("device 'b'"),
            std::string::npos);
  for (const varnit::ReportedSection& section : sections()) {
    EXPECT_EQ(
        section.fields.get("logfile"),
        Value((dir.path() / ("Wispen_" + std::string(section.id == "b" ? "b" : "a_1") + ".log"))
                  .string()));
  }
}

// Names that clean to one file name get files of their own, whether they are cleaned side by
// side, in groups one after another, or one at a time in debug mode.
TEST_F(EngineTest, NamesThatCleanToOneFileNameGetLogsOfTheirOwn) {
  struct Case {
    std::vector<std::vector<std::string>> groups;
    bool debug;
  };
  const Case cases[] = {
      {{{"a/b", "a_b"}}, false},
      {{{"a/b"}, {"a_b"}}, false},
      {{{"a/b", "a_b"}}, true},
  };
  make_testbed({"a/b", "a_b"});
  reporter.stop();  // each case reports to a directory and reporter of its own
  for (const Case& c : cases) {
    // A new directory for each case keeps the logs of one case from being taken for those of the
    // next, as the device names are the same in all of them.
    varnit::test_support::TempDir logs;
    RunLogToFile run_log(logs.path());
    WispenReporter case_reporter{logs.path().string(), "Wispen.log"};
    case_reporter.start();
    WispenEngine engine =
        WispenEngine::from_cleandefs({definition("pass", {"a/b", "a_b"})}, c.debug, &case_reporter);
    std::vector<std::vector<varnit::DeviceRef>> devices;
    for (const auto& group : c.groups) {
      devices.emplace_back();
      for (const std::string& name : group) devices.back().push_back(testbed->devices().at(name));
    }
    engine.clean(devices);
    std::vector<varnit::ReportedSection> reported = case_reporter.details()->tasks().at(0).sections;
    EXPECT_EQ(reported.size(), 2u);
    SCOPED_TRACE(fmt::format("{} group(s), debug {}", c.groups.size(), c.debug));
    expect_one_log_per_device(reported);
    case_reporter.stop();
  }
}

// Names too long for one file name: each device still logs to a file of its own, named after the
// name's beginning, and its report names that file.
TEST_F(EngineTest, NamesTooLongForAFileNameGetLogsOfTheirOwn) {
  // Common Linux file systems allow 255 bytes in a file name, so 300 characters cannot fit. The
  // names differ only at their very end, so cutting them short would by itself give them all the
  // same name.
  std::string shared(300, 'd');
  // The last two also clean to one file name.
  const std::vector<std::string> names = {shared + "1", shared + "2", shared + "/x", shared + "_x"};
  make_testbed(names);
  RunLogToFile run_log(dir.path());
  WispenEngine engine = WispenEngine::from_cleandefs({definition("pass", names)}, false, &reporter);
  engine.clean_testbed(*testbed);
  std::vector<varnit::ReportedSection> reported = sections();
  ASSERT_EQ(reported.size(), names.size());
  expect_one_log_per_device(reported);
  for (const varnit::ReportedSection& section : reported) {
    std::filesystem::path file = section.fields.get("logfile").as_text();
    EXPECT_EQ(file.parent_path(), dir.path());
    // "Wispen_" and 200 characters of the device name make 207, which leaves 48 of the 255 bytes
    // for whatever tells the files apart and for the extension.
    EXPECT_TRUE(file.filename().string().starts_with("Wispen_" + shared.substr(0, 200))) << file;
  }
}

// Enough devices that their workers are started in several batches, their files opened ahead.
TEST_F(EngineTest, ThirtyDevicesEachLogToTheirOwnFile) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back(fmt::format("dev{:02}", i));
  make_testbed(names);
  RunLogToFile run_log(dir.path());
  WispenEngine engine = WispenEngine::from_cleandefs({definition("pass", names)}, false, &reporter);
  engine.clean_testbed(*testbed);
  std::vector<varnit::ReportedSection> reported = sections();
  ASSERT_EQ(reported.size(), 30u);
  expect_one_log_per_device(reported);
}

// Stands in for fork() with a limit on this process's children not reaped yet, as a limit on a
// user's processes (RLIMIT_NPROC) or a shortage of memory refuses a fork: past `limit`, the fork
// fails with `refusal`.
struct LimitedForks {
  // The state is static because the fork hook is a plain function pointer, which cannot carry an
  // object along. ScopedLimitedForks resets it for each case.
  static inline int refusal = EAGAIN;
  static inline size_t limit = 0;
  static inline std::vector<pid_t> children;
  static inline int refused = 0;

  static pid_t fork() {
    // Signal 0 delivers nothing and only tests whether the pid exists. A child that has ended but
    // is not reaped still exists and so still counts, just as it takes up a place in the kernel's
    // process table.
    std::erase_if(children, [](pid_t pid) { return ::kill(pid, 0) != 0; });  // reaped
    // With a limit of 3, the fourth fork is refused until one of three children has been reaped.
    // With a limit of 0, every fork is refused.
    if (children.size() >= limit) {
      ++refused;
      // Keeps to the contract of fork(): -1 with the cause in errno, which the expected failure
      // messages spell out.
      errno = refusal;
      return -1;
    }
    pid_t pid = wispen_test::system_fork();
    // Only the parent gets a positive pid. The child sees 0 and a real failure gives -1, and
    // neither may enter the list.
    if (pid > 0) children.push_back(pid);
    return pid;
  }
};

// Forks go through LimitedForks while the object lives.
struct ScopedLimitedForks {
  ScopedLimitedForks(int refusal, size_t limit) {
    LimitedForks::refusal = refusal;
    LimitedForks::limit = limit;
    LimitedForks::children.clear();
    LimitedForks::refused = 0;
    // The hook is set last, once the counters are fresh, so no fork is judged by the limit or the
    // children of an earlier case.
    wispen_test::set_fork_hook(LimitedForks::fork);
  }
  // Only the hook is taken away. The count of refusals stays, because the test reads it after this
  // object is gone.
  ~ScopedLimitedForks() { wispen_test::set_fork_hook(nullptr); }
  // A copy would remove the hook at its own end while the first object still counts on it.
  ScopedLimitedForks(const ScopedLimitedForks&) = delete;
  ScopedLimitedForks& operator=(const ScopedLimitedForks&) = delete;
};

TEST_F(EngineTest, ARefusedForkWaitsForARunningWorkerAndFailsOnlyWithNoneRunning) {
  struct Case {
    int refusal;
    size_t limit;
    const char* failure;  // of every device; nullptr: all pass
  };
  const Case cases[] = {
      {EAGAIN, 3, nullptr},
      {ENOMEM, 3, nullptr},
      {EAGAIN, 0,
       "its worker could not be started: ForkRefusedError: fork: Resource temporarily "
       "unavailable"},
      {ENOMEM, 0,
       "its worker could not be started: ForkRefusedError: fork: Cannot allocate memory"},
  };
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(fmt::format("dev{:02}", i));
  make_testbed(names);
  reporter.stop();  // each case reports to a directory and reporter of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("errno {}, limit {}", c.refusal, c.limit));
    varnit::test_support::TempDir logs;
    RunLogToFile run_log(logs.path());
    WispenReporter case_reporter{logs.path().string(), "Wispen.log"};
    case_reporter.start();
    // The "timed" action pauses for 50 ms, so the first workers are still running when the engine
    // asks for more than three of twelve, and refusals do happen.
    WispenEngine engine =
        WispenEngine::from_cleandefs({definition("timed", names)}, false, &case_reporter);
    {
      // The limit covers the clean alone. The case's reporter is started before this block and
      // stopped after it, so any fork those steps make is not refused.
      ScopedLimitedForks forks(c.refusal, c.limit);
      try {
        engine.clean_testbed(*testbed);
        EXPECT_EQ(c.failure, nullptr) << "the clean did not fail";
      } catch (const CleanFailedError& e) {
        EXPECT_NE(c.failure, nullptr) << e.what();
      }
    }
    EXPECT_GT(LimitedForks::refused, 0) << "no fork was refused: the case shows nothing";
    // A worker started on a retry logs to its own file, as the others do.
    if (!c.failure) expect_one_log_per_device(case_reporter.details()->tasks().at(0).sections);
    case_reporter.stop();
    // Even when no worker could be started at all, each of the twelve devices must have its
    // result.
    ASSERT_EQ(engine.results().size(), names.size());
    for (const DeviceCleanResult& result : engine.results()) {
      if (c.failure) {
        // Only the beginning of the reason is compared, so the engine may add details after the
        // expected text.
        EXPECT_EQ(result.reason.substr(0, std::string(c.failure).size()), c.failure)
            << result.device;
      } else {
        EXPECT_TRUE(result.passed) << result.device << ": " << result.reason;
      }
    }
  }
}

TEST_F(EngineTest, TheDefaultCleanerPluginCleansThroughTheEngine) {
  // The plugin path has to be set before the class is imported by name below, as the lookup
  // depends on it.
  wispen_test::ScopedEnv path(varnit::kPluginPathVariable, WISPEN_BUILD_PLUGIN_DIR);
  load_bases_module();
  Value cls = varnit::import_from_name("oskera.clean.DeviceClean");
  make_testbed({"r1"});
  testbed->devices().at("r1")->set_clean(Value::map({{"images", Value::list({"/img/a.bin"})}}));
  WispenEngine engine = WispenEngine::from_cleandefs(
      {Value::map({{"class", cls}, {"devices", Value::list({"r1"})}})}, false, &reporter);
  engine.clean_testbed(*testbed);
  ASSERT_EQ(sections().size(), 1u);
  EXPECT_EQ(sections()[0].result, varnit::Passed);
  // The report holds the bare class name, without the "oskera.clean" module in front.
  EXPECT_EQ(sections()[0].fields.get("cleaner"), Value("DeviceClean"));
  EXPECT_EQ(sections()[0].fields.get("description"),
            Value("Cleans a device with the images of its clean settings."));
}

// Needs neither fixture nor reporter: the definitions are refused while the engine is being made,
// before any worker exists.
TEST(EngineDefinitions, RefusesDefinitionsItCannotUse) {
  struct Case {
    Value definition;
    const char* message;
  };
  Value no_class = definition("pass", {"a"});
  no_class.as_map().erase("class");
  // Covers a missing class, an empty device list, a timeout of 0, which is a number but not
  // positive, and "ten", which is no number at all.
  const Case cases[] = {
      {no_class, "the cleaner definition for devices ['a'] has no cleaner 'class'"},
      {definition("pass", {}), "No devices are being cleaned by 'ScriptCleaner'"},
      {definition("pass", {"a"}, 0), "'timeout' must be a positive number of seconds"},
      {definition("pass", {"a"}, "ten"), "'timeout' must be a positive number of seconds"},
  };
  for (const Case& c : cases) {
    try {
      WispenEngine::from_cleandefs({c.definition}, false, nullptr);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const varnit::InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Each definition is valid by itself. They are refused together because both claim device b.
  EXPECT_THROW(WispenEngine::from_cleandefs(
                   {definition("pass", {"a", "b"}), definition("raise", {"b"})}, false, nullptr),
               varnit::InvalidValueError);
}

}  // namespace
}  // namespace wispen
