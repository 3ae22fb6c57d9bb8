// The parallel call: runs tasks at once, each in a forked child process, bounded by one time-out.
//
// The children are forked through the fork helper (fork.h) from a single-threaded process: a
// process running more than one thread is refused, since a forked copy of it could deadlock. Each
// child stays in the caller's process group, so a Control-C on the terminal reaches it as it
// reaches the caller; it dies with the caller (parent-death signal SIGKILL); it starts with default
// signal handling (signals kept through the fork reset excepted, such as the debugging console) and
// ends with _exit. Its task log follows the task-log handler's settings: with forked logging on
// (TaskLogHandler::enableForked) each child writes a file of its own named by forked_log_pattern.
//
// On every way out of the call (all done, a failed task, the time-out, or a signal decision or an
// interrupt raised while it waits) every child still running is ended (SIGTERM, then SIGKILL after
// the grace period) and every child is reaped, by pid; the clean-up never waits through a
// signal-raising wait. A signal recorded while the tasks ran is decided before their results, so a
// Control-C that ended the children too comes out as the interrupt, not as their failure.
//
// The micro-clean of launched devices passes one task per pair of cleaner and device, named so a
// failure says which ("R1 (cleaner MyCleaner)"), with the time-out in seconds as a number
// (minutes × 60, fractions allowed); it switches the task log to forked logging with its own
// pattern around the call and restores it afterwards, also when the call throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varnit/core/error.h"

namespace varnit {

inline constexpr const char* kPcallLogger = "varnit.pcall";

/// One task: a name for messages (a device, a cleaner and its device) and the work to run in the
/// child. Returning is success; a failure is logged with its trace in the child's task log and
/// ends the child with code 1 (an ExitRequest ends it with its code, an interrupt with 130).
struct PcallTask {
  std::string name;
  std::function<void()> target;
};

struct PcallOptions {
  /// The longest the call waits for all tasks, in seconds (fractions allowed); nothing: no limit.
  std::optional<double> timeout;
  /// How long an ended child gets between SIGTERM and SIGKILL.
  std::chrono::nanoseconds grace = std::chrono::seconds(5);
};

/// How one task that did not succeed ended.
struct PcallTaskFailure {
  std::string name;
  pid_t pid = -1;
  /// The child's exit code, when it exited.
  std::optional<int> exit_code;
  /// The signal that killed it, when one did.
  std::optional<int> signal;
  /// Whether it was still running when the time-out passed (and was ended then).
  bool timed_out = false;
  /// The task-log file the child wrote to ("" when the task log had no file).
  std::string task_log;

  /// "<name> (pid <pid>): exited with code 1; task log: <file>", or "killed by signal SIGKILL",
  /// "still running at the time-out, ended", "task log: none".
  std::string describe() const;
};

/// The failure of a parallel call: names each task that did not succeed.
class PcallError : public Error {
 public:
  PcallError(std::string message, std::vector<PcallTaskFailure> failures, bool timed_out);
  const char* kind() const noexcept override { return "PcallError"; }
  /// The tasks that did not succeed, in task order.
  const std::vector<PcallTaskFailure>& failures() const noexcept { return failures_; }
  /// Whether the time-out passed before every task had ended.
  bool timed_out() const noexcept { return timed_out_; }

 private:
  std::vector<PcallTaskFailure> failures_;
  bool timed_out_;
};

/// Runs every task in a child of its own, all at once, and waits until all have ended or the
/// time-out passes; returns when every task succeeded. Throws InvalidValueError for a time-out that
/// is not a positive number of seconds; Error naming the thread count when the process runs more
/// than one thread; PcallError when a task failed or the time-out passed; OsError when forking
/// fails; and what a signal decision raises while it waits (SignalError, KeyboardInterrupt). Every
/// child has been ended and reaped whenever it throws.
void pcall(std::vector<PcallTask> tasks, PcallOptions options = {});

/// The number of threads this process runs. Throws OsError when /proc cannot be read.
int thread_count();

}  // namespace varnit
