// What the whole-run benchmarks share: running a program as they measure it (what its whole process
// tree cost, the peak resident memory of its main process alone), their options and medians.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnit/host/temp_directory.h"

extern char** environ;

namespace bench {

/// The directory of the running benchmark (build/bench/bin), where bin/varnit is too.
inline std::filesystem::path bin_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

/// A scratch directory in the temporary area for a benchmark's runs, which work inside it; the
/// benchmark leaves it before it is removed with all it holds.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& prefix) : directory_(prefix + ".") {}
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  varnit::TemporaryDirectory directory_;
  std::filesystem::path path_ = directory_.name();
};

/// The `varnit clean` run of testbed.yaml and clean.yaml in `dir` (the working directory), with
/// its run-information and archive directories under `dir`, without mail or log-archive upload.
inline std::vector<std::string> clean_command(const std::filesystem::path& dir) {
  return {(bin_dir() / "varnit").string(),
          "clean",
          "--testbed-file",
          "testbed.yaml",
          "--clean-file",
          "clean.yaml",
          "--runinfo-dir",
          (dir / "runinfo").string(),
          "--archive-dir",
          (dir / "archive").string(),
          "--no-mail",
          "--no-upload"};
}

/// The command line of a benchmark: the sizes to run and the repetitions of each.
struct SizeOptions {
  std::vector<int> sizes;
  std::optional<int> reps;
};

/// Reads --sizes=A,B,... and --reps=K; prints the usage and gives nothing for anything else.
inline std::optional<SizeOptions> parse_size_options(int argc, char** argv,
                                                     std::vector<int> default_sizes) {
  SizeOptions options{std::move(default_sizes), std::nullopt};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--sizes=")) {
      options.sizes.clear();
      std::stringstream in(arg.substr(8));
      std::string item;
      while (std::getline(in, item, ',')) options.sizes.push_back(std::stoi(item));
    } else if (arg.starts_with("--reps=")) {
      options.reps = std::stoi(arg.substr(7));
    } else {
      std::fprintf(stderr, "usage: %s [--sizes=A,B,...] [--reps=K]\n", argv[0]);
      return std::nullopt;
    }
  }
  return options;
}

struct Cost {
  double wall = 0;  // seconds, start to reap
  double cpu = 0;   // seconds of user and system time, reaped children included
};

inline double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// Runs `args` with stdout and stderr to /dev/null and returns what it cost; throws unless it
// exits with 0.
inline Cost measure(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  Cost cost{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("'{}' failed (wait status {})", args[0], status));
  }
  return cost;
}

inline long vm_hwm_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Runs `args` as measure() does, under ptrace, and returns the peak resident memory (bytes) of
// that process alone, read when it exits. Its children are not traced.
inline double peak_memory(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  long peak = -1;
  int status = 0;
  bool options_set = false;
  for (;;) {
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signo = WSTOPSIG(status);
    if (!options_set) {  // the stop after exec
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      options_set = true;
      signo = 0;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = vm_hwm_kib(pid);
      signo = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, signo);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak < 0) {
    throw std::runtime_error(fmt::format("traced '{}' failed (wait status {})", args[0], status));
  }
  return peak * 1024.0;
}

}  // namespace bench
