// The scripts a newcomer runs first: the examples' summaries, run from an installation, and what
// the build scripts do: the job limits they honour, the installation they make and the examples
// they start on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "example_fixture.h"
#include "installation.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// The clean example's summary says where the run's ZIP archive went (a year-month folder under
// the archive directory, with a time stamp of its own) and that every device passed.
TEST_F(Installation, CleanExampleSummaryShowsTheArchiveAndTheVerdict) {
  fs::path example_work = work / "example-run";
  Outcome outcome = run_example("run.sh", example_work);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::smatch shown;
  ASSERT_TRUE(
      std::regex_search(outcome.out, shown, std::regex("\nresults archive: +(/[^\n]*\\.zip)\n")))
      << outcome.out;
  fs::path archive = shown[1].str();
  EXPECT_TRUE(fs::is_regular_file(archive)) << archive;
  EXPECT_EQ(archive.parent_path().parent_path(), example_work / "archive");
  EXPECT_NE(outcome.out.find("\n  SW1: passed\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\nevery device passed\n"), std::string::npos) << outcome.out;
}

// The bring-up example's summary says, as the clean example's does, whether every device passed,
// and that none of the devices it launched is left; all of its files go to its work directory.
TEST_F(Installation, BringupExampleSummarySaysWhetherEveryDevicePassed) {
  fs::path example_work = work / "example-bringup";
  Outcome outcome = run_example("run_bringup.sh", example_work);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("\nevery device passed\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\nno launched device is left running\n"), std::string::npos)
      << outcome.out;
  EXPECT_TRUE(fs::is_regular_file(example_work / "launched-testbed.yaml"));
  EXPECT_FALSE(fs::exists(work / "launched.yaml"));
  EXPECT_FALSE(fs::exists(work / "simtopology"));
}

// The verdict line of the shared summary, on results written for the case.
TEST_F(ExampleRun, SummaryPassesOnlyARunWhoseEveryDevicePassed) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> results;  // one per device; none: no results file
    const char* verdict;
  };
  const Case cases[] = {
      {"all passed", 0, {"passed", "passed"}, "every device passed"},
      {"one failed", 0, {"passed", "failed"}, "not every device passed"},
      {"one errored", 0, {"errored", "passed"}, "not every device passed"},
      {"run failed", 1, {"passed", "passed"}, "not every device passed"},
      {"no results", 0, {}, "not every device passed"},
  };
  for (const Case& c : cases) {
    fs::path run_work = work / "summary";
    fs::remove_all(run_work);
    fs::path runinfo = run_work / "runinfo" / "Wispen_1";
    fs::create_directories(runinfo);
    if (!c.results.empty()) {
      std::ofstream results(runinfo / "results.yaml");
      results << "testsuites:\n- plugins:\n  - sections:\n";
      for (size_t i = 0; i < c.results.size(); ++i) {
        results << "    - id: D" << i << "\n      result: " << c.results[i] << "\n";
      }
    }
    Outcome outcome = run({.argv = {"/bin/bash", "-c", ". \"$0\"; summary_results \"$1\" \"$2\"",
                                    (examples_dir() / "summary.sh").string(),
                                    std::to_string(c.status), run_work.string()},
                           .cwd = work},
                          outputs);
    ASSERT_EQ(outcome.exit_code, 0) << c.name << outcome.err;
    std::string last = outcome.out.substr(outcome.out.rfind('\n', outcome.out.size() - 2) + 1);
    EXPECT_EQ(last, std::string(c.verdict) + "\n") << c.name << ":\n" << outcome.out;
  }
}

// One call of cmake or ctest that a build script made: the job cap it saw, its arguments.
struct ToolCall {
  std::string tool;
  std::string level;
  std::vector<std::string> args;
};

