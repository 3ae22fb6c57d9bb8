// A console reporter that also keeps each benchmark's real time per iteration, so a benchmark's
// main can print the ratios its goals are stated in.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;  ///< benchmark name -> time per iteration (its unit)
};

/// Runs the benchmarks selected on the command line and returns their times; `ok` is false (and
/// nothing runs) when the command line holds arguments the library does not know.
inline std::map<std::string, double> run_benchmarks(int& argc, char** argv, bool& ok) {
  benchmark::Initialize(&argc, argv);
  ok = !benchmark::ReportUnrecognizedArguments(argc, argv);
  if (!ok) return {};
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.times;
}

}  // namespace bench
