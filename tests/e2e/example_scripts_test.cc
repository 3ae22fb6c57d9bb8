// The scripts a newcomer runs first: the clean example's summary, and the build scripts' job
// limits and the way they introduce the two examples.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "example_fixture.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// The clean example's summary says where the run's ZIP archive went: a year-month folder under
// the archive directory, with a time stamp of its own.
TEST_F(ExampleRun, CleanExampleSummaryShowsTheArchive) {
  // A build directory of the example's shape over this build's programs and plug-ins.
  fs::path build = work / "build";
  fs::create_directories(build);
  fs::create_directory_symlink(binary_dir() / "bin", build / "bin");
  fs::create_directory_symlink(binary_dir() / "examples", build / "examples");

  Outcome outcome =
      run({.argv = {"/bin/bash", (examples_dir() / "run.sh").string(), build.string()},
           .cwd = work,
           .environment = environment},
          outputs);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::smatch shown;
  ASSERT_TRUE(
      std::regex_search(outcome.out, shown, std::regex("\nresults archive: +(/[^\n]*\\.zip)\n")))
      << outcome.out;
  fs::path archive = shown[1].str();
  EXPECT_TRUE(fs::is_regular_file(archive)) << archive;
  EXPECT_EQ(archive.parent_path().parent_path(), build / "example-run" / "archive");
}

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
    for (const char* script : {"test.sh", "run_example.sh", "parallel_levels.sh"}) {
      fs::copy_file(source_dir() / "scripts" / script, tree / "scripts" / script);
    }
    stub("scripts/setup.sh", "");
    stub("examples/run.sh", "echo \"run.sh $1\"\n");
    stub("examples/run_bringup.sh", "echo \"run_bringup.sh $1\"\n");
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

  // Runs the script; returns its record of cmake and ctest calls, its output in `out`.
  std::string record_of(const std::string& script, bool levels_set, std::string* out = nullptr) {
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
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    if (out) *out = outcome.out;
    return read_file(work / "record.txt");
  }

  fs::path tree;
  std::string processors;
};

// The caps are used when set, and the number of processors when not; no -j overrides them.
TEST_F(BuildScripts, JobLimitsComeFromTheEnvironmentElseTheProcessors) {
  ASSERT_FALSE(processors.empty());
  for (bool levels_set : {true, false}) {
    const std::string build = levels_set ? "3" : processors;
    const std::string tests = levels_set ? "2" : processors;
    EXPECT_EQ(record_of("test.sh", levels_set),
              "cmake " + build +
                  " -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWISPEN_SANITIZE=ON "
                  "-DWISPEN_TESTS=ON\n"
                  "cmake " +
                  build +
                  " --build build/asan\n"
                  "ctest " +
                  tests + " --output-on-failure --timeout 300\n")
        << "levels set: " << levels_set;
    EXPECT_EQ(record_of("run_example.sh", levels_set),
              "cmake " + build +
                  " -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
                  "-DWISPEN_TESTS=OFF\n"
                  "cmake " +
                  build + " --build build/release\n")
        << "levels set: " << levels_set;
  }
}

// A line says which example starts, before each of the two.
TEST_F(BuildScripts, RunExampleSaysWhichExampleStarts) {
  std::string out;
  record_of("run_example.sh", false, &out);
  EXPECT_EQ(out,
            "=== Example 1 of 2: clean of the example test bed (examples/run.sh)\n"
            "run.sh build/release\n"
            "\n"
            "=== Example 2 of 2: bring-up, clean and teardown of a dynamic topology "
            "(examples/run_bringup.sh)\n"
            "run_bringup.sh build/release\n");
}

}  // namespace
}  // namespace wispen_e2e
