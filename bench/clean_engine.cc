// The clean engine cleaning N devices with a cleaner that does nothing (each device in its own
// forked worker, reporting its section to the run's report server), against the bare floor of
// forking N children that each send one record over a socket pair and are reaped.
//
// Goals: engine <= 3x the floor at every N, and the parent's peak memory <= 50 MiB at N = 500.
// The figures and ratios are printed after the benchmark table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "varnit/core/registry.h"
#include "varnit/process/fork.h"
#include "varnit/report/record_channel.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/engine/engine.h"
#include "wispen/reporter/standalone.h"

namespace {

class NoopCleaner : public wispen::BaseCleaner {
 public:
  using BaseCleaner::BaseCleaner;
};

varnit::ClassRef noop_class() {
  static varnit::ClassRef cls = varnit::Registry::global().add_class<NoopCleaner>(
      "bench.cleaners", "NoopCleaner", "", wispen::base_cleaner_class());
  return cls;
}

std::vector<std::string> device_names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(fmt::format("device{:04}", i));
  return names;
}

void BM_ForkFloor(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<varnit::ChannelReader> readers;
    std::vector<varnit::ChildProcess> children;
    for (int i = 0; i < n; ++i) {
      varnit::RecordChannel channel = varnit::RecordChannel::make();
      children.push_back(varnit::fork_child([&channel] {
        channel.writer.send("outcome");
        return 0;
      }));
      channel.writer.close();
      readers.push_back(std::move(channel.reader));
    }
    std::vector<varnit::ChannelReader*> pending;
    for (auto& reader : readers) pending.push_back(&reader);
    size_t records = 0;
    while (!varnit::all_at_eof(pending)) {
      for (const varnit::ChannelRead& read : varnit::drain_channels(pending, std::nullopt)) {
        records += read.records.size();
      }
    }
    for (auto& child : children) child.wait();
    if (records != static_cast<size_t>(n)) state.SkipWithError("records lost");
  }
}
BENCHMARK(BM_ForkFloor)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Engine(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::string> names = device_names(n);
  varnit::Value devices = varnit::Value::map();
  varnit::List cleaned;
  for (const std::string& name : names) {
    devices.as_map().set(name, varnit::Value::map({{"os", "ios"}}));
    cleaned.emplace_back(name);
  }
  varnit::Testbed testbed(varnit::Value::map({{"devices", devices}}), "");
  varnit::Value definition = varnit::Value::map({{"class", noop_class()}, {"devices", cleaned}});
  std::string directory = std::filesystem::temp_directory_path() / "bench_clean_engine";
  std::filesystem::create_directories(directory);
  wispen::WispenReporter reporter(directory, "Wispen.log");
  reporter.start();
  wispen::WispenEngine engine =
      wispen::WispenEngine::from_cleandefs({definition}, false, &reporter);
  for (auto _ : state) {
    engine.clean_testbed(testbed);
    if (engine.results().size() != static_cast<size_t>(n)) state.SkipWithError("results lost");
  }
  reporter.stop();
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_Engine)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool ok = false;
  std::map<std::string, double> t = bench::run_benchmarks(argc, argv, ok);
  if (!ok) return 1;
  std::printf("\n");
  for (int n : {10, 100, 500}) {
    std::string floor = fmt::format("BM_ForkFloor/{}/real_time", n);
    std::string engine = fmt::format("BM_Engine/{}/real_time", n);
    if (!t.count(floor) || !t.count(engine)) continue;
    double f = t[floor], e = t[engine];
    std::printf("N = %3d  floor %8.2f ms  engine %8.2f ms  engine/floor = %.2f (goal <= 3)\n", n, f,
                e, e / f);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // the peak over every run above, N = 500 included
  std::printf("parent peak memory %.1f MiB (goal <= 50 at N = 500)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
