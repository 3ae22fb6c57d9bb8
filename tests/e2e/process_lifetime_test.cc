// Every process a run starts ends with the run, and an interrupted clean keeps the results it
// reached: end to end with the scripted test cleaner, which records every process it starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "example_fixture.h"
#include "varnit/core/value.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using varnit::testing::process_ended;

// A device's name and its script (YAML: a step name or a list of them).
using Scripts = std::vector<std::pair<std::string, std::string>>;

class ScriptedRun : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    environment["WISPEN_PLUGIN_PATH"] +=
        ":" + (binary_dir() / "wispen_test_plugins" / "scripted").string();
  }

  void TearDown() override {
    // Nothing a failed test left running outlives it.
    for (const auto& [who, pid] : recorded()) {
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
    ExampleRun::TearDown();
  }

  // `varnit clean` on a test bed of the devices of `scripts`, all cleaned by the scripted
  // cleaner, with `extra` arguments after the usual ones.
  Launch scripted_launch(const Scripts& scripts, const std::vector<std::string>& extra = {}) {
    std::string testbed = "testbed:\n  name: scripted\ndevices:\n";
    std::string names;
    std::string settings;
    for (const auto& [name, script] : scripts) {
      testbed += "  " + name + ": {os: simos, platform: simrouter, type: router}\n";
      names += (names.empty() ? "" : ", ") + name;
      settings += "  " + name + ": {script: " + script + "}\n";
    }
    std::string clean =
        "cleaners:\n  ScriptedClean:\n    module: wispen_tests.scripted\n    devices: [" + names +
        "]\n    pid_file: " + pid_file().string() + "\ndevices:\n" + settings;
    std::vector<std::string> args = {"--testbed-file", write("testbed.yaml", testbed).string(),
                                     "--clean-file",   write("clean.yaml", clean).string(),
                                     "--runinfo-dir",  (work / "runinfo").string(),
                                     "--archive-dir",  (work / "archive").string(),
                                     "--no-mail"};
    args.insert(args.end(), extra.begin(), extra.end());
    return varnit_clean_launch(args);
  }

  fs::path pid_file() const { return work / "pids.txt"; }

  // Puts a stand-in live log viewer first on PATH that records itself ("viewer -") and waits;
  // `deaf`, it ignores the terminate request.
  void use_fake_viewer(bool deaf) {
    fs::path fakebin = work / "fakebin";
    fs::create_directories(fakebin);
    std::ofstream(fakebin / "varnit")
        << "#!/bin/sh\n"
        << (deaf ? "trap '' TERM\n" : "") << "echo \"viewer - $$\" >> '" << pid_file().string()
        << "'\nexec sleep 300\n";
    fs::permissions(fakebin / "varnit", fs::perms::owner_all);
    environment["PATH"] = fakebin.string() + ":" + std::getenv("PATH");
  }

  // "<role> <device>" -> pid, for every process recorded in the pid file.
  std::map<std::string, pid_t> recorded() const {
    std::map<std::string, pid_t> processes;
    std::istringstream lines(read_file(pid_file()));
    std::string role;
    std::string device;
    pid_t pid;
    while (lines >> role >> device >> pid) processes[role + " " + device] = pid;
    return processes;
  }

  // Waits until the pid file names every process in `expected`.
  bool recorded_all(const std::vector<std::string>& expected) const {
    return eventually([&] {
      std::map<std::string, pid_t> processes = recorded();
      for (const std::string& who : expected) {
        if (!processes.contains(who)) return false;
      }
      return true;
    });
  }

  // Expects the results file to hold `results` (device -> result name), every aborted device with
  // `aborted_reason`, and the one results archive to hold that results file.
  void expect_results_kept(const std::map<std::string, std::string>& results,
                           const std::string& aborted_reason) const {
    fs::path results_file = runinfo() / "results.yaml";
    EXPECT_EQ(device_results(results_file), results);
    varnit::Value report = varnit::load_yaml_file(results_file.string());
    for (const varnit::Value& section :
         report["testsuites"][0]["plugins"][0]["sections"].as_list()) {
      if (section["result"] == varnit::Value("aborted")) {
        EXPECT_EQ(section["reason"], varnit::Value(aborted_reason)) << section["id"].as_text();
      }
    }
    std::vector<fs::path> zips = archives();
    ASSERT_EQ(zips.size(), 1u);
    auto archived = wispen::wispen_main::testing::by_name(
        wispen::wispen_main::testing::read_zip_file(zips[0].string()));
    EXPECT_EQ(archived["results.yaml"].data, read_file(results_file));
  }

  // Expects every recorded process to end, giving each a generous while; kills those that do not.
  void expect_all_ended() const {
    std::map<std::string, pid_t> processes = recorded();
    EXPECT_FALSE(processes.empty());
    for (const auto& [who, pid] : processes) {
      if (eventually([pid] { return process_ended(pid); }, 30s)) continue;
      ADD_FAILURE() << who << " (" << pid << ") still runs";
      ::kill(pid, SIGKILL);
    }
  }
};

