// The one wait: every blocking wait of the process (on a child, a peer's socket, a server's
// reply, a settling hold) passes through wait_for(), which knows how often the user has
// interrupted the run and measures time on the clock it is handed.
//
// One count of interrupts for the whole run (run_interrupts(), see signals.h): an interrupt counts
// for the run, not for the step that happened to run when it came. Until the user has interrupted
// twice, a wait waits as its caller asked (a hold: see SignalActionsHeld). From the second
// interrupt on, every wait does what answers at once and waits at most the policy's grace for what
// does not: then it gives up (a wait that runs signal actions throws KeyboardInterrupt; a quiet
// one returns WaitEnd::kGivenUp), and its caller stops what it waited on.
//
// The clock is an interface (as a storage environment is handed to a database) so that a test
// moves time instead of sleeping; the policy (the bound, the grace) is the run's, set by the run.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>

#include "varnit/core/deadline.h"

namespace varnit {

/// What a wait measures time by and blocks with.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  /// The current time, never going back. Throws nothing.
  virtual std::chrono::steady_clock::time_point now() noexcept = 0;
  /// Blocks as ppoll does until one of `fds` is ready or `timeout` passes (std::nullopt: without
  /// limit); returns what ppoll returns (errno set on -1). Throws nothing.
  virtual int poll(std::span<pollfd> fds, Timeout timeout) noexcept = 0;
};

/// steady_clock and ppoll.
WaitClock& system_wait_clock() noexcept;
/// The clock every wait uses (the system's unless another was handed over). Throws nothing.
WaitClock& wait_clock() noexcept;
/// Hands `clock` (which must outlive its use) to every wait from now on; nullptr gives the
/// system's back. Throws nothing.
void set_wait_clock(WaitClock* clock) noexcept;

/// How the waits answer the user: the run's policy.
struct WaitPolicy {
  /// How long a held wait goes on once the user has interrupted once.
  std::chrono::nanoseconds bound = std::chrono::seconds(30);
  /// Once the user has interrupted twice: how long any wait still waits for what does not answer
  /// at once, and how long a process then stopped has between SIGTERM and SIGKILL.
  std::chrono::nanoseconds grace = std::chrono::seconds(2);
};
/// Makes `policy` the one every wait follows from now on. Throws nothing.
void set_wait_policy(const WaitPolicy& policy) noexcept;
/// The policy in force. Throws nothing.
const WaitPolicy& wait_policy() noexcept;

/// A place where the process waits, named once. Made at namespace scope, it registers itself when
/// its library is loaded, so that a test can ask which registered waits a run never reached.
class WaitSite {
 public:
  /// Registers the site under `name` (a literal). Throws nothing.
  explicit WaitSite(const char* name) noexcept;
  /// Takes the site out of the register (its library is going). Throws nothing.
  ~WaitSite();
  WaitSite(const WaitSite&) = delete;
  WaitSite& operator=(const WaitSite&) = delete;

  const char* name() const noexcept { return name_; }
  /// Whether a wait passed through this site in this process. Throws nothing.
  bool reached() const noexcept { return reached_; }
  /// Marks the site reached. Throws nothing.
  void mark_reached() noexcept { reached_ = true; }

 private:
  friend void for_each_wait_site(const std::function<void(const WaitSite&)>& visit);
  const char* name_;
  bool reached_ = false;
  WaitSite* next_ = nullptr;
};

/// Calls `visit` for every site registered so far. Throws what `visit` throws.
void for_each_wait_site(const std::function<void(const WaitSite&)>& visit);

/// A wait that names no site of its own.
extern WaitSite kUnnamedWaitSite;

/// How a wait ended.
enum class WaitEnd {
  kReady,        // a descriptor is ready
  kTimedOut,     // the wait's own time-out passed
  kInterrupted,  // (quiet, until_interrupt) an interrupt is recorded
  kGivenUp,      // (quiet) the user interrupted twice and the grace passed
};

/// How a wait treats signals.
struct WaitMode {
  /// Whether signal actions run (check_signals) before and after each block; a quiet wait runs
  /// none and allocates nothing, for clean-up that must not be cut short.
  bool run_actions = true;
  /// (Quiet) whether an interrupt recorded ends the wait (one recorded already ends it at once).
  bool until_interrupt = false;
};

/// The one wait: marks `site` reached, then waits on the wait clock until one of `fds` is ready,
/// `timeout` passes, or the run's interrupts end it (see the file comment and SignalActionsHeld);
/// sets each revents. Returns how it ended. Throws, with actions, what a signal action throws
/// (KeyboardInterrupt when the wait is given up) and OsError when polling fails; a quiet wait
/// throws nothing (a failing poll ends it as kTimedOut).
WaitEnd wait_for(WaitSite& site, std::span<pollfd> fds, Timeout timeout, WaitMode mode = {});

/// Once the user has interrupted the run twice: how much of the grace is left to a wait that began
/// at `began` (the grace runs from the later of `began` and the second interrupt); std::nullopt
/// before the second interrupt. Throws nothing.
Timeout interrupts_patience_left(std::chrono::steady_clock::time_point began) noexcept;

/// Whether a wait that began at `began` has outlasted what the run's interrupts allow: the user
/// has interrupted twice and the grace has passed since the later of `began` and that second
/// interrupt. For work that waits through another means and asks between its pieces. Throws
/// nothing.
bool wait_outlasted_interrupts(std::chrono::steady_clock::time_point began) noexcept;

namespace detail {
/// For the signal handling (signals.cc), when the run's count of interrupts starts afresh: forgets
/// when the second interrupt was seen. Throws nothing.
void forget_second_interrupt() noexcept;
}  // namespace detail

}  // namespace varnit
