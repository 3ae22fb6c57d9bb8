// Input that would take all the memory, and memory that runs out: a run neither takes the
// machine's memory nor crashes. Aliases past the bound end the set-up at once, naming the alias; a
// run whose memory runs out ends with one line naming what it was doing, exit code 1, and the
// run-information directory written as far as the run reached. Every run here is held under a
// memory bound by the sanitizer, so that a regression fails the test instead of the machine.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "example_fixture.h"
#include "varnit/testing/yaml_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// This process's sanitizer options with `extra` added.
std::string sanitizer_options(const std::string& extra) {
  const char* own = std::getenv("ASAN_OPTIONS");
  return (own && *own ? std::string(own) + ":" : std::string()) + extra;
}

size_t lines_of(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ExhaustionRun : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    // Past 1 GiB the sanitizer ends the run.
    environment["ASAN_OPTIONS"] = sanitizer_options("hard_rss_limit_mb=1024");
  }

  // `varnit clean` on the test bed and clean file given, with the run-information directory in
  // the working directory.
  Outcome clean(const fs::path& testbed, const fs::path& clean_file) {
    return run(varnit_clean_launch({"--testbed-file", testbed.string(), "--clean-file",
                                    clean_file.string(), "--runinfo-dir",
                                    (work / "runinfo").string(), "--no-mail"}),
               outputs);
  }
};

// Aliases that stand for gigabytes in a few kilobytes: ten aliases a level over 4096 characters,
// six levels. The first alias of the fourth level (its line's column 10) passes 8 MiB.
TEST_F(ExhaustionRun, AliasesPastTheBoundEndTheSetUpAtTheAliasThatPassesIt) {
  std::string levels = wispen_test::alias_levels(6);
  std::string example_testbed = read_file(examples_dir() / "testbed.yaml");
  std::string example_clean = read_file(examples_dir() / "clean.yaml");
  fs::path testbed = write("testbed.yaml", example_testbed + levels);
  fs::path clean_file = write("clean.yaml", example_clean + levels);
  struct Case {
    const char* what;
    fs::path testbed;
    fs::path clean_file;
    std::string refused;  // where, in the file that holds the aliases
    const char* subject;  // of the bound
  } cases[] = {
      {"clean file", examples_dir() / "testbed.yaml", clean_file,
       fmt::format("{}:{}:10", clean_file.string(), lines_of(example_clean) + 5),
       "the clean information"},
      {"test-bed file", testbed, examples_dir() / "clean.yaml",
       fmt::format("{}:{}:10", testbed.string(), lines_of(example_testbed) + 5), "it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work / "runinfo");
    Outcome outcome = clean(c.testbed, c.clean_file);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
    std::string error = fmt::format(
        "{}: document refused: its aliases expand {} past both 8 MiB (8388608 bytes) and 100 "
        "times the ",
        c.refused, c.subject);
    EXPECT_THAT(outcome.out, HasSubstr(error)) << outcome.err;
    EXPECT_THAT(read_file(runinfo() / "Wispen.log"), HasSubstr(error));
    EXPECT_FALSE(fs::exists(runinfo() / "testbed.clean.extended.yaml"));
  }
}

// Memory runs out while the clean file is read: the sanitizer refuses any allocation past 2 MiB,
// and reading a clean file of 3 MiB needs one.
TEST_F(ExhaustionRun, RunningOutOfMemoryEndsTheRunWithOneLineNamingWhatItWasDoing) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the allocation bound is the sanitizer's";
#endif
  environment["ASAN_OPTIONS"] = sanitizer_options(
      "hard_rss_limit_mb=1024:allocator_may_return_null=1:max_allocation_size_mb=2");
  std::string notes = "notes: " + std::string(size_t{3} << 20, 'n') + "\n";
  fs::path clean_file = write("clean.yaml", read_file(examples_dir() / "clean.yaml") + notes);
  Outcome outcome = clean(examples_dir() / "testbed.yaml", clean_file);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
  std::string line =
      "Wispen has failed at an early stage (main) with the following error:\r\n\r\nout of memory "
      "while loading the clean file '" +
      clean_file.string() + "'\nTraceback";
  EXPECT_THAT(outcome.out, HasSubstr(line)) << outcome.err;
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR: AddressSanitizer")));
  // The run-information directory holds what the run reached: its log, the environment file and
  // the copies of the inputs.
  EXPECT_THAT(read_file(runinfo() / "Wispen.log"), HasSubstr(line));
  for (const char* file : {"env.txt", "testbed.static.yaml", "testbed.clean.yaml"}) {
    EXPECT_TRUE(fs::exists(runinfo() / file)) << file;
  }
  EXPECT_THAT(outcome.out, Not(HasSubstr("Clean Information")));
}

}  // namespace
}  // namespace wispen_e2e