TEST_F(ScriptedRun, EveryProcessACleanStartsEndsWithTheRun) {
  struct Case {
    const char* device;
    const char* script;
    const char* result;
    const char* left_behind;  // the role of the process the worker leaves running, if any
  };
  const Case cases[] = {
      {"returns", "return", "passed", nullptr},
      {"raises", "raise", "failed", nullptr},
      {"kills_itself", "kill", "errored", nullptr},
      {"leaves_a_child", "[fork, return]", "passed", "child"},
      {"leaves_a_daemon", "[daemon, raise]", "failed", "daemon"},
      {"leaves_a_deaf_child", "[fork_deaf, kill]", "errored", "deaf_child"},
  };
  Scripts scripts;
  std::map<std::string, std::string> results;
  std::vector<std::string> processes;
  for (const Case& c : cases) {
    scripts.emplace_back(c.device, c.script);
    results[c.device] = c.result;
    processes.push_back(std::string("worker ") + c.device);
    if (c.left_behind) processes.push_back(std::string(c.left_behind) + " " + c.device);
  }
  Outcome outcome = run(scripted_launch(scripts), outputs);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(device_results(runinfo() / "results.yaml"), results);
  std::vector<std::string> seen;
  for (const auto& [who, pid] : recorded()) seen.push_back(who);
  std::sort(processes.begin(), processes.end());
  EXPECT_EQ(seen, processes);
  expect_all_ended();
}

// A worker in debug mode asks at the terminal before it goes on: it must still be able to read it.
TEST_F(ScriptedRun, ADebugRunOnATerminalReachesTheWorkersPrompt) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "this machine makes no pseudo-terminals";
  TerminalProgram program(scripted_launch({{"raises", "[fork, raise]"}}, {"--debug"}));
  ASSERT_TRUE(program.wait_for_output("before going on? [y/N]")) << program.output();
  program.type("n\n");
  EXPECT_EQ(program.wait(), 1) << program.output();
  EXPECT_NE(program.output().find("scripted failure of raises"), std::string::npos);
  EXPECT_NE(program.output().find("Clean finished!"), std::string::npos) << program.output();
  expect_all_ended();
}

// Control-C at the terminal reaches the workers with the main process; the devices that finished
// keep their results and the others are aborted, in the run directory and in the archive.
TEST_F(ScriptedRun, ControlCAbortsTheRunningDevicesAndKeepsTheFinishedResults) {
  if (!pseudo_terminals_available()) GTEST_SKIP() << "this machine makes no pseudo-terminals";
  TerminalProgram program(scripted_launch({{"done1", "return"},
                                           {"done2", "return"},
                                           {"hangs", "hang"},
                                           {"hangs_with_child", "[fork, hang]"},
                                           {"hangs_with_daemon", "[daemon, hang]"}}));
  for (const std::string device : {"done1", "done2"}) {
    ASSERT_TRUE(program.wait_for_output("Device '" + device + "' clean passed"))
        << program.output();
  }
  ASSERT_TRUE(recorded_all({"worker hangs", "child hangs_with_child", "daemon hangs_with_daemon"}));
  program.type("\x03");
  EXPECT_EQ(program.wait(), 1) << program.output();
  // The worker took Control-C itself, before the engine could end it.
  EXPECT_NE(program.output().find("Device 'hangs' clean interrupted (killed by signal 2 (SIGINT))"),
            std::string::npos)
      << program.output();

  expect_results_kept({{"done1", "passed"},
                       {"done2", "passed"},
                       {"hangs", "aborted"},
                       {"hangs_with_child", "aborted"},
                       {"hangs_with_daemon", "aborted"}},
                      "interrupted");
  expect_all_ended();
}

