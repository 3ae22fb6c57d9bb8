// The whole `varnit clean` run as a user runs it (report server, per-device logs, results file and
// archive) against the fork floor, in the same run: bin/bench_fork_floor, a C program that forks N
// children which _exit(0). N devices are cleaned by a cleaner that does nothing (the plug-in
// module wispen_bench.noop), for N = 1, 10, 100, 1000 and 2000.
//
// Each figure is the median of paired repetitions (the run and its floors back to back, in
// alternating order), because the absolute times move with the machine's load. The goals are
// ratios against what forking the run's own image costs, which hold on machines where a fork is
// cheap and where page-table work makes it dear:
//   N = 100: the run's CPU per device <= 1.5x the CPU per child of the libraries' floor (the floor
//            taken in a process that first opened every library the run's main process maps: its
//            linked libraries and the cleaner plug-in);
//   N = 100: that floor's CPU <= 1.5x the plain floor's;
//   N = 1: the run's wall <= 2.5x the libraries' start alone (the same C program opening them and
//          exiting at once);
//   N 1000 -> 2000: CPU per device stays flat (within 10 %);
//   N = 2000: the main process's peak memory <= 32 MiB.
// CPU comes from wait4 (the process and every child it reaped); the peak memory of the main
// process alone is its VmHWM, read at its exit under ptrace in a run of its own.
// Every run must leave N per-device logs, a results file with N passed devices and the archive,
// or the benchmark fails (exit 1).
//
// Options: --sizes=1,100 (the device counts), --reps=K (repetitions for every size).
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_support.h"
#include "varnit/core/value.h"
#include "varnit/yaml/yaml.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::bin_dir;
using bench::Cost;
using bench::measure;
using bench::median;
using bench::peak_memory;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

std::string device_name(int i) { return fmt::format("dev{:04}", i); }

std::string testbed_text(int devices) {
  std::string text = "testbed:\n  name: bench\ndevices:\n";
  for (int i = 0; i < devices; ++i) {
    text += fmt::format("  {}:\n    os: simos\n    platform: simrouter\n", device_name(i));
  }
  return text;
}

std::string clean_text(int devices) {
  std::string text = "cleaners:\n  NoopClean:\n    module: wispen_bench.noop\n    devices:\n";
  for (int i = 0; i < devices; ++i) text += fmt::format("    - {}\n", device_name(i));
  text += "devices:\n";
  for (int i = 0; i < devices; ++i) {
    text += fmt::format("  {}:\n    images: [none.bin]\n", device_name(i));
  }
  return text;
}

// The shared libraries `program` is linked with, as the dynamic linker resolves them (its trace
// mode), without the dynamic linker itself and the kernel's vDSO.
std::vector<std::string> linked_libraries(const fs::path& program) {
  std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program.string() + "'";
  FILE* trace = ::popen(command.c_str(), "r");
  if (trace == nullptr) throw std::runtime_error("cannot trace the libraries of " + command);
  std::vector<std::string> libraries;
  char line[4096];
  while (std::fgets(line, sizeof line, trace) != nullptr) {
    std::string text = line;
    size_t arrow = text.find(" => ");
    if (arrow == std::string::npos) continue;
    size_t start = arrow + 4, end = text.find(" (", start);
    if (end != std::string::npos && text[start] == '/') {
      libraries.push_back(text.substr(start, end - start));
    }
  }
  if (::pclose(trace) != 0 || libraries.empty()) {
    throw std::runtime_error("cannot trace the libraries of " + program.string());
  }
  return libraries;
}

