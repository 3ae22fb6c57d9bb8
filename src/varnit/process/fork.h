// Forked children: starting one that never returns into its parent's stack, and a handle that
// waits for it, reaps it and signals it without ever signalling a process that is gone.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#include "varnit/core/deadline.h"
#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/process/wait.h"

namespace varnit {

/// A fork the kernel refused for want of processes or memory (EAGAIN, ENOMEM): it may succeed
/// once another process has ended.
VARNIT_ERROR_KIND(ForkRefusedError, OsError);

struct ForkOptions {
  /// Whether the child keeps the parent's signal recorders, actions and recorded signals; when
  /// false it starts with default signal actions and nothing recorded.
  bool keep_signal_handling = false;
  /// The signal the child gets when this process ends (0: none). Set race-free: a child whose
  /// parent ended before the signal was armed ends at once, with exit code 128 + the signal.
  int parent_death_signal = 0;
};

/// How ChildProcess::wait_quietly ended.
enum class QuietWaitEnd {
  kReaped,
  kTimedOut,
  kInterrupted,
  kGivenUp,  // the user interrupted the run twice and the grace passed
};

/// One child process of this process.
///
/// The destructor does not block: it reaps the child if it has already ended, and otherwise leaves
/// it running, unreaped (a zombie once it ends, until something waits for it or this process ends).
/// Call wait() or reap_or_kill() to be sure it is gone.
class ChildProcess {
 public:
  /// A handle that holds no process (as if reaped, status unknown).
  ChildProcess() = default;
  /// Takes charge of `pid`, a child of this process not reaped yet; opens a pidfd when it can.
  explicit ChildProcess(pid_t pid);
  ChildProcess(ChildProcess&& other) noexcept;
  /// Lets go of the process held (as the destructor does) and takes `other`'s.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The child's pid (-1 for an empty handle). Throws nothing.
  pid_t pid() const noexcept { return pid_; }
  /// A descriptor that becomes readable when the child ends (its pidfd), or -1 when the kernel
  /// gave none (then poll try_reap() instead). Throws nothing.
  int poll_fd() const noexcept { return pidfd_.get(); }

  /// Reaps the child if it has ended, without waiting; true once it is reaped. A child reaped by
  /// someone else (waitpid(-1, ...)) counts as reaped with an unknown status. Throws OsError when
  /// waitpid fails otherwise.
  bool try_reap() { return reap(WNOHANG); }
  /// Waits through the one wait (at `site`) until the child has ended and reaps it, or `timeout`
  /// passes; true once reaped. Runs signal actions while waiting and throws what they throw
  /// (KeyboardInterrupt too when the run's interrupts give the wait up, see wait.h); throws
  /// OsError when waiting fails.
  bool wait(Timeout timeout = std::nullopt, WaitSite& site = kUnnamedWaitSite);
  /// Waits through the one wait (at `site`) up to `limit` for the child to end and reaps it,
  /// running no signal action (signals stay recorded for the next safe point); with
  /// `until_interrupt`, only until an interrupt is recorded (one recorded already ends it at
  /// once). Once the user has interrupted the run twice, `limit` is at most the policy's grace
  /// (kGivenUp). For clean-up that must not be cut short by a signal action. Allocates nothing.
  /// Throws nothing: a wait that fails (waitpid) ends as kTimedOut.
  QuietWaitEnd wait_quietly(std::chrono::nanoseconds limit, bool until_interrupt = false,
                            WaitSite& site = kUnnamedWaitSite) noexcept;
  /// Whether the child is still running (reaps it when it has ended). Throws OsError as try_reap.
  bool is_alive() { return !try_reap(); }

  /// Whether the child has been reaped. Throws nothing.
  bool reaped() const noexcept { return reaped_; }
  /// The code the child exited with; std::nullopt while unreaped, after a signal killed it, or when
  /// its status is unknown.
  std::optional<int> exit_code() const noexcept;
  /// The signal that killed the child; std::nullopt otherwise.
  std::optional<int> term_signal() const noexcept;

  /// Sends `signo` unless the child has ended: never signals a reaped process (nor one whose pid
  /// may have been reused). Returns whether the signal was sent. Throws OsError when sending fails.
  bool send_signal(int signo);
  /// send_signal(SIGTERM).
  bool terminate() { return send_signal(SIGTERM); }
  /// send_signal(SIGKILL).
  bool kill() { return send_signal(SIGKILL); }

  /// Clean-up: waits up to `grace` for the child to end, then kills it with SIGKILL, and reaps it.
  /// Does not run signal actions (signals stay recorded for the next safe point). Throws nothing.
  void reap_or_kill(std::chrono::nanoseconds grace = std::chrono::nanoseconds::zero()) noexcept;

 private:
  // waitpid() with `flags`; true once reaped.
  bool reap(int flags);
  void let_go() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = true;
  std::optional<int> status_;  // the raw waitpid status, once known
};

/// Whether `pid` is a child this process started and has not reaped yet (through a ChildProcess
/// handle made by fork_child, spawn_process or the pid constructor). Throws nothing.
bool started_by_this_process(pid_t pid) noexcept;

/// Ends every child that `for_each_child` gives (it calls its argument with each ChildProcess&)
/// and still runs: SIGTERM to all at once, then up to `grace` (shared by all) for them to end,
/// then SIGKILL; each is reaped. Allocates nothing of its own, for the way out of a failure that
/// may be running out of memory. Throws nothing.
template <typename ForEachChild>
void end_each_child(const ForEachChild& for_each_child, std::chrono::nanoseconds grace) noexcept {
  for_each_child([](ChildProcess& child) {
    try {
      child.terminate();
    } catch (...) {
      // Killed below all the same.
    }
  });
  const Deadline deadline(grace);
  for_each_child([&deadline](ChildProcess& child) {
    child.reap_or_kill(deadline.remaining().value_or(std::chrono::nanoseconds::zero()));
  });
}

/// Ends every child in `children` that still runs, as end_each_child. Throws nothing.
void end_children(const std::vector<ChildProcess*>& children,
                  std::chrono::nanoseconds grace) noexcept;

/// Runs the before-fork hooks, forks, and runs `body` in the child, which then ends with _exit():
/// with body's result; with ExitRequest's code; with 130 after a KeyboardInterrupt; with 1 after
/// any other failure, whose kind and message go to stderr. The child never returns into the
/// caller's stack. Returns the parent's handle on the child. Throws ForkRefusedError when the
/// kernel refuses the fork for want of processes or memory, OsError when fork fails otherwise.
ChildProcess fork_child(std::function<int()> body, ForkOptions options = {});

}  // namespace varnit
