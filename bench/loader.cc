// The full clean-file load against the floor of parsing the same files.
//
// A test bed of N devices and a clean file of N devices with 50 platforms (whose settings hold a
// reference into each device's test-bed entry) and 100 groups named by two cleaners, for N = 1,000
// to 40,000. The full load is the test-bed loader plus `WispenFileLoader::load` of the clean file
// (each also timed on its own); the floors are the parse of both files into values and libyaml's
// bare event parse of them.
// Goals: load <= 5x the parse; load of 10,000 devices <= 12x the load of 1,000; the test-bed
// loader of 40,000 devices <= 4.5x that of 10,000.
//
// Large beds: a platform of 30 settings copied into 20,000 devices, and of 100 into 10,000, with
// the process's peak memory.
//
// Markups: the load of a clean file whose one value holds N distinct test-bed references (N =
// 10,000 to 40,000), and of one whose value takes in a value that doubles 1,000 bytes (a '%' in
// every four) up to 4 MB and then 2,000 references. Goals: 40,000 references well under a second,
// in time linear in N.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <yaml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "ratio_reporter.h"
#include "varnit/core/registry.h"
#include "varnit/log/warnings.h"
#include "varnit/yaml/testbed.h"
#include "varnit/yaml/yaml.h"
#include "wispen/loader/loadcore.h"
#include "wispen/support/base_cleaner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPlatforms = 50;
constexpr int kGroups = 100;

std::string testbed_text(int devices) {
  std::string out = "testbed:\n  name: bench\ndevices:\n";
  for (int i = 0; i < devices; ++i) {
    out += fmt::format(
        "  dev{0:05}:\n"
        "    alias: a{0:05}\n"
        "    os: os{1}\n"
        "    platform: p{2:02}\n"
        "    custom: {{image_version: 17.{3}.1, boot_timeout: {4}}}\n",
        i, i % 5, i % kPlatforms, i % 13, 600 + i % 60);
  }
  return out;
}

std::string clean_text(int devices) {
  std::string out = "devices:\n";
  for (int i = 0; i < devices; ++i) {
    out += fmt::format("  a{0:05}:\n    reload_timeout: {1}\n", i, 300 + i % 30);
  }
  out += "platforms:\n";
  for (int p = 0; p < kPlatforms; ++p) {
    out += fmt::format(
        "  p{0:02}:\n"
        "    images: ['/images/p{0:02}/image-%{{testbed.self.custom.image_version}}.bin']\n"
        "    boot: {{timeout: 900, retries: 2}}\n",
        p);
  }
  out += "groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    out += fmt::format("  g{:03}:\n    devices: [", g);
    for (int i = g; i < devices; i += kGroups)
      out += fmt::format("{}a{:05}", i == g ? "" : ", ", i);
    out += "]\n    erase_startup: true\n";
  }
  out += "cleaners:\n";
  for (int c = 0; c < 2; ++c) {
    out += fmt::format("  {}:\n    module: bench.cleaners\n    groups: [",
                       c ? "OtherCleaner" : "MyCleaner");
    for (int g = c * kGroups / 2; g < (c + 1) * kGroups / 2; ++g) {
      out += fmt::format("{}g{:03}", g == c * kGroups / 2 ? "" : ", ", g);
    }
    out += "]\n";
  }
  return out;
}

// The two files of one size, written once into a scratch directory.
struct Files {
  std::string testbed;
  std::string clean;
  size_t clean_bytes = 0;
};

