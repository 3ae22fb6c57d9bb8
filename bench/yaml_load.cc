// Loading and writing a large clean file, against the floor of libyaml's bare event parse.
//
// Goals: load <= 3x the bare parse, emit <= 3x the load. The figures and ratios are printed after
// the benchmark table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include <cstdio>
#include <map>
#include <string>

#include "ratio_reporter.h"
#include "varnit/yaml/yaml.h"

namespace {

// The generated names pad the index to five digits, which fits every index from 0 to 9999 and
// makes the first device the device00000 that the cleaner refers to.
constexpr int kDevices = 10'000;

// A clean file: 10,000 devices with six settings and a list of images each, and one cleaner.
const std::string& clean_file_text() {
  // Built once, on the first call. Each benchmark fetches the text before its timed loop, so
  // generating it is not measured.
  static const std::string text = [] {
    std::string out = "devices:\n";
    for (int i = 0; i < kDevices; ++i) {
      out += fmt::format(
          "  device{0:05}:\n"
          "    os: iosxe\n"
          "    platform: cat9k\n"
          "    timeout: {1}\n"
          "    reload: yes\n"
          "    ratio: 0.75\n"
          "    tftp_server: 10.1.{2}.{3}\n"
          "    images:\n"
          "    - /images/device{0:05}/primary.bin\n"
          "    - /images/device{0:05}/secondary.bin\n"
          "    - /images/device{0:05}/tertiary.bin\n",
          i, 600 + i % 60, i / 250, i % 250);
    }
    out += "cleaners:\n  DeviceClean:\n    module: oskera.clean\n    devices: [device00000]\n";
    return out;
  }();
  return text;
}

void bare_parse(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // The parser reads from the caller's buffer without copying it, so `text` must stay alive until
  // the parser is deleted.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_event_t event;
  bool done = false;
  while (!done) {
    if (!yaml_parser_parse(&parser, &event)) {
      std::fprintf(stderr, "parse error: %s\n", parser.problem);
      break;
    }
    // The type has to be read before yaml_event_delete, which clears the event.
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
}

void BM_BareEventParse(benchmark::State& state) {
  const std::string& text = clean_file_text();
  for (auto _ : state) bare_parse(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareEventParse)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const std::string& text = clean_file_text();
  for (auto _ : state) {
    // The value is destroyed at the end of each pass, so the time covers freeing the tree as well
    // as building it.
    varnit::Value v = varnit::load_yaml_text(text, "clean.yaml");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Emit(benchmark::State& state) {
  // Loaded once outside the timed loop, so that only the emitting is timed.
  varnit::Value v = varnit::load_yaml_text(clean_file_text(), "clean.yaml");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = varnit::dump_yaml(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Emit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool ok = false;
  std::map<std::string, double> t = bench::run_benchmarks(argc, argv, ok);
  if (!ok) return 1;
  // A benchmark filter can leave some of the three out; a missing time would be read as 0 and
  // spoil the ratios. The goals are only printed: a missed goal does not change the exit status.
  if (t.count("BM_BareEventParse") && t.count("BM_Load") && t.count("BM_Emit")) {
    double parse = t["BM_BareEventParse"], load = t["BM_Load"], emit = t["BM_Emit"];
    std::printf("\n%d devices, %zu bytes of YAML\n", kDevices, clean_file_text().size());
    std::printf("bare event parse %8.2f ms\n", parse);
    std::printf("load into Value  %8.2f ms  load/parse = %.2f (goal <= 3)\n", load, load / parse);
    std::printf("emit from Value  %8.2f ms  emit/load  = %.2f (goal <= 3)\n", emit, emit / load);
  }
  return 0;
}