bool holds(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// Throws unless the run in `dir` left `devices` per-device logs, a results file with `devices`
// passed devices and an archive holding it; then removes what it left.
void check_and_clear_run(const fs::path& dir, int devices) {
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(dir / "runinfo")) runs.push_back(entry.path());
  if (runs.size() != 1) throw std::runtime_error("expected one run-information directory");
  int logs = 0;
  for (const auto& entry : fs::directory_iterator(runs[0])) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("Wispen_dev") && name.ends_with(".log")) ++logs;
  }
  varnit::Value results = varnit::load_yaml_file((runs[0] / "results.yaml").string());
  int passed = 0;
  for (const varnit::Value& section :
       results["testsuites"][0]["plugins"][0]["sections"].as_list()) {
    if (section.get("type") == varnit::Value("Device") &&
        section.get("result") == varnit::Value("passed")) {
      ++passed;
    }
  }
  int archives = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "archive")) {
    if (entry.path().extension() == ".zip" && holds(entry.path(), "results.yaml")) ++archives;
  }
  if (logs != devices || passed != devices || archives != 1) {
    throw std::runtime_error(
        fmt::format("the run of {} devices left {} device logs, {} passed devices, {} archives",
                    devices, logs, passed, archives));
  }
  fs::remove_all(dir / "runinfo");
  fs::remove_all(dir / "archive");
}

struct Figures {
  int devices = 0;
  double run_wall = 0, floor_wall = 0, wall_ratio = 0;
  double run_cpu = 0, floor_cpu = 0, cpu_ratio = 0;
  double true_ratio = 0;                             // N = 1 only: the run against /bin/true
  double image_floor_wall = 0, image_floor_cpu = 0;  // the floor with the run's libraries open
  double image_start_wall = 0, image_start_cpu = 0;  // that program opening them and exiting
  double image_cpu_ratio = 0;  // the run's CPU per device against the image floor's per child
  double start_ratio = 0;      // N = 1 only: the run's wall time against the image's start alone
  double peak = 0;
};

Figures measure_size(const fs::path& root, int devices, int reps,
                     const std::vector<std::string>& run_libraries) {
  fs::path dir = root / std::to_string(devices);
  fs::create_directories(dir);
  std::ofstream(dir / "testbed.yaml") << testbed_text(devices);
  std::ofstream(dir / "clean.yaml") << clean_text(devices);
  std::ofstream(dir / "none.bin") << "image";
  fs::current_path(dir);
  std::vector<std::string> run = bench::clean_command(dir);
  std::vector<std::string> floor = {(bin_dir() / "bench_fork_floor").string(),
                                    std::to_string(devices)};
  std::vector<std::string> image_floor = floor;
  image_floor.insert(image_floor.end(), run_libraries.begin(), run_libraries.end());
  std::vector<std::string> image_start = {floor[0], "0"};
  image_start.insert(image_start.end(), run_libraries.begin(), run_libraries.end());
  std::vector<std::string> true_program = {"/bin/true"};

  std::vector<double> run_wall, floor_wall, wall_ratio, run_cpu, floor_cpu, cpu_ratio, true_ratio;
  std::vector<double> image_wall, image_cpu, image_cpu_ratio, start_wall, start_cpu, start_ratio;
  for (int rep = 0; rep < reps; ++rep) {
    Cost r, f, t;
    Cost image = measure(image_floor);
    image_wall.push_back(image.wall);
    image_cpu.push_back(image.cpu / devices);
    Cost start = measure(image_start);
    start_wall.push_back(start.wall);
    start_cpu.push_back(start.cpu);
    if (rep % 2 == 0) {
      f = measure(floor);
      r = measure(run);
    } else {
      r = measure(run);
      f = measure(floor);
    }
    check_and_clear_run(dir, devices);
    if (devices == 1) {
      t = measure(true_program);
      true_ratio.push_back(r.wall / t.wall);
      start_ratio.push_back(r.wall / start.wall);
    }
    run_wall.push_back(r.wall);
    floor_wall.push_back(f.wall);
    wall_ratio.push_back(r.wall / f.wall);
    run_cpu.push_back(r.cpu / devices);
    floor_cpu.push_back(f.cpu / devices);
    cpu_ratio.push_back(r.cpu / f.cpu);
    image_cpu_ratio.push_back(r.cpu / image.cpu);
  }
  Figures figures{devices,
                  median(run_wall),
                  median(floor_wall),
                  median(wall_ratio),
                  median(run_cpu),
                  median(floor_cpu),
                  median(cpu_ratio),
                  0,
                  0};
  if (devices == 1) {
    figures.true_ratio = median(true_ratio);
    figures.start_ratio = median(start_ratio);
  }
  figures.image_floor_wall = median(image_wall);
  figures.image_floor_cpu = median(image_cpu);
  figures.image_start_wall = median(start_wall);
  figures.image_start_cpu = median(start_cpu);
  figures.image_cpu_ratio = median(image_cpu_ratio);
  figures.peak = peak_memory(run);
  check_and_clear_run(dir, devices);
  return figures;
}

