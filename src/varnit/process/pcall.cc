#include "varnit/process/pcall.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "varnit/core/deadline.h"
#include "varnit/core/os_error.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"

namespace varnit {

namespace {

// Without a pidfd a child's end wakes nothing: look again this often.
constexpr std::chrono::milliseconds kPollStep(50);

struct RunningTask {
  const PcallTask* task;
  ChildProcess process;
  std::string task_log;
  bool timed_out = false;
};

Timeout checked_timeout(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  if (!std::isfinite(*seconds) || *seconds <= 0) {
    throw InvalidValueError(
        fmt::format("pcall: timeout must be a positive number of seconds, not {}", *seconds));
  }
  // Beyond a few centuries nanoseconds overflow; nothing waits that long anyway.
  constexpr double kLongestSeconds = 1e10;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(*seconds, kLongestSeconds)));
}

void refuse_other_threads() {
  int threads = thread_count();
  if (threads > 1) {
    throw Error(fmt::format(
        "pcall: refusing to fork: this process runs {} threads, and only a single-threaded "
        "process can fork safely",
        threads));
  }
}

int run_task(const PcallTask& task) {
  try {
    task.target();
  } catch (const std::exception&) {
    get_logger(kPcallLogger).exception(fmt::format("Parallel task '{}' failed", task.name));
    throw;
  }
  return 0;
}

// The file the child `pid` writes its task log to, as the task-log handler decides it.
std::string task_log_of(pid_t pid) {
  TaskLogHandler& tasklog = *managed_handlers.tasklog;
  return tasklog.forkRegistered() ? tasklog.forked_logfile(pid) : tasklog.logfile();
}

// Waits, running signal actions, until every child has ended or `deadline` passes; true when all
// have ended.
bool wait_for_all(std::vector<RunningTask>& running, const Deadline& deadline) {
  for (;;) {
    std::vector<pollfd> ends;
    bool unwatched = false;
    bool all_ended = true;
    for (RunningTask& entry : running) {
      if (entry.process.try_reap()) continue;
      all_ended = false;
      if (entry.process.poll_fd() >= 0) {
        ends.push_back(pollfd{entry.process.poll_fd(), POLLIN, 0});
      } else {
        unwatched = true;
      }
    }
    if (all_ended || deadline.passed()) {
      // A signal recorded while the tasks ran is decided before their results: a Control-C that
      // also ended the children (it reaches the whole group) is the interrupt, not their failure.
      check_signals();
      return all_ended;
    }
    interruptible_poll(ends,
                       unwatched ? Timeout(deadline.at_most(kPollStep)) : deadline.remaining());
  }
}

std::string failure_message(const std::vector<PcallTaskFailure>& failures, size_t task_count,
                            const std::optional<double>& timeout, bool timed_out) {
  std::string message =
      timed_out
          ? fmt::format(
                "Parallel call timed out after {} seconds: {} of {} tasks did not "
                "succeed:",
                *timeout, failures.size(), task_count)
          : fmt::format("{} of {} tasks of the parallel call failed:", failures.size(), task_count);
  for (const PcallTaskFailure& failure : failures) message += "\n  " + failure.describe();
  return message;
}

}  // namespace

std::string PcallTaskFailure::describe() const {
  std::string how;
  if (timed_out) {
    how = "still running at the time-out, ended";
  } else if (exit_code) {
    how = fmt::format("exited with code {}", *exit_code);
  } else if (signal) {
    how =
        fmt::format("killed by signal {}", signal_name(*signal).value_or(std::to_string(*signal)));
  } else {
    how = "ended with an unknown status";
  }
  return fmt::format("{} (pid {}): {}; task log: {}", name, pid, how,
                     task_log.empty() ? "none" : task_log);
}

PcallError::PcallError(std::string message, std::vector<PcallTaskFailure> failures, bool timed_out)
    : Error(std::move(message)), failures_(std::move(failures)), timed_out_(timed_out) {}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  raise_os_error("reading the thread count from /proc/self/status", status.bad() ? errno : ENOENT);
}

void pcall(std::vector<PcallTask> tasks, PcallOptions options) {
  const Timeout timeout = checked_timeout(options.timeout);
  if (tasks.empty()) return;
  refuse_other_threads();

  std::vector<RunningTask> running;
  running.reserve(tasks.size());
  // What the clean-up ends and reaps (room reserved: adding to it cannot throw).
  std::vector<ChildProcess*> children;
  children.reserve(tasks.size());
  bool timed_out = false;
  try {
    const Deadline deadline(timeout);
    // Each task dies with this process: nothing else would end it.
    const ForkOptions child_options{.parent_death_signal = SIGKILL};
    for (const PcallTask& task : tasks) {
      // Kept before anything else can fail, so the clean-up below ends this child too.
      running.push_back(
          RunningTask{&task, fork_child([&task] { return run_task(task); }, child_options), {}});
      RunningTask& entry = running.back();
      children.push_back(&entry.process);
      entry.task_log = task_log_of(entry.process.pid());
      get_logger(kPcallLogger)
          .debug(fmt::format("Parallel task '{}' runs as pid {}", task.name, entry.process.pid()));
    }
    if (!wait_for_all(running, deadline)) {
      timed_out = true;
      for (RunningTask& entry : running) entry.timed_out = !entry.process.try_reap();
    }
  } catch (...) {
    end_children(children, options.grace);
    throw;
  }
  end_children(children, options.grace);

  std::vector<PcallTaskFailure> failures;
  for (const RunningTask& entry : running) {
    if (!entry.timed_out && entry.process.exit_code() == 0) continue;
    failures.push_back(PcallTaskFailure{
        .name = entry.task->name,
        .pid = entry.process.pid(),
        .exit_code = entry.timed_out ? std::nullopt : entry.process.exit_code(),
        .signal = entry.timed_out ? std::nullopt : entry.process.term_signal(),
        .timed_out = entry.timed_out,
        .task_log = entry.task_log,
    });
  }
  if (!failures.empty()) {
    throw PcallError(failure_message(failures, tasks.size(), options.timeout, timed_out), failures,
                     timed_out);
  }
}

}  // namespace varnit