// scripts/test.sh and scripts/run_example.sh, copied into a scratch tree whose set-up, examples,
// cmake and ctest only record how they were called.
class BuildScripts : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    tree = work / "tree";
    fs::create_directories(tree / "scripts");
    fs::create_directories(tree / "examples");
    fs::create_directories(tree / "fakebin");
    for (const char* script :
         {"test.sh", "run_example.sh", "parallel_levels.sh", "skipped_reasons.sh"}) {
      fs::copy_file(source_dir() / "scripts" / script, tree / "scripts" / script);
    }
    stub("scripts/setup.sh", "");
    stub("examples/run.sh", "echo \"run.sh $*\"\n");
    stub("examples/run_bringup.sh", "echo \"run_bringup.sh $*\"\n");
    stub("fakebin/cmake",
         "echo \"cmake ${CMAKE_BUILD_PARALLEL_LEVEL-unset} $*\" >> \"$RECORD\"\n"
         "while [ $# -gt 0 ]; do [ \"$1\" = -B ] && mkdir -p \"$2\"; shift; done\n");
    stub("fakebin/ctest", "echo \"ctest ${CTEST_PARALLEL_LEVEL-unset} $*\" >> \"$RECORD\"\n");
    environment["PATH"] = (tree / "fakebin").string() + ":" + std::getenv("PATH");
    environment["RECORD"] = (work / "record.txt").string();
    Outcome counted = run({.argv = {"/usr/bin/nproc"}, .cwd = work}, outputs);
    processors = counted.out.substr(0, counted.out.find('\n'));
  }

  void stub(const std::string& name, const std::string& body) {
    std::ofstream(tree / name) << "#!/bin/sh\n" << body;
    fs::permissions(tree / name, fs::perms::owner_all);
  }

  // Runs the script; returns its calls of cmake and ctest, its output in `out` (and its exit code
  // in `exit_code`; without it the script must end with 0).
  std::vector<ToolCall> calls_of(const std::string& script, bool levels_set,
                                 std::string* out = nullptr, int* exit_code = nullptr) {
    fs::remove(work / "record.txt");
    Launch launch{.argv = {(tree / "scripts" / script).string()},
                  .cwd = work,
                  .environment = environment,
                  .unset = {"CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL"}};
    if (levels_set) {
      launch.unset.clear();
      launch.environment["CMAKE_BUILD_PARALLEL_LEVEL"] = "3";
      launch.environment["CTEST_PARALLEL_LEVEL"] = "2";
    }
    Outcome outcome = run(launch, outputs);
    if (exit_code) {
      *exit_code = outcome.exit_code;
    } else {
      EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    }
    if (out) *out = outcome.out;
    std::vector<ToolCall> calls;
    std::istringstream lines(read_file(work / "record.txt"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      ToolCall call;
      words >> call.tool >> call.level;
      for (std::string word; words >> word;) call.args.push_back(word);
      calls.push_back(std::move(call));
    }
    return calls;
  }

  fs::path tree;
  std::string processors;
};

bool has_arg(const ToolCall& call, const std::string& arg) {
  return std::find(call.args.begin(), call.args.end(), arg) != call.args.end();
}

// The argument after `option` in `call` ("" when absent).
std::string arg_after(const ToolCall& call, const std::string& option) {
  auto found = std::find(call.args.begin(), call.args.end(), option);
  return found == call.args.end() || found + 1 == call.args.end() ? "" : *(found + 1);
}

// The caps are used when set, and the number of processors when not; no -j overrides them.
TEST_F(BuildScripts, JobLimitsComeFromTheEnvironmentElseTheProcessors) {
  ASSERT_FALSE(processors.empty());
  for (const char* script : {"test.sh", "run_example.sh"}) {
    for (bool levels_set : {true, false}) {
      SCOPED_TRACE(std::string(script) + (levels_set ? " with caps" : " without caps"));
      std::vector<ToolCall> calls = calls_of(script, levels_set);
      int builds = 0, test_runs = 0;
      for (const ToolCall& call : calls) {
        builds += call.tool == "cmake" && has_arg(call, "--build");
        test_runs += call.tool == "ctest";
        EXPECT_EQ(call.level, call.tool == "ctest" ? (levels_set ? "2" : processors)
                                                   : (levels_set ? "3" : processors))
            << call.tool;
        for (const std::string& arg : call.args) {
          EXPECT_FALSE(arg.starts_with("-j") || arg.starts_with("--parallel")) << arg;
        }
      }
      EXPECT_GE(builds, 1);
      EXPECT_EQ(test_runs, std::string(script) == "test.sh" ? 1 : 0);
    }
  }
}

