// Running a step that may take much memory in a forked child: the test survives a step that takes
// it all, and learns how much the step took at its peak.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "varnit/process/fork.h"
#include "varnit/testing/process_test_util.h"

namespace varnit::testing {

/// Bytes of memory resident in process `pid` (0 once it is gone).
inline size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

/// The most memory this process has held resident so far, in bytes.
inline size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string field;
  size_t kib = 0;
  while (status >> field) {
    if (field == "VmHWM:") {
      status >> kib;
      break;
    }
  }
  return kib << 10;
}

/// What a step run in a child gave: its result (nothing when the child was killed or failed), and
/// how much more memory than at its start the child held at its peak.
struct ChildRun {
  std::optional<std::string> result;
  size_t peak_growth_bytes = 0;
};

/// Runs `body` in a forked child that is killed once it holds `cap` bytes more than this process:
/// a step that takes all the memory fails the test instead of the machine.
inline ChildRun run_in_child_measuring_memory(const std::function<std::string()>& body,
                                              size_t cap) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  size_t limit = resident_bytes(::getpid()) + cap;
  varnit::ChildProcess child = varnit::fork_child([&] {
    const size_t at_start = resident_bytes(::getpid());
    std::string result = body();
    const size_t peak = peak_resident_bytes();
    std::string report = std::to_string(peak > at_start ? peak - at_start : 0) + "\n" + result;
    return ::write(ends[1], report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1;
  });
  ::close(ends[1]);
  // Only a guard against a hang: the steps end in seconds.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!child.try_reap()) {
    if (resident_bytes(child.pid()) > limit || std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the child passed " << (cap >> 20) << " MiB or ran for minutes";
      child.reap_or_kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string report = read_all(ends[0]);
  ::close(ends[0]);
  ChildRun run;
  size_t line_end = report.find('\n');
  if (child.exit_code() != 0 || line_end == std::string::npos) return run;
  run.peak_growth_bytes = std::stoull(report.substr(0, line_end));
  run.result = report.substr(line_end + 1);
  return run;
}

}  // namespace varnit::testing
