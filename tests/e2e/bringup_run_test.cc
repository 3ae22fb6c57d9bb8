// Runs with a dynamic topology: the example orchestrator launches the logical test bed's devices as
// simulated devices, the run binds, micro-cleans, cleans and tears them down; its failures, the
// interactive hold, interrupts, a killed worker, help mode and runs back to back. After each test
// nothing of the run is left (see bringup_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bringup_fixture.h"
#include "varnit/core/value.h"
#include "varnit/yaml/yaml.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using varnit::Value;
using wispen_examples::RecordedDevice;

TEST_F(BringUpRun, LaunchesBindsCleansWritesTheFinalTestBedAndTearsDown) {
  Outcome outcome = bringup();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;

  std::vector<RecordedDevice> devices = recorded();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "sim-R1");
  // The final test bed: logical names as aliases, interfaces bound, each device checked ready.
  Value launched = varnit::load_yaml_file(final_testbed().string());
  for (const auto& [actual, logical] : std::vector<std::pair<std::string, std::string>>{
           {"sim-R1", "R1"}, {"sim-R2", "R2"}, {"sim-SW1", "SW1"}}) {
    EXPECT_EQ(launched["devices"][actual]["alias"], Value(logical));
    EXPECT_TRUE(launched["devices"][actual].contains("auto_bringup")) << actual;
  }
  EXPECT_EQ(launched["topology"]["sim-R1"]["interfaces"]["eth1"]["alias"], Value("Gi0/2"));
  EXPECT_EQ(launched["topology"]["sim-SW1"]["interfaces"]["eth0"]["alias"], Value("port1"));

  // The launched devices were cleaned, over the connection the orchestrator named just in time.
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"sim-R1", "passed"}, {"sim-R2", "passed"}, {"sim-SW1", "passed"}}));
  EXPECT_EQ(read_file(device_state("sim-SW1") / "flash" / "simswitch-5.0.bin"),
            read_file(examples_dir() / "images" / "simswitch-5.0.bin"));
  std::string log = all_logs();
  EXPECT_NE(log.find("sim-R2: cleaning over the command port at 127.0.0.1:" +
                     std::to_string(devices[1].port) + " (connection cli)"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "Stopped simulated device sim-R1."), 1u) << log;
  EXPECT_EQ(outcome.out.find(kHoldLine), std::string::npos);
  // A correct run of the example warns about nothing, the micro-clean's devices included.
  EXPECT_EQ(count(outcome.out + outcome.err + log, "-WARNING:"), 0u) << outcome.out << log;
}

// The launched test bed, which the bring-up worker writes, goes through the one whole-file writer
// as every file of the run does: synced as a temporary file beside it, renamed into place, its
// directory synced.
TEST_F(BringUpRun, TheFinalTestBedIsWrittenThroughTheOneWholeFileWriter) {
  preload(WISPEN_REPLACEMENT_LOG);
  environment["WISPEN_TEST_REPLACEMENT_LOG"] = (work / "steps").string();
  Outcome outcome = bringup();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  ASSERT_TRUE(fs::exists(final_testbed()));
  std::map<fs::path, bool> renamed = renamed_files(work / "steps");
  ASSERT_EQ(archives().size(), 1u);
  for (const fs::path& file :
       {final_testbed(), runinfo() / "results.yaml", runinfo() / "env.txt", archives().front()}) {
    EXPECT_EQ(renamed.count(file), 1u) << file;
    EXPECT_TRUE(renamed[file]) << file;
  }
}

// `varnit clean` with the orchestrator in the broker's single-dash form, as the bring-up options
// are written: the run's double-dash parser does not hold it, the bring-up still happens.
TEST_F(BringUpRun, TheSingleDashOrchestratorOptionOfTheDoubleDashFormBringsUp) {
  std::vector<std::string> args = bringup_args({"-interactive", "False"});
  auto option = std::find(args.begin(), args.end(), "--orchestrator");
  ASSERT_NE(option, args.end());
  *option = "-orchestrator";
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(recorded().size(), 3u);
  Value launched = varnit::load_yaml_file(final_testbed().string());
  EXPECT_EQ(launched["devices"]["sim-R1"]["alias"], Value("R1"));
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"sim-R1", "passed"}, {"sim-R2", "passed"}, {"sim-SW1", "passed"}}));
}

// An orchestrator named in the clean file alone: the options the run's parsers do not take go on
// to the orchestrator's parsers, whose worker reads them.
TEST_F(BringUpRun, AnOrchestratorOfTheCleanFileTakesTheOptionsTheRunLeaves) {
  std::vector<std::string> args = bringup_args({"-interactive", "False"});
  auto option = std::find(args.begin(), args.end(), "--orchestrator");
  ASSERT_NE(option, args.end());
  args.erase(option, option + 2);
  auto clean = std::find(args.begin(), args.end(), "--clean-file") + 1;
  *clean = write("bringup_clean.yaml", read_file(*clean) +
                                           "\nbringup:\n  SimTopology:\n"
                                           "    module: wispen_examples.simtopology\n")
               .string();
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(recorded().size(), 3u);
  EXPECT_EQ(varnit::load_yaml_file(final_testbed().string())["devices"]["sim-R1"]["alias"],
            Value("R1"));
}