// ctest names skipped tests only: the test command ends by saying why each one was skipped, and
// still ends as ctest did.
TEST_F(BuildScripts, TheTestCommandSaysWhyEachSkippedTestWasSkipped) {
  const std::string log =
      "1/3 Testing: Mounts.SmallFileSystem\n"
      "Output:\n"
      "[ RUN      ] Mounts.SmallFileSystem\n"
      "/src/kept_files_test.cc:199: Skipped\n"
      "no small file system can be mounted here (Operation not permitted)\n"
      "[  SKIPPED ] Mounts.SmallFileSystem (0 ms)\n"
      "2/3 Testing: Plain.Passes\n"
      "[ RUN      ] Plain.Passes\n"
      "[       OK ] Plain.Passes (0 ms)\n"
      "3/3 Testing: Users.Other\n"
      "/src/command_line_test.cc:139: Skipped\n"
      "\n"
      "[  SKIPPED ] Users.Other (0 ms)\n";
  for (int ctest_exit : {0, 8}) {
    SCOPED_TRACE("ctest ends with " + std::to_string(ctest_exit));
    stub("fakebin/ctest", "mkdir -p Testing/Temporary\nprintf '" + log +
                              "' > Testing/Temporary/LastTest.log\nexit " +
                              std::to_string(ctest_exit) + "\n");
    std::string out;
    int exit_code = -1;
    calls_of("test.sh", false, &out, &exit_code);
    EXPECT_EQ(exit_code, ctest_exit) << out;
    EXPECT_EQ(out,
              "Skipped Mounts.SmallFileSystem: no small file system can be mounted here "
              "(Operation not permitted)\n"
              "Skipped Users.Other: (no reason given)\n");
  }
}

// run_example.sh installs what it built and starts both examples, each announced by a line, on
// that installation, with their work directories in the build directory.
TEST_F(BuildScripts, RunExampleStartsBothExamplesOnTheInstallation) {
  std::string out;
  std::vector<ToolCall> calls = calls_of("run_example.sh", false, &out);
  std::string built, installed_from, prefix;
  for (const ToolCall& call : calls) {
    if (has_arg(call, "--build")) built = arg_after(call, "--build");
    if (has_arg(call, "--install")) {
      EXPECT_FALSE(built.empty()) << "installed before building";
      installed_from = arg_after(call, "--install");
      prefix = arg_after(call, "--prefix");
    }
  }
  ASSERT_FALSE(prefix.empty()) << "no cmake --install with a --prefix";
  EXPECT_EQ(installed_from, built);
  std::smatch shown;
  ASSERT_TRUE(std::regex_match(
      out, shown,
      std::regex("=== Example 1 of 2: clean of the example test bed \\(examples/run.sh\\)\n"
                 "run.sh (\\S+) (\\S+)\n"
                 "\n"
                 "=== Example 2 of 2: bring-up, clean and teardown of a dynamic topology "
                 "\\(examples/run_bringup.sh\\)\n"
                 "run_bringup.sh (\\S+) (\\S+)\n")))
      << out;
  EXPECT_EQ(shown[1].str(), prefix);
  EXPECT_EQ(shown[3].str(), prefix);
  for (int work_dir : {2, 4}) {
    EXPECT_TRUE(shown[work_dir].str().starts_with(built + "/")) << shown[work_dir];
  }
}

}  // namespace
}  // namespace wispen_e2e