// A second Control-C while the running devices are being settled (their workers ignore the
// first and take the grace after SIGTERM) is left for the next step: every running device is
// still aborted and the results file written.
TEST_F(ScriptedRun, ASecondControlCDoesNotCutTheSettlingShort) {
  RunningProgram running(
      scripted_launch({{"done", "return"}, {"deaf1", "[deaf, hang]"}, {"deaf2", "[deaf, hang]"}}),
      outputs);
  ASSERT_TRUE(recorded_all({"worker done", "worker deaf1", "worker deaf2"}))
      << running.stdout_text();
  ASSERT_TRUE(eventually([&] {
    return running.stdout_text().find("Device 'done' clean passed") != std::string::npos;
  })) << running.stdout_text();
  ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
  // The engine is ending the workers: the second Control-C comes within their grace.
  ASSERT_TRUE(recorded_all({"sigterm deaf1", "sigterm deaf2"})) << running.stdout_text();
  ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();

  EXPECT_EQ(running.stdout_text().find("Cannot write the results file"), std::string::npos)
      << running.stdout_text();
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"done", "passed"}, {"deaf1", "aborted"}, {"deaf2", "aborted"}}));
  expect_all_ended();
}

// A signal that ends the run, sent to the main process alone, during the clean.
struct EndingSignal {
  int signo;
  const char* reason;  // of the devices it aborts
  const char* name;
};

// Control-C, or a request to end the run (a CI job cancelled or timed out: SIGTERM; a closed
// terminal: SIGHUP), sent to the main process during the clean: the devices that finished keep
// their results and the running ones are aborted, the results file and the archive are written,
// nothing is left running or in the temporary area, and the run goes on to its end.
class EndedClean : public ScriptedRun, public ::testing::WithParamInterface<EndingSignal> {
 protected:
  varnit::testing::ScopedSubreaper subreaper_;  // what the run leaves behind comes to the test
};