const Files& files_for(int devices) {
  static std::map<int, Files> made;
  auto found = made.find(devices);
  if (found != made.end()) return found->second;
  fs::path dir = fs::temp_directory_path() / fmt::format("bench_loader_{}", devices);
  fs::create_directories(dir);
  Files f{(dir / "testbed.yaml").string(), (dir / "clean.yaml").string()};
  std::string tb = testbed_text(devices), clean = clean_text(devices);
  std::ofstream(f.testbed) << tb;
  std::ofstream(f.clean) << clean;
  f.clean_bytes = clean.size();
  return made.emplace(devices, f).first->second;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void bare_parse(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_event_t event;
  bool done = false;
  while (!done && yaml_parser_parse(&parser, &event)) {
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
}

// Every size the benchmarks run at.
void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 20000, 40000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

void BM_BareEventParse(benchmark::State& state) {
  const Files& f = files_for(static_cast<int>(state.range(0)));
  std::string testbed = read(f.testbed), clean = read(f.clean);
  for (auto _ : state) {
    bare_parse(testbed);
    bare_parse(clean);
  }
}
BENCHMARK(BM_BareEventParse)->Apply(sizes);

void BM_ParseTestbed(benchmark::State& state) {
  const Files& f = files_for(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(varnit::load_yaml_file(f.testbed));
}
BENCHMARK(BM_ParseTestbed)->Apply(sizes);

void BM_ParseClean(benchmark::State& state) {
  const Files& f = files_for(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(varnit::load_yaml_file(f.clean));
}
BENCHMARK(BM_ParseClean)->Apply(sizes);

void BM_TestbedLoader(benchmark::State& state) {
  const Files& f = files_for(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(varnit::testbed_loader(f.testbed));
}
BENCHMARK(BM_TestbedLoader)->Apply(sizes);

void BM_Load(benchmark::State& state) {
  const Files& f = files_for(static_cast<int>(state.range(0)));
  varnit::TestbedRef testbed = varnit::testbed_loader(f.testbed);
  for (auto _ : state) {
    wispen::loader::WispenFileLoader loader({.testbed = testbed});
    varnit::Value info = loader.load({f.clean});
    if (info["cleaners"]["MyCleaner"]["devices"].size() == 0) state.SkipWithError("no devices");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_Load)->Apply(sizes);

// Large legitimate beds: `devices` devices of one platform whose `settings` settings of 40
// characters are copied into each of them (20,000 x 30 and 10,000 x 100), well within the bound on
// what a load may add. Reports the process's peak memory so far.
void BM_PlatformCopiedIntoEveryDevice(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int settings = static_cast<int>(state.range(1));
  fs::path dir =
      fs::temp_directory_path() / fmt::format("bench_loader_bed_{}x{}", devices, settings);
  fs::create_directories(dir);
  const std::string testbed = (dir / "testbed.yaml").string(),
                    clean = (dir / "clean.yaml").string();
  {
    std::ofstream tb(testbed);
    tb << "testbed:\n  name: bench\ndevices:\n";
    for (int i = 0; i < devices; ++i)
      tb << fmt::format("  d{:05}: {{os: iosxe, platform: sim}}\n", i);
    std::ofstream cf(clean);
    cf << "platforms:\n  sim:\n";
    for (int i = 0; i < settings; ++i)
      cf << fmt::format("    s{:03}: {}\n", i, std::string(40, 'v'));
  }
  varnit::TestbedRef bed = varnit::testbed_loader(testbed);
  for (auto _ : state) {
    try {
      wispen::loader::WispenFileLoader loader({.testbed = bed, .invoke_clean = false});
      varnit::Value info = loader.load({clean});
      if (info["devices"].size() != size_t(devices)) state.SkipWithError("devices missing");
      benchmark::DoNotOptimize(info);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = double(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_PlatformCopiedIntoEveryDevice)
    ->Args({20000, 30})
    ->Args({10000, 100})
    ->Unit(benchmark::kMillisecond);

// A test bed whose `refs` holds `count` keys, and a clean file whose one device's `note` refers to
// each of them; with `doubling`, the note first takes in a value doubled twelve times from 1,000
// bytes (resolved within the note: its definition comes after `devices`).
struct MarkupFiles {
  std::string testbed;
  std::string clean;
  size_t note_bytes = 0;  // of the note once resolved
};

const MarkupFiles& markup_files(int count, bool doubling) {
  static std::map<std::pair<int, bool>, MarkupFiles> made;
  auto found = made.find({count, doubling});
  if (found != made.end()) return found->second;
  fs::path dir = fs::temp_directory_path() /
                 fmt::format("bench_loader_markup_{}{}", count, doubling ? "_doubling" : "");
  fs::create_directories(dir);
  MarkupFiles f{(dir / "testbed.yaml").string(), (dir / "clean.yaml").string()};
  std::string tb = "testbed:\n  name: bench\ndevices:\n  dev0: {os: os0}\nrefs:\n";
  std::string note;
  for (int i = 0; i < count; ++i) {
    tb += fmt::format("  k{0:05}: v{0:05}\n", i);
    note += fmt::format("%{{testbed.refs.k{:05}}} ", i);
    f.note_bytes += 7;
  }
  std::string clean =
      "cleaners:\n  MyCleaner: {module: bench.cleaners, devices: [dev0]}\ndevices:\n  dev0:\n"
      "    images: [a.bin]\n    note: '" +
      std::string(doubling ? "%{doubling.d12}" : "") + note + "'\n";
  if (doubling) {
    std::string base;  // 1,000 bytes with a '%' in every four that begins no markup
    for (int i = 0; i < 250; ++i) base += "50% ";
    clean += "doubling:\n  d00: '" + base + "'\n";
    for (int d = 1; d <= 12; ++d)
      clean += fmt::format("  d{0:02}: '%{{doubling.d{1:02}}}%{{doubling.d{1:02}}}'\n", d, d - 1);
    f.note_bytes += size_t{1000} << 12;
  }
  std::ofstream(f.testbed) << tb;
  std::ofstream(f.clean) << clean;
  return made.emplace(std::make_pair(count, doubling), f).first->second;
}

void load_markups(benchmark::State& state, int count, bool doubling) {
  const MarkupFiles& f = markup_files(count, doubling);
  varnit::TestbedRef testbed = varnit::testbed_loader(f.testbed);
  for (auto _ : state) {
    wispen::loader::WispenFileLoader loader({.testbed = testbed});
    varnit::Value info = loader.load({f.clean});
    if (info["devices"]["dev0"]["note"].size() != f.note_bytes) state.SkipWithError("unresolved");
    benchmark::DoNotOptimize(info);
  }
}

void BM_MarkupReferences(benchmark::State& state) {
  load_markups(state, static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_MarkupReferences)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_MarkupDoublingThenReferences(benchmark::State& state) { load_markups(state, 2000, true); }
BENCHMARK(BM_MarkupDoublingThenReferences)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  varnit::Registry& registry = varnit::Registry::global();
  varnit::ClassRef base = wispen::support::base_cleaner_class();
  registry.add_class("bench.cleaners", "MyCleaner", "", base);
  registry.add_class("bench.cleaners", "OtherCleaner", "", base);
  varnit::enable_warnings_to_log();  // the loader's warnings go to a logger without handlers

  bool ok = false;
  std::map<std::string, double> t = bench::run_benchmarks(argc, argv, ok);
  if (!ok) return 1;
  auto time = [&](const char* name, int n) { return t[fmt::format("{}/{}", name, n)]; };
  if (t.count("BM_MarkupReferences/40000") && t.count("BM_MarkupReferences/10000")) {
    std::printf(
        "\nmarkups: 40,000 references %.2f ms (goal well under 1 s); 40,000 / 10,000 = "
        "%.2f (linear: 4)\n",
        time("BM_MarkupReferences", 40000),
        time("BM_MarkupReferences", 40000) / time("BM_MarkupReferences", 10000));
  }
  if (t.count("BM_MarkupDoublingThenReferences")) {
    std::printf("markups: doubling to 4 MB then 2,000 references %.2f ms\n",
                t["BM_MarkupDoublingThenReferences"]);
  }
  for (const char* name :
       {"BM_BareEventParse", "BM_ParseTestbed", "BM_ParseClean", "BM_TestbedLoader", "BM_Load"}) {
    for (int n : {1000, 10000, 40000}) {
      if (!t.count(fmt::format("{}/{}", name, n))) return 0;  // not all of them ran
    }
  }
  // The run reads both files: the test bed through its loader, the clean file through `load`.
  auto full = [&](int n) { return time("BM_TestbedLoader", n) + time("BM_Load", n); };
  for (int n : {1000, 10000, 40000}) {
    double events = time("BM_BareEventParse", n);
    double parse = time("BM_ParseTestbed", n) + time("BM_ParseClean", n);
    std::printf("\n%d devices (clean file %zu bytes)\n", n, files_for(n).clean_bytes);
    std::printf("  bare event parse of both files  %8.2f ms\n", events);
    std::printf("  parse of both files into values %8.2f ms\n", parse);
    std::printf("  test-bed loader                 %8.2f ms\n", time("BM_TestbedLoader", n));
    std::printf("  WispenFileLoader.load           %8.2f ms  (clean-file parse alone %.2f ms)\n",
                time("BM_Load", n), time("BM_ParseClean", n));
    std::printf("  full load / parse = %.2f (goal <= 5); / event parse = %.2f\n", full(n) / parse,
                full(n) / events);
  }
  std::printf("\nfull load  10,000 / 1,000 = %.2f (goal <= 12); 40,000 / 10,000 = %.2f\n",
              full(10000) / full(1000), full(40000) / full(10000));
  std::printf("test-bed loader 40,000 / 10,000 = %.2f (goal <= 4.5); its parse alone %.2f\n",
              time("BM_TestbedLoader", 40000) / time("BM_TestbedLoader", 10000),
              time("BM_ParseTestbed", 40000) / time("BM_ParseTestbed", 10000));
  std::printf("load alone 10,000 / 1,000 = %.2f; 40,000 / 10,000 = %.2f\n",
              time("BM_Load", 10000) / time("BM_Load", 1000),
              time("BM_Load", 40000) / time("BM_Load", 10000));
  return 0;
}
