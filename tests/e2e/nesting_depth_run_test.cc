// One nesting depth from load to the last layer: a value of each input file (test bed, clean file,
// logical test bed) nested as deep as an input file may nest travels through every layer of a
// bring-up run (XML-RPC, the clean outcome, the report, the files written); one level deeper is
// refused at load, naming the file, line and column, before any device is launched or cleaned.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bringup_fixture.h"
#include "varnit/core/bounds.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

// `levels` flow lists around the text `bottom`.
std::string lists(size_t levels, const std::string& bottom) {
  return std::string(levels, '[') + bottom + std::string(levels, ']');
}

// Input files whose deep value makes each file nest `depth` levels (its own top mapping counted).
struct DeepInputs {
  std::string testbed;  // testbed: custom: deep: (three levels above the lists)
  std::string clean;    // devices: R1: report_extras: deep: (four)
  std::string logical;  // devices: R1: custom: deep: (four)
};

DeepInputs deep_inputs(size_t depth, const std::string& logical_example) {
  DeepInputs inputs;
  inputs.testbed = "testbed:\n  name: example-lab\n  custom:\n    deep: " +
                   lists(depth - 3, "bottom-of-testbed") + "\n";
  inputs.clean =
      "cleaners:\n  ProbeClean: {module: wispen_tests.probe, devices: [R1, R2, SW1]}\n"
      "devices:\n  R1:\n    report_extras:\n      deep: " +
      lists(depth - 4, "bottom-of-clean") + "\n  R2: {}\n  SW1: {}\n";
  inputs.logical = logical_example;
  const std::string r1 = "  R1:\n    logical: true\n";
  inputs.logical.replace(
      inputs.logical.find(r1), r1.size(),
      r1 + "    custom:\n      deep: " + lists(depth - 4, "bottom-of-logical") + "\n");
  return inputs;
}

class NestingDepthRun : public BringUpRun {
 protected:
  void SetUp() override {
    BringUpRun::SetUp();
    // The cleaner that reports its device's clean data as extras.
    environment["WISPEN_PLUGIN_PATH"] +=
        ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  }

  // A bring-up run of the example on `inputs`, run information under `name`.
  Outcome run_on(const DeepInputs& inputs, const std::string& name) {
    std::vector<std::string> args = bringup_args({"-interactive", "False"});
    auto swap = [&](const fs::path& from, const fs::path& to) {
      auto at = std::find(args.begin(), args.end(), from.string());
      ASSERT_NE(at, args.end()) << from;
      *at = to.string();
    };
    swap(examples_dir() / "static_testbed.yaml", write(name + "-testbed.yaml", inputs.testbed));
    swap(examples_dir() / "topology_clean.yaml", write(name + "-clean.yaml", inputs.clean));
    swap(examples_dir() / "logical_testbed.yaml", write(name + "-logical.yaml", inputs.logical));
    swap(work / "runinfo", work / ("runinfo-" + name));
    return run(varnit_clean_launch(args), outputs);
  }

  std::string logical_example() const { return read_file(examples_dir() / "logical_testbed.yaml"); }

  // The results files the run on `name` wrote (in its time-stamped run directory).
  std::vector<fs::path> results_files(const std::string& name) const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work / ("runinfo-" + name), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename() == "results.yaml") found.push_back(it->path());
    }
    return found;
  }
};

TEST_F(NestingDepthRun, AValueAsDeepAsInputsMayNestTravelsThroughEveryLayer) {
  Outcome outcome = run_on(deep_inputs(varnit::kMaxInputNestingDepth, logical_example()), "deep");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // Exit code 0: the launched test bed came over XML-RPC whole (the clean's test bed is made of
  // it), and every device's clean passed, its outcome sent to the engine whole. The worker wrote
  // the test bed it served:
  std::string final_testbed_text = read_file(final_testbed());
  EXPECT_NE(final_testbed_text.find("bottom-of-logical"), std::string::npos);
  EXPECT_NE(final_testbed_text.find("bottom-of-testbed"), std::string::npos);
  // In the clean outcome and, as the device's extras, in the report.
  std::vector<fs::path> results_file = results_files("deep");
  ASSERT_EQ(results_file.size(), 1u);
  std::string results = read_file(results_file.front());
  EXPECT_NE(results.find("bottom-of-clean"), std::string::npos) << results.substr(0, 2000);
}

TEST_F(NestingDepthRun, OneLevelDeeperInAnyInputFileIsRefusedAtLoadBeforeAnythingStarts) {
  const DeepInputs at_bound = deep_inputs(varnit::kMaxInputNestingDepth, logical_example());
  const DeepInputs deeper = deep_inputs(varnit::kMaxInputNestingDepth + 1, logical_example());
  // The level past the bound is the list that opens at this column, after the blanks and key of
  // its line ("    deep: ", "      deep: ") and the levels above the lists (three, four).
  const size_t past = 1 + varnit::kMaxInputNestingDepth;
  const struct {
    const char* name;
    DeepInputs inputs;
    std::string where;
  } cases[] = {
      {"testbed",
       {deeper.testbed, at_bound.clean, at_bound.logical},
       fmt::format("testbed-testbed.yaml:4:{}", 10 + past - 3)},
      {"clean",
       {at_bound.testbed, deeper.clean, at_bound.logical},
       fmt::format("clean-clean.yaml:6:{}", 12 + past - 4)},
      {"logical",
       {at_bound.testbed, at_bound.clean, deeper.logical},
       fmt::format("logical-logical.yaml:11:{}", 12 + past - 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = run_on(c.inputs, c.name);
    EXPECT_NE(outcome.exit_code, 0);
    std::string shown = outcome.out + outcome.err;
    EXPECT_NE(shown.find(fmt::format("{}: lists and mappings nested deeper than {} levels", c.where,
                                     varnit::kMaxInputNestingDepth)),
              std::string::npos)
        << shown;
    EXPECT_TRUE(recorded().empty()) << "a device was launched";
    EXPECT_TRUE(results_files(c.name).empty()) << "a clean was reported";
  }
}

}  // namespace
}  // namespace wispen_e2e
