// The whole `varnit clean` run against the clean engine alone, on 1 and on 100 simulated devices
// cleaned by a cleaner that does nothing: what the program costs beyond the engine.
//
// Goal: the program's fixed cost (whole run minus engine) <= 150 ms. Each figure is the median of
// several repetitions; the run is a child process started from this program's bin/ directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "varnit/registry.h"
#include "varnit/testbed.h"
#include "varnit/value.h"
#include "varnit/yaml.h"
#include "wispen/bases.h"
#include "wispen/engine/engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnit::Value;

constexpr int kRepetitions = 7;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string testbed_text(int devices) {
  std::string text = "testbed:\n  name: bench\ndevices:\n";
  for (int i = 0; i < devices; ++i) {
    text += fmt::format("  dev{:03}:\n    os: simos\n    platform: simrouter\n", i);
  }
  return text;
}

std::string clean_text(int devices) {
  std::string text =
      "cleaners:\n  NoopClean:\n    module: wispen_examples.simdevice\n    devices:\n";
  for (int i = 0; i < devices; ++i) text += fmt::format("    - dev{:03}\n", i);
  text += "devices:\n";
  for (int i = 0; i < devices; ++i) text += fmt::format("  dev{:03}:\n    images: [none.bin]\n", i);
  return text;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Seconds one `varnit clean` run takes, start to exit.
double time_program_run(const fs::path& dir) {
  std::vector<std::string> args = {(bin_dir() / "varnit").string(),
                                   "clean",
                                   "--testbed-file",
                                   (dir / "testbed.yaml").string(),
                                   "--clean-file",
                                   (dir / "clean.yaml").string(),
                                   "--runinfo-dir",
                                   (dir / "runinfo").string(),
                                   "--archive-dir",
                                   (dir / "archive").string(),
                                   "--no-mail",
                                   "--no-upload",
                                   "--loglevel",
                                   "WARNING"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("the run failed (status {})", status));
  }
  return seconds;
}

// Seconds the clean engine alone takes for the same devices and cleaner.
double time_engine(const fs::path& dir, int devices) {
  varnit::TestbedRef testbed = varnit::testbed_loader((dir / "testbed.yaml").string());
  Value cleandef =
      Value::map({{"class", varnit::import_from_name("wispen_examples.simdevice.NoopClean")},
                  {"devices", Value::list()}});
  varnit::Map settings;
  for (int i = 0; i < devices; ++i) {
    std::string name = fmt::format("dev{:03}", i);
    cleandef["devices"].as_list().push_back(name);
    settings.set(name, Value::map({{"images", Value::list({"none.bin"})}}));
  }
  auto start = Clock::now();
  wispen::WispenEngine::update_testbed(*testbed, settings);
  wispen::WispenEngine engine = wispen::WispenEngine::from_cleandefs({cleandef}, false, nullptr);
  engine.clean_testbed(*testbed);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  fs::path plugins = bin_dir().parent_path() / "examples" / "plugins";
  setenv("WISPEN_PLUGIN_PATH", plugins.c_str(), 1);
  wispen::load_bases_module();
  std::string pattern = (fs::temp_directory_path() / "wispen_bench.XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  std::printf("%8s %14s %14s %16s\n", "devices", "program (ms)", "engine (ms)", "fixed cost (ms)");
  for (int devices : {1, 100}) {
    fs::path dir = root / std::to_string(devices);
    fs::create_directories(dir);
    std::ofstream(dir / "testbed.yaml") << testbed_text(devices);
    std::ofstream(dir / "clean.yaml") << clean_text(devices);
    std::ofstream(dir / "none.bin") << "image";
    fs::current_path(dir);
    std::vector<double> program, engine;
    for (int i = 0; i < kRepetitions; ++i) {
      program.push_back(time_program_run(dir));
      engine.push_back(time_engine(dir, devices));
    }
    double p = median(program) * 1000, e = median(engine) * 1000;
    std::printf("%8d %14.1f %14.1f %16.1f\n", devices, p, e, p - e);
  }
  fs::remove_all(root);
  std::printf("goal: fixed cost <= 150 ms\n");
  return 0;
}
