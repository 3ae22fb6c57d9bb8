// Memory that runs out anywhere in the run's end: the exhaustion preload fails the n-th
// allocation of the program and every one after it, n swept across the second half of a run
// that the user interrupts during its clean (so that its end settles, holds, stops and archives).
// Whatever fails, the run ends with 0, 1 or 130: never a signal, never an abort, never a hang.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bringup_fixture.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// How many points of the sweep: the first at half the run's allocations, the last at its end.
constexpr int kPoints = 8;

struct SweepKind {
  const char* name;
  bool bringup;
};

class RunEndExhaustion : public BringUpRun, public ::testing::WithParamInterface<SweepKind> {
 protected:
  // One run failing allocations from `fail_from` on (0: none), counting them into `count`.
  Outcome run_once(const std::string& name, unsigned long long fail_from, const fs::path& count) {
    const fs::path dir = work / name;
    fs::create_directories(dir);
    fs::path clean = dir / "clean.yaml";
    // R1's clean interrupts the run as Control-C would; the other devices report a little.
    std::ofstream(clean) << "cleaners:\n  ProbeClean: {module: wispen_tests.probe, devices: [R1, "
                            "R2, SW1]}\ndevices:\n  R1: {interrupt_run: yes}\n"
                            "  R2: {report_extras: {a: 1}}\n  SW1: {report_extras: {b: 2}}\n";
    std::vector<std::string> args;
    if (GetParam().bringup) {
      args = bringup_args({"-interactive", "False"});
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--clean-file") args[i + 1] = clean.string();
        if (args[i] == "--runinfo-dir") args[i + 1] = (dir / "runinfo").string();
        if (args[i] == "--archive-dir") args[i + 1] = (dir / "archive").string();
      }
    } else {
      args = {"--testbed-file", (examples_dir() / "testbed.yaml").string(),
              "--clean-file",   clean.string(),
              "--runinfo-dir",  (dir / "runinfo").string(),
              "--archive-dir",  (dir / "archive").string(),
              "--no-mail"};
    }
    Launch launch = varnit_clean_launch(args);
    launch.environment["LD_PRELOAD"] = WISPEN_EXHAUSTION_PRELOAD;
    const char* own = std::getenv("ASAN_OPTIONS");
    launch.environment["ASAN_OPTIONS"] =
        (own && *own ? std::string(own) + ":" : std::string()) +
        "verify_asan_link_order=0:hard_rss_limit_mb=1024:allocator_may_return_null=1:handle_abort=1";
    launch.environment["WISPEN_TEST_ALLOCATION_COUNT"] = count.string();
    if (fail_from > 0) {
      launch.environment["WISPEN_TEST_FAIL_ALLOCATIONS_FROM"] = std::to_string(fail_from);
    }
    launch.environment["WISPEN_PLUGIN_PATH"] =
        environment["WISPEN_PLUGIN_PATH"] + ":" +
        (binary_dir() / "wispen_test_plugins" / "probe").string();
    return run(launch, outputs);
  }
};

TEST_P(RunEndExhaustion, EndsWith0Or1Or130WhereverMemoryRunsOut) {
  const fs::path measured = work / "measured.txt";
  Outcome baseline = run_once("baseline", 0, measured);
  ASSERT_EQ(baseline.exit_code, 1) << "the interrupted clean fails the run\n"
                                   << baseline.out << baseline.err;
  const unsigned long long total = std::strtoull(read_file(measured).c_str(), nullptr, 10);
  ASSERT_GT(total, 1000u) << "the preload counted no allocations";
  int ran_out = 0;  // points where the run said it ran out
  for (int point = 0; point < kPoints; ++point) {
    const unsigned long long fail_from = total / 2 + total / 2 * point / (kPoints - 1);
    SCOPED_TRACE(fmt::format("failing allocations from the {}th of {}", fail_from, total));
    Outcome outcome = run_once(fmt::format("point-{}", point), fail_from, work / "count.txt");
    EXPECT_THAT(outcome.exit_code, AnyOf(0, 1, 130)) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("ERROR: AddressSanitizer")));
    EXPECT_THAT(outcome.err, Not(HasSubstr("terminate called")));
    if ((outcome.out + outcome.err).find("out of memory") != std::string::npos) ++ran_out;
  }
  EXPECT_GT(ran_out, 0) << "no point of the sweep ran the run out of memory";
  // The fixture checks that no device and no process of the runs is left.
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunEndExhaustion,
                         ::testing::Values(SweepKind{"CleanOnly", false},
                                           SweepKind{"BringUp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wispen_e2e