int default_reps(int devices) { return devices <= 10 ? 15 : devices <= 100 ? 11 : 5; }

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::optional<bench::SizeOptions> options =
      bench::parse_size_options(argc, argv, {1, 10, 100, 1000, 2000});
  if (!options) return 2;
  const std::vector<int>& sizes = options->sizes;
  const std::optional<int>& reps = options->reps;
  fs::path plugins = bin_dir().parent_path() / "bench" / "plugins";
  setenv("WISPEN_PLUGIN_PATH", plugins.c_str(), 1);
  std::vector<std::string> run_libraries = linked_libraries(bin_dir() / "varnit");
  run_libraries.push_back((plugins / "wispen_bench" / "noop.so").string());
  bench::ScratchDirectory scratch("wispen_bench");
  const fs::path& root = scratch.path();

  std::map<int, Figures> figures;
  try {
    std::printf("%7s %10s %10s %7s %13s %13s %7s %10s %14s %16s %8s %14s\n", "devices", "run ms",
                "floor ms", "wall x", "run CPU/dev", "floor CPU/dev", "CPU x", "peak MiB",
                "libs floor ms", "libs CPU/dev", "libs x", "libs start ms");
    for (int devices : sizes) {
      Figures f = measure_size(root, devices, reps.value_or(default_reps(devices)), run_libraries);
      figures[devices] = f;
      std::printf(
          "%7d %10.1f %10.1f %7.2f %10.3f ms %10.3f ms %7.2f %10.1f %14.1f %13.3f ms %8.2f "
          "%14.1f\n",
          devices, f.run_wall * 1e3, f.floor_wall * 1e3, f.wall_ratio, f.run_cpu * 1e3,
          f.floor_cpu * 1e3, f.cpu_ratio, f.peak / kMiB, f.image_floor_wall * 1e3,
          f.image_floor_cpu * 1e3, f.image_cpu_ratio, f.image_start_wall * 1e3);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }

  std::printf("\ngoals (medians of paired runs):\n");
  if (figures.contains(100)) {
    const Figures& f = figures[100];
    double image_vs_plain = f.image_floor_cpu / f.floor_cpu;
    std::printf("  N = 100 run CPU/dev vs libs floor CPU/child   %5.2fx (goal <= 1.5)  %s\n",
                f.image_cpu_ratio, verdict(f.image_cpu_ratio <= 1.5));
    std::printf("  N = 100 libs floor CPU vs plain floor CPU     %5.2fx (goal <= 1.5)  %s\n",
                image_vs_plain, verdict(image_vs_plain <= 1.5));
    std::printf("    (for reference: wall %.2fx and CPU %.2fx the plain floor's)\n", f.wall_ratio,
                f.cpu_ratio);
  }
  if (figures.contains(1)) {
    const Figures& f = figures[1];
    std::printf("  N = 1 run wall vs the libraries' start alone %5.2fx (goal <= 2.5)  %s\n",
                f.start_ratio, verdict(f.start_ratio <= 2.5));
    std::printf("    (the start alone: %.1f ms wall, %.1f ms CPU; the run: %.2fx /bin/true)\n",
                f.image_start_wall * 1e3, f.image_start_cpu * 1e3, f.true_ratio);
  }
  if (figures.contains(1000) && figures.contains(2000)) {
    double growth = figures[2000].run_cpu / figures[1000].run_cpu;
    double wall_growth = figures[2000].run_wall / figures[1000].run_wall;
    std::printf("  N 1000 -> 2000 CPU per device growth          %5.2fx (goal: flat)   %s\n",
                growth, verdict(growth <= 1.1));
    std::printf("    (wall %.2fx for twice the devices)\n", wall_growth);
  }
  if (figures.contains(2000)) {
    double peak = figures[2000].peak / kMiB;
    std::printf("  N = 2000 parent peak memory  %5.1f MiB (goal <= 32) %s\n", peak,
                verdict(peak <= 32));
  }
  return 0;
}
