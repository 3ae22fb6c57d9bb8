// Masking the secrets of a text (varnit::mask_secrets) and showing it at a sink
// (varnit::shown_text): the time must grow linearly with the text. Each shape is a text that a
// finder once read again for every mark in it ("@", a blank, "=", a ";"): at 20, 40, 80 and 160 kB
// each shape's bytes per second must stay about the same (before, 120 kB of "a@" took 11.7 s).
#include <benchmark/benchmark.h>

#include <string>

#include "varnit/core/secret_text.h"
#include "varnit/log/shown_text.h"

namespace {

// `unit` repeated to `bytes` bytes, with `tail` after it.
std::string repeated(std::string_view unit, size_t bytes, std::string_view tail = "") {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text += tail;
}

// The shapes: one word of many "@", many URLs in one word, a value of many blanks that a ";"
// ends, many options, a command line's worth of fields, and control characters to escape.
std::string shape(int which, size_t bytes) {
  switch (which) {
    case 0:
      return repeated("a@", bytes);
    case 1:
      return repeated("http://u:p@h,", bytes);
    case 2:
      return "x password=" + repeated("a ", bytes, ";");
    case 3:
      return repeated("--api-key k ", bytes);
    case 4:
      return repeated("-db_password=Xy7&k9Pq ", bytes);
    case 5:
      return repeated("//a:/", bytes, "@h");
    default:
      return repeated("\x1b[2J\n2026-01-01T00:00:00: %root-INFO: x\n", bytes);
  }
}

void BM_MaskSecrets(benchmark::State& state) {
  std::string text = shape(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(varnit::mask_secrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ShownText(benchmark::State& state) {
  std::string text = shape(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(varnit::shown_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (int which = 0; which <= 6; ++which) {
    for (int64_t kb : {20, 40, 80, 160}) bench->Args({which, kb * 1000});
  }
}

}  // namespace

BENCHMARK(BM_MaskSecrets)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShownText)->Args({6, 20'000})->Args({6, 160'000})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