struct FailedStep {
  const char* name;
  std::vector<std::string> args;
  size_t recorded;     // devices launched
  const char* logged;  // in the run's log
  bool cleaned;        // the clean ran
};

void PrintTo(const FailedStep& step, std::ostream* os) { *os << step.name; }

class FailedBringUp : public BringUpRun, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedBringUp, EndsWith1AndLeavesNoDevice) {
  const FailedStep& step = GetParam();
  Outcome outcome = bringup(step.args);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(recorded().size(), step.recorded);
  std::string log = all_logs();
  EXPECT_NE(log.find(step.logged), std::string::npos) << log;
  EXPECT_EQ(
      fs::exists(runinfo() / "results.yaml") && !device_results(runinfo() / "results.yaml").empty(),
      step.cleaned);
  // A launch that failed wrote no final test bed.
  EXPECT_EQ(fs::exists(final_testbed()), step.cleaned);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedBringUp,
                         ::testing::Values(FailedStep{"launch",
                                                      {"-sim_fail", "launch"},
                                                      1,
                                                      "Launch failed on purpose (-sim_fail launch)",
                                                      false},
                                           // A failed micro-clean is a failed launch.
                                           FailedStep{"readiness_check",
                                                      {"-sim_fail", "ready"},
                                                      3,
                                                      "runs version 1.0, not version 0.0",
                                                      false},
                                           FailedStep{
                                               "teardown",
                                               {"-sim_fail", "teardown"},
                                               3,
                                               "Teardown failed on purpose (-sim_fail teardown)",
                                               true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The signal that ends the hold, and whether it reaches the whole process group (as from a
// terminal) or the main process only.
struct HoldEnding {
  int signo;
  bool to_group;
  const char* name;
};

// The hold: the line once, then Control-C ends it, and so does a request to end the run (a CI job
// cancelled: SIGTERM; a closed terminal: SIGHUP); the topology is torn down once, the results and
// the archive are kept, nothing is left in the temporary area, and the run ends with 0.
class HeldBringUp : public BringUpRun, public ::testing::WithParamInterface<HoldEnding> {};

TEST_P(HeldBringUp, TheHoldEndsAndTheTopologyIsTornDownOnce) {
  const HoldEnding& ending = GetParam();
  RunningProgram running = start();
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", kHoldLine)) << running.stdout_text();
  EXPECT_EQ(recorded().size(), 3u);
  ASSERT_EQ(::kill(ending.to_group ? -running.pid() : running.pid(), ending.signo), 0);
  EXPECT_EQ(running.wait(), 0) << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(count(running.stdout_text(), kHoldLine), 1u);
  std::string log = this->log();
  for (const char* name : {"sim-R1", "sim-R2", "sim-SW1"}) {
    EXPECT_EQ(count(log, std::string("Stopped simulated device ") + name + "."), 1u) << log;
  }
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"sim-R1", "passed"}, {"sim-R2", "passed"}, {"sim-SW1", "passed"}}));
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(SentTo, HeldBringUp,
                         ::testing::Values(HoldEnding{SIGINT, true, "SigintToGroup"},
                                           HoldEnding{SIGINT, false, "SigintToMainProcess"},
                                           HoldEnding{SIGTERM, false, "SigtermToMainProcess"},
                                           HoldEnding{SIGHUP, false, "SighupToMainProcess"},
                                           HoldEnding{SIGTERM, true, "SigtermToGroup"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Control-C during the launch, to the process group or to the main process only (then the worker,
// busy launching, is not reached by it): the launch ends at once, not when it would have been done.
class InterruptedLaunch : public BringUpRun, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedLaunch, ControlCDuringTheLaunchFailsTheRunAndLeavesNoDevice) {
  bool to_group = GetParam();
  // Each device takes long to come up: the interrupt finds the launch waiting for the first, and
  // the whole launch (3 minutes) would outlast the wait below.
  RunningProgram running = start({"-interactive", "False", "-sim_boot_time", "60"});
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(to_group ? -running.pid() : running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(std::chrono::seconds(60)), 1)
      << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_FALSE(fs::exists(final_testbed()));
  std::string log = this->log();
  EXPECT_NE(log.find("Stopped simulated device sim-R1."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(SigintTo, InterruptedLaunch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Group" : "MainProcess"; });

// A request to end an interactive run (a CI job cancelled: SIGTERM; a closed terminal: SIGHUP;
// SIGINT), sent to the main process alone during the clean or the launch: the run neither pauses
// nor holds the topology for a Control-C nobody will press. It tears down at once, keeps what it
// reached and ends as after Control-C.
struct RunEnding {
  int signo;
  bool during_clean;  // else during the launch
  const char* name;
};

void PrintTo(const RunEnding& ending, std::ostream* os) { *os << ending.name; }

class InterruptedInteractiveRun : public BringUpRun,
                                  public ::testing::WithParamInterface<RunEnding> {};

TEST_P(InterruptedInteractiveRun, TearsDownAtOnceAndKeepsWhatItReached) {
  const RunEnding& ending = GetParam();
  std::vector<std::string> args = bringup_args({});
  if (ending.during_clean) {
    // Each device's clean waits a minute first: the signal finds the clean under way.
    std::string clean_text = read_file(examples_dir() / "topology_clean.yaml");
    const std::string cleaner = "    devices: [R1, R2, SW1]\n";
    clean_text.insert(clean_text.find(cleaner) + cleaner.size(), "    delay: 60\n");
    auto given =
        std::find(args.begin(), args.end(), (examples_dir() / "topology_clean.yaml").string());
    ASSERT_NE(given, args.end());
    *given = write("slow_clean.yaml", clean_text).string();
  } else {
    // Each device takes a minute to come up: the signal finds the launch under way.
    args.insert(args.end(), {"-sim_boot_time", "60"});
  }
  Launch launch = varnit_clean_launch(args);
  launch.new_process_group = true;
  RunningProgram running(launch, outputs);
  if (ending.during_clean) {
    // The device cleans log into the run-information directory, made once the run has started.
    ASSERT_TRUE(eventually(
        [&] {
          return fs::exists(work / "runinfo") && !fs::is_empty(work / "runinfo") &&
                 count(all_logs(), "waiting 60 s before the clean") == 3;
        },
        std::chrono::seconds(120)))
        << running.stdout_text();
  } else {
    ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }, std::chrono::seconds(60)));
  }
  ASSERT_EQ(::kill(running.pid(), ending.signo), 0);
  // Well within the minute that the clean or the launch would still have taken.
  EXPECT_EQ(running.wait(std::chrono::seconds(50)), 1)
      << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(running.stdout_text().find(kHoldLine), std::string::npos) << running.stdout_text();
  std::string log = this->log();
  for (const RecordedDevice& device : recorded()) {
    EXPECT_EQ(count(log, "Stopped simulated device " + device.name + "."), 1u) << log;
  }
  EXPECT_EQ(recorded().size(), ending.during_clean ? 3u : 1u);
  // The results file is whole (it reads back), with the devices the clean reached.
  if (ending.during_clean) {
    EXPECT_EQ(device_results(runinfo() / "results.yaml").size(), 3u);
  }
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(ToTheMainProcess, InterruptedInteractiveRun,
                         ::testing::Values(RunEnding{SIGTERM, true, "SigtermDuringTheClean"},
                                           RunEnding{SIGHUP, true, "SighupDuringTheClean"},
                                           RunEnding{SIGINT, true, "SigintDuringTheClean"},
                                           RunEnding{SIGTERM, false, "SigtermDuringTheLaunch"},
                                           RunEnding{SIGHUP, false, "SighupDuringTheLaunch"},
                                           RunEnding{SIGINT, false, "SigintDuringTheLaunch"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringUpRun, ControlCDuringThePauseBeforeTeardownStillTearsDown) {
  RunningProgram running = start({"-interactive", "False"});
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", "Clean finished!")) << running.stdout_text();
  ASSERT_EQ(::kill(-running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(recorded().size(), 3u);
  std::string log = this->log();
  for (const char* name : {"sim-R1", "sim-R2", "sim-SW1"}) {
    EXPECT_EQ(count(log, std::string("Stopped simulated device ") + name + "."), 1u) << log;
  }
  // The clean's results, reached before the interrupt, are kept.
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"sim-R1", "passed"}, {"sim-R2", "passed"}, {"sim-SW1", "passed"}}));
}

TEST_F(BringUpRun, KillingTheWorkerTakesItsDevicesWithIt) {
  RunningProgram running = start({"-interactive", "False", "-sim_boot_time", "60"});
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }, std::chrono::seconds(60)));
  pid_t worker = worker_of(recorded()[0]);
  ASSERT_GT(worker, 0);
  ASSERT_NE(worker, running.pid());
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
}

// A worker killed during the hold ends the hold at once, without Control-C: its devices are gone,
// the run says how the worker ended and fails.
TEST_F(BringUpRun, KillingTheWorkerDuringTheHoldEndsTheRunAsAFailedTeardown) {
  RunningProgram running = start();
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", kHoldLine)) << running.stdout_text();
  pid_t worker = worker_of(recorded()[0]);
  ASSERT_GT(worker, 0);
  ASSERT_NE(worker, running.pid());
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(running.wait(std::chrono::seconds(60)), 1)
      << running.stdout_text() << running.stderr_text();
  EXPECT_NE(log().find("was killed by signal 9 (SIGKILL) during the hold"), std::string::npos)
      << log();
}

// A failed clean leaves the topology to the run's teardown at once: no hold for the user.
TEST_F(BringUpRun, AFailedCleanOfAnInteractiveRunSkipsTheHold) {
  std::string clean_text = read_file(examples_dir() / "topology_clean.yaml");
  const std::string image = "images/simos-2.1.bin";
  clean_text.replace(clean_text.find(image), image.size(), "images/no-such-image.bin");
  fs::path clean_file = write("failing_clean.yaml", clean_text);
  std::vector<std::string> args = bringup_args({});
  auto given =
      std::find(args.begin(), args.end(), (examples_dir() / "topology_clean.yaml").string());
  ASSERT_NE(given, args.end());
  *given = clean_file.string();
  Launch launch = varnit_clean_launch(args);
  launch.new_process_group = true;
  RunningProgram running(launch, outputs);
  EXPECT_EQ(running.wait(std::chrono::seconds(120)), 1)
      << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(running.stdout_text().find(kHoldLine), std::string::npos) << running.stdout_text();
  EXPECT_EQ(device_results(runinfo() / "results.yaml").at("sim-R1"), "failed");
  EXPECT_EQ(count(log(), "Stopped simulated device sim-R1."), 1u) << log();
}

TEST_F(BringUpRun, HelpModeShowsTheOrchestratorsOptionsAndStartsNoDevice) {
  Outcome outcome = run(varnit_clean_launch(bringup_args({"-help"})), outputs);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("Simulated topology options"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("-sim_fail {launch,ready,teardown}"), std::string::npos);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(fs::exists(final_testbed()));
}

// A refused orchestrator option ends the run with one readable line naming it, shown once: the
// screen holds the run's information before it and no error record, usage or trace, which go to
// the log (the worker shares the run's screen).
TEST_F(BringUpRun, AnOrchestratorThatCannotBeBuiltIsReportedInOneLine) {
  Outcome outcome = run(varnit_clean_launch(bringup_args({"-interactive", "yes"})), outputs);
  EXPECT_NE(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, "");
  const std::string report =
      "Failed to create the bringup worker: the orchestrator could not be built: ";
  EXPECT_EQ(count(outcome.out + outcome.err, "could not be built"), 1u) << outcome.out;

  std::vector<std::string> screen;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) screen.push_back(line);
  ASSERT_FALSE(screen.empty());
  const std::string& last = screen.back();
  EXPECT_EQ(last.rfind(report, 0), 0u) << outcome.out;
  EXPECT_NE(last.find("argument -interactive: invalid value: 'yes'"), std::string::npos) << last;
  // Before it: records of the run at INFO and the lines that continue them (banners, the clean
  // information); a line that starts a record of another level, a usage or a trace is a fault.
  const std::regex record_start(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %[\w.]+-(\w+): )");
  size_t info_records = 0;
  std::string out_of_place;
  for (size_t i = 0; i + 1 < screen.size(); ++i) {
    const std::string& line = screen[i];
    std::smatch header;
    bool misplaced = false;
    if (std::regex_search(line, header, record_start)) {
      misplaced = header[1] != "INFO";
      ++info_records;
    }
    for (const char* shown_elsewhere :
         {"usage:", "[-", "Traceback", "File \"", "During handling", "Error:", "-interactive"}) {
      misplaced = misplaced || line.find(shown_elsewhere) != std::string::npos;
    }
    if (misplaced) out_of_place += line + "\n";
  }
  EXPECT_EQ(out_of_place, "") << outcome.out;
  EXPECT_GT(info_records, 0u) << outcome.out;

  std::string log_text = log();
  EXPECT_NE(log_text.find("-ERROR: usage: varnit [-bringup_log_level"), std::string::npos)
      << log_text;
  size_t logged = log_text.find("The orchestrator object could not be built:");
  ASSERT_NE(logged, std::string::npos) << log_text;
  EXPECT_NE(log_text.find("Traceback (most recent call last):", logged), std::string::npos)
      << log_text;
  EXPECT_TRUE(recorded().empty());
}

TEST_F(BringUpRun, TwoRunsBackToBackEachLaunchTheirOwnTopology) {
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = bringup({"--runinfo-dir", (work / ("runinfo" + std::to_string(i))).string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(recorded().size(), 3u * (i + 1));
    expect_nothing_left();
  }
}

}  // namespace
}  // namespace wispen_e2e