TEST_P(EndedClean, KeepsTheResultsReachedAndLeavesNothingRunning) {
  const EndingSignal& ending = GetParam();
  use_fake_viewer(false);
  RunningProgram running(scripted_launch({{"done", "return"},
                                          {"hangs", "hang"},
                                          {"hangs_with_child", "[fork, hang]"},
                                          {"hangs_with_daemon", "[daemon, hang]"}},
                                         {"--liveview"}),
                         outputs);
  ASSERT_TRUE(recorded_all(
      {"worker hangs", "child hangs_with_child", "daemon hangs_with_daemon", "viewer -"}))
      << running.stdout_text();
  ASSERT_TRUE(eventually([&] {
    return running.stdout_text().find("Device 'done' clean passed") != std::string::npos;
  })) << running.stdout_text();
  ASSERT_EQ(::kill(running.pid(), ending.signo), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();

  expect_results_kept({{"done", "passed"},
                       {"hangs", "aborted"},
                       {"hangs_with_child", "aborted"},
                       {"hangs_with_daemon", "aborted"}},
                      ending.reason);
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  expect_all_ended();
  EXPECT_TRUE(eventually([] { return running_children().empty(); }))
      << "a process of the run is left";
}

INSTANTIATE_TEST_SUITE_P(SentToTheMainProcess, EndedClean,
                         ::testing::Values(EndingSignal{SIGINT, "interrupted", "SIGINT"},
                                           EndingSignal{SIGTERM, "terminated", "SIGTERM"},
                                           EndingSignal{SIGHUP, "terminated", "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Control-C or a request to end the run during the first of several groups: every device the run
// was to clean is in the results file, those of the later groups aborted as never started.
class EndedFirstGroup : public ScriptedRun, public ::testing::WithParamInterface<EndingSignal> {
 protected:
  varnit::testing::ScopedSubreaper subreaper_;  // what the run leaves behind comes to the test
};

TEST_P(EndedFirstGroup, EveryDeviceOfTheRunIsInTheResults) {
  const EndingSignal& ending = GetParam();
  RunningProgram running(
      scripted_launch({{"D1", "hang"}, {"D2", "hang"}, {"D3", "return"}, {"D4", "return"}},
                      {"--clean-devices", "[[D1, D2], D3, D4]"}),
      outputs);
  ASSERT_TRUE(recorded_all({"worker D1", "worker D2"})) << running.stdout_text();
  ASSERT_EQ(::kill(running.pid(), ending.signo), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();

  std::map<std::string, std::string> written;
  varnit::Value report = varnit::load_yaml_file((runinfo() / "results.yaml").string());
  for (const varnit::Value& section : report["testsuites"][0]["plugins"][0]["sections"].as_list()) {
    written[section["id"].as_text()] =
        section["result"].as_text() + ": " + section.get("reason", "").as_text();
  }
  std::string aborted = std::string("aborted: ") + ending.reason;
  std::string never_started = std::string("aborted: never started: the run was ") + ending.reason;
  EXPECT_EQ(written,
            (std::map<std::string, std::string>{
                {"D1", aborted}, {"D2", aborted}, {"D3", never_started}, {"D4", never_started}}));
  EXPECT_EQ(read_file(pid_file()).find("worker D3"), std::string::npos) << "D3 was cleaned";
  expect_all_ended();
}

INSTANTIATE_TEST_SUITE_P(SentToTheMainProcess, EndedFirstGroup,
                         ::testing::Values(EndingSignal{SIGINT, "interrupted", "ControlC"},
                                           EndingSignal{SIGTERM, "terminated", "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program `name` as found on PATH, or an empty path.
fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Under a limit on the user's processes that leaves room for a few workers at a time, every device
// of a large group is cleaned all the same: a refused fork waits for a running worker to end. The
// limit holds only for a user without the privilege to pass it, so the run gets a user of its own,
// which only root can give it.
TEST_F(ScriptedRun, AProcessLimitMakesWorkersWaitInsteadOfFailing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user of its own";
  fs::path setpriv = on_path("setpriv");
  fs::path prlimit = on_path("prlimit");
  if (setpriv.empty() || prlimit.empty()) GTEST_SKIP() << "needs setpriv and prlimit";
  Scripts scripts;
  std::map<std::string, std::string> results;
  for (int i = 0; i < 40; ++i) {
    std::string name = "dev" + std::to_string(i);
    scripts.emplace_back(name, "return");
    results[name] = "passed";
  }
  // That user may not reach the build (a checkout under a directory only its owner can enter):
  // the run uses a copy beside its files.
  Launch launch = with_build_copied(scripted_launch(scripts), work.parent_path() / "build");
  // A user and group no process has: the limit counts the run's processes alone.
  uid_t user = 1500000000 + static_cast<uid_t>(::getpid());
  for (const auto& entry : fs::recursive_directory_iterator(work.parent_path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
  ASSERT_EQ(::chown(work.parent_path().c_str(), user, user), 0);
  std::string id = std::to_string(user);
  launch.argv.insert(launch.argv.begin(), {setpriv.string(), "--reuid=" + id, "--regid=" + id,
                                           "--clear-groups", prlimit.string(), "--nproc=10"});
  launch.environment["USER"] = launch.environment["LOGNAME"] = "limited";  // a user no file names
  // The leak check at exit starts a task of its own, which the limit may refuse.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  launch.environment["ASAN_OPTIONS"] =
      std::string(sanitizer ? sanitizer : "") + (sanitizer ? ":" : "") + "detect_leaks=0";
  Outcome outcome = run(launch, outputs);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(device_results(runinfo() / "results.yaml"), results) << outcome.out;
  EXPECT_NE(outcome.out.find("trying again once a running worker has ended"), std::string::npos)
      << "no fork was refused: the limit shows nothing";
}

// The OOM killer, or a CI runner past its grace, kills the main process: the workers and the live
// log viewer end with it, and the report server, once it has ended, has left no socket directory
// in the temporary area.
TEST_F(ScriptedRun, WorkersTheViewerAndTheReportServerEndWithAKilledMainProcess) {
  use_fake_viewer(false);
  RunningProgram running(scripted_launch({{"hangs1", "hang"}, {"hangs2", "hang"}}, {"--liveview"}),
                         outputs);
  ASSERT_TRUE(recorded_all({"worker hangs1", "worker hangs2", "viewer -"}))
      << read_file(pid_file()) << running.stdout_text() << running.stderr_text();
  auto report_directories = [this] {
    std::vector<std::string> found;
    for (const std::string& entry : tmp_entries()) {
      if (entry.starts_with("varnit-report-")) found.push_back(entry);
    }
    return found;
  };
  ASSERT_EQ(report_directories().size(), 1u) << "the run has no report socket directory";
  ASSERT_EQ(::kill(running.pid(), SIGKILL), 0);
  EXPECT_EQ(running.wait(60s), -1);
  expect_all_ended();
  EXPECT_TRUE(eventually([&] { return report_directories().empty(); }))
      << "left behind: " << report_directories().front();
}

// The viewer is asked to end after the clean, and again when the run ends without its closing
// steps; one that ignores the request is killed all the same.
TEST_F(ScriptedRun, AViewerThatIgnoresTheTerminateRequestEndsWithTheRun) {
  use_fake_viewer(true);
  struct Case {
    const char* script;
    int exit_code;
  };
  for (const Case& c : {Case{"return", 0}, Case{"raise", 1}}) {
    fs::remove(pid_file());
    Outcome outcome = run(scripted_launch({{"device", c.script}}, {"--liveview"}), outputs);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.out << outcome.err;
    ASSERT_TRUE(recorded().contains("viewer -")) << read_file(pid_file()) << outcome.out;
    expect_all_ended();
  }
}

}  // namespace
}  // namespace wispen_e2e
