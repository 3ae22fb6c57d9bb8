// Input that would take all the memory, and memory that runs out: a run neither takes the
// machine's memory nor crashes. Aliases past the bound end the set-up at once, naming the alias; a
// run whose memory runs out in any of its processes says what ran out, ends with exit code 0, 1 or
// 130 (never a signal), and keeps every result it reached. Every run here is held under a memory
// bound by the sanitizer, so that a regression fails the test instead of the machine, and runs
// with the exhaustion preload (exhaustion_preload.cc): operator new throws std::bad_alloc as in a
// release build, and each process's heap may be bounded.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "example_fixture.h"
#include "varnit/testing/yaml_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// This process's sanitizer options with `extra` added, and those the preload needs.
std::string sanitizer_options(const std::string& extra) {
  const char* own = std::getenv("ASAN_OPTIONS");
  // The preloaded library comes before the sanitizer's runtime; past 1 GiB the sanitizer ends
  // the run.
  return (own && *own ? std::string(own) + ":" : std::string()) +
         "verify_asan_link_order=0:hard_rss_limit_mb=1024" + (extra.empty() ? "" : ":" + extra);
}

size_t lines_of(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ExhaustionRun : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    environment["LD_PRELOAD"] = WISPEN_EXHAUSTION_PRELOAD;
    environment["ASAN_OPTIONS"] = sanitizer_options("");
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
  environment["ASAN_OPTIONS"] =
      sanitizer_options("allocator_may_return_null=1:max_allocation_size_mb=2");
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
  // the copy of the test bed. The clean file is kept as it was loaded, and it never was.
  EXPECT_THAT(read_file(runinfo() / "Wispen.log"), HasSubstr(line));
  for (const char* file : {"env.txt", "testbed.static.yaml"}) {
    EXPECT_TRUE(fs::exists(runinfo() / file)) << file;
  }
  EXPECT_FALSE(fs::exists(runinfo() / "testbed.clean.yaml"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("Clean Information")));
}

// The archive step needs the ZIP library: opened at start, while memory is there, it is mapped in
// every worker of the clean step (a fork of the main process), as the worker's memory map shows.
TEST_F(ExhaustionRun, TheArchiveLibraryIsOpenBeforeTheCleanStarts) {
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  fs::path maps = work / "maps.txt";
  fs::path clean_file = write("clean.yaml", fmt::format("cleaners:\n  ProbeClean: {{module: "
                                                        "wispen_tests.probe, devices: [R1]}}\n"
                                                        "devices:\n  R1: {{maps: {}}}\n",
                                                        maps.string()));
  Outcome outcome = clean(examples_dir() / "testbed.yaml", clean_file);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_THAT(read_file(maps), HasSubstr("/libzip.so"));
}

// One input of the sweep, and the bound on the heap of each process of its run.
struct Load {
  const char* name;
  int devices;
  int report_mib;    // results each device's clean adds to the report
  int platform_kib;  // a value of the devices' platform settings: in each device's clean data
  int hog_mib;       // memory the first device's clean takes (past any bound: a bomb)
  int heap_limit_mib;
};

class AddressSpaceSweep : public ExhaustionRun, public ::testing::WithParamInterface<Load> {
 protected:
  // The test bed and clean file of `load`: devices d001, d002 ... cleaned by the probe.
  Outcome clean_load(const Load& load) {
    std::string testbed = "testbed:\n  name: sweep\ndevices:\n";
    std::string settings =
        "cleaners:\n  ProbeClean: {module: wispen_tests.probe, platforms: [simrouter]}\n";
    if (load.platform_kib > 0) {
      settings += fmt::format("platforms:\n  simrouter: {{blob: {}}}\n",
                              std::string(size_t(load.platform_kib) << 10, 'p'));
    }
    settings += "devices:\n";
    for (int i = 1; i <= load.devices; ++i) {
      testbed += fmt::format("  d{:03}: {{os: simos, platform: simrouter, type: router}}\n", i);
      settings += fmt::format("  d{:03}: {{report_mib: {}, hog_mib: {}}}\n", i, load.report_mib,
                              i == 1 ? load.hog_mib : 0);
    }
    return clean(write("testbed.yaml", testbed), write("clean.yaml", settings));
  }
};

// An address-space limit on every process of the run, as far as a sanitizer build can have one
// (each process's heap bounded): whatever runs out, the run says what, ends with 0, 1 or 130, and
// when every device's clean ended, the report holds every result.
TEST_P(AddressSpaceSweep, WhatRunsOutIsSaidAndNoResultReachedIsLost) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the allocations fail as bound by the sanitizer's allocator";
#endif
  const Load& load = GetParam();
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  environment["WISPEN_TEST_HEAP_LIMIT"] = std::to_string(size_t(load.heap_limit_mib) << 20);
  environment["ASAN_OPTIONS"] = sanitizer_options("allocator_may_return_null=1");
  Outcome outcome = clean_load(load);
  std::string shown = outcome.out + outcome.err;
  EXPECT_THAT(outcome.exit_code, AnyOf(0, 1, 130)) << shown;
  EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR: AddressSanitizer")));
  if (outcome.exit_code != 0) {
    EXPECT_THAT(shown, HasSubstr("out of memory while"));
  } else {
    // A run that succeeded wrote every file it writes: none was given up for want of memory.
    for (const char* file : {"results.yaml", "testbed.clean.extended.yaml"}) {
      EXPECT_TRUE(fs::exists(runinfo() / file)) << file << "\n" << shown;
    }
  }
  if (load.hog_mib > 0) {
    EXPECT_THAT(shown, HasSubstr("out of memory while cleaning the device 'd001'"));
  }
  // The result of each device whose clean ended, as the run said it.
  std::map<std::string, std::string> ended;
  static const std::regex kEnded("Device '(d[0-9]+)' clean (passed|failed)");
  for (std::sregex_iterator it(outcome.out.begin(), outcome.out.end(), kEnded), end; it != end;
       ++it) {
    ended[(*it)[1]] = (*it)[2];
  }
  if (ended.size() == size_t(load.devices)) {
    fs::path results = runinfo() / "results.yaml";
    ASSERT_TRUE(fs::exists(results)) << shown;
    EXPECT_EQ(device_results(results), ended) << shown;
    // Mail is off and no upload is asked for: once every device passed and the report is written,
    // no later step has anything to fail on (the report is not fetched for a mail).
    if (std::all_of(ended.begin(), ended.end(),
                    [](const auto& device) { return device.second == "passed"; })) {
      EXPECT_EQ(outcome.exit_code, 0) << shown;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, AddressSpaceSweep,
    ::testing::Values(Load{"ManyDevicesWithAMiBOfResultsEach", 8, 1, 0, 0, 14},
                      Load{"ALargePlatformValue", 6, 0, 1024, 0, 24},
                      Load{"LargeResultsPerDevice", 2, 4, 0, 0, 16},
                      Load{"ACleanThatTakesAllItCanGet", 3, 0, 0, 1 << 20, 16}),
    [](const ::testing::TestParamInfo<Load>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wispen_e2e
