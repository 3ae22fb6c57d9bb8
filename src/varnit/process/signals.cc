#include "varnit/process/signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "varnit/core/deadline.h"
#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/log/logging.h"

namespace varnit {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// Written by the handler, read at safe points. Only lock-free atomics are touched by the handler.
// Each counts the arrivals of its signal since its action last ran (or it was taken).
std::atomic<int> recorded[NSIG];
std::atomic<int> wakeup_write_fd{-1};
int wakeup_read_fd = -1;

// Main-program state only (never touched by the handler).
bool recorder_installed[NSIG];
bool kept_through_reset[NSIG];
bool made_interrupt[NSIG];  // by record_as_interrupt
bool sigpipe_ignored = false;
int actions_held = 0;  // live SignalActionsHeld objects

// Every arrival of each signal since the process started (or was forked): the run's one count of
// interrupts is read from these, whatever happened to the records since.
std::atomic<int> arrivals[NSIG];

// The wait of the outermost live SignalActionsHeld: when it began, what it waits for (innermost
// last), the run's interrupts when it began, and how far it has gone.
struct HeldWait {
  std::chrono::steady_clock::time_point since;
  std::vector<std::string> waiting_for;
  int interrupts_at_start = 0;
  bool settling = false;  // a hold of the nest settles what an interrupt already taken cut short
  bool warned = false;
  bool given_up = false;
};
HeldWait& held_wait() {
  static HeldWait wait;
  return wait;
}

constexpr const char* kSignalsLogger = "varnit.signals";

std::array<std::function<void(int)>, NSIG>& actions() {
  static std::array<std::function<void(int)>, NSIG> registered;
  return registered;
}

std::string describe_signal(int signo) {
  return signal_name(signo).value_or("signal " + std::to_string(signo));
}

void check_range(const char* operation, int signo) {
  if (signo <= 0 || signo >= NSIG) {
    throw InvalidValueError(std::string(operation) + ": no such signal " + std::to_string(signo));
  }
}

void set_disposition(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signo, &action, nullptr) != 0)
    raise_os_error("sigaction(" + describe_signal(signo) + ")");
}

// A positive si_code means the kernel raised the signal (a fault); kill, raise, sigqueue and timers
// give zero or negative codes.
bool raised_by_kernel(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

void wake_up() noexcept {
  int fd = wakeup_write_fd.load();
  if (fd < 0) return;
  unsigned char byte = 1;
  // A full pipe is fine: it is readable already, and the flag carries the signal.
  ssize_t written = ::write(fd, &byte, 1);
  (void)written;
}

void record_signal(int signo, siginfo_t* info, void*) {
  if (is_fault_signal(signo) && raised_by_kernel(info)) {
    // Continuing after a fault is unsound: take the default action once this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signo, &fallback, nullptr);
    ::raise(signo);
    return;
  }
  int saved_errno = errno;
  arrivals[signo].fetch_add(1);
  recorded[signo].fetch_add(1);
  wake_up();
  errno = saved_errno;
}

void make_wakeup_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) raise_os_error("pipe2 (signal wake-up)");
  // Publish the new write end before closing an old one, so a handler never writes to a closed
  // (or reused) descriptor.
  UniqueFd old_write(wakeup_write_fd.exchange(ends[1]));
  UniqueFd old_read(std::exchange(wakeup_read_fd, ends[0]));
}

void drain_wakeup_pipe() noexcept {
  if (wakeup_read_fd < 0) return;
  char buffer[256];
  while (::read(wakeup_read_fd, buffer, sizeof buffer) > 0) {
  }
}

void run_action(int signo) {
  // A copy, so an action that replaces its own registration stays alive while it runs.
  std::function<void(int)> action = actions()[signo];
  if (action) {
    action(signo);
  } else if (signo == SIGINT) {
    throw KeyboardInterrupt{};
  }
}

std::string held_work() {
  const std::vector<std::string>& what = held_wait().waiting_for;
  return what.empty() ? std::string("work that must finish") : what.back();
}

double seconds_of(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// The run's interrupts as the hold counts them: a settling hold stands for one already taken.
int counted_interrupts(const HeldWait& wait) noexcept {
  const int count = run_interrupts();
  return wait.settling && wait.interrupts_at_start == 0 ? count + 1 : count;
}

// Says `message` at `error` level or as a warning; without memory for it, says nothing.
void say(bool error, std::string (*message)()) noexcept {
  try {
    Logger& logger = get_logger(kSignalsLogger);
    if (error) {
      logger.error(message());
    } else {
      logger.warning(message());
    }
  } catch (...) {
    // No memory for the message: the decision stands without it.
  }
}

// While actions are held: whether the run's interrupts end the wait (see SignalActionsHeld). Once
// ended, the wait stays ended until the last hold goes.
bool held_wait_given_up() noexcept {
  HeldWait& wait = held_wait();
  if (wait.given_up) return true;
  const int count = counted_interrupts(wait);
  if (count == 0) return false;
  const bool arrived_meanwhile = run_interrupts() > wait.interrupts_at_start;
  if (count >= 2 && arrived_meanwhile) {
    wait.given_up = true;
    say(true, [] {
      return fmt::format("Interrupted again while waiting for {}; no longer waiting.", held_work());
    });
    return true;
  }
  if (count >= 2) {
    // Interrupted twice before this hold began: what answers at once was done, the rest is not
    // waited for past the grace.
    if (!wait_outlasted_interrupts(wait.since)) return false;
    wait.given_up = true;
    say(true, [] {
      return fmt::format(
          "Interrupted twice: no longer waiting for {}, which did not finish within {:g} s.",
          held_work(), seconds_of(wait_policy().grace));
    });
    return true;
  }
  // Once: the hold is let wait up to the bound; said at once when it came during the hold (a
  // settling hold says so as soon as it blocks, see say_held_wait_blocks).
  if (arrived_meanwhile && !wait.warned) {
    wait.warned = true;
    say(false, [] {
      return fmt::format(
          "Interrupted while waiting for {}; it is let finish first (interrupt again to stop "
          "waiting).",
          held_work());
    });
  }
  if (!arrived_meanwhile && !wait.settling) return false;
  if (wait_clock().now() - wait.since < wait_policy().bound) return false;
  wait.given_up = true;
  say(true, [] {
    return fmt::format(
        "Interrupted while waiting for {}, which has gone on for more than {:g} s; no longer "
        "waiting.",
        held_work(), seconds_of(wait_policy().bound));
  });
  return true;
}

}  // namespace

bool is_fault_signal(int signo) noexcept {
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGSYS:
    case SIGTRAP:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> signal_name(int signo) {
  if (const char* abbrev = ::sigabbrev_np(signo)) return std::string("SIG") + abbrev;
  // The real-time range has no abbreviations; its two ends have names of their own.
  if (signo == SIGRTMIN) return "SIGRTMIN";
  if (signo == SIGRTMAX) return "SIGRTMAX";
  return std::nullopt;
}

void install_signal_recorder(int signo) {
  check_range("install_signal_recorder", signo);
  // These are faults whenever they arrive (or cannot be caught at all).
  if (signo == SIGSEGV || signo == SIGFPE || signo == SIGILL || signo == SIGKILL ||
      signo == SIGSTOP) {
    throw InvalidValueError("install_signal_recorder: " + describe_signal(signo) +
                            " cannot be deferred; it keeps its default action");
  }
  if (wakeup_read_fd < 0) make_wakeup_pipe();
  struct sigaction action {};
  action.sa_sigaction = record_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signo, &action, nullptr) != 0)
    raise_os_error("sigaction(" + describe_signal(signo) + ")");
  recorder_installed[signo] = true;
}

void restore_default(int signo) {
  check_range("restore_default", signo);
  set_disposition(signo, signo == SIGPIPE && sigpipe_ignored ? SIG_IGN : SIG_DFL);
  recorder_installed[signo] = false;
}

bool has_signal_recorder(int signo) noexcept {
  return signo > 0 && signo < NSIG && recorder_installed[signo];
}

void set_signal_action(int signo, std::function<void(int)> action) {
  check_range("set_signal_action", signo);
  actions()[signo] = std::move(action);
  made_interrupt[signo] = false;
}

void record_as_interrupt(int signo) {
  install_signal_recorder(signo);
  set_signal_action(signo, [](int received) { throw KeyboardInterrupt{received}; });
  made_interrupt[signo] = true;
}

bool is_interrupt_signal(int signo) noexcept {
  return signo == SIGINT || (signo > 0 && signo < NSIG && made_interrupt[signo]);
}

bool interrupt_pending() noexcept {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (is_interrupt_signal(signo) && recorded[signo].load() != 0) return true;
  }
  return false;
}

std::optional<int> take_recorded_interrupts() noexcept {
  std::optional<int> first;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (is_interrupt_signal(signo) && recorded[signo].exchange(0) != 0 && !first) first = signo;
  }
  return first;
}

void check_signals() {
  // A hold's patience (the bound after an interrupt already taken, the grace after two) runs
  // with nothing recorded: when it passes, the interrupts taken end the wait (once).
  if (actions_held > 0 && !held_wait().given_up && held_wait_given_up() && !signals_pending()) {
    throw KeyboardInterrupt{};
  }
  // Nothing recorded, nothing to drain: the handler records before it writes its byte, and a byte
  // that comes after its signal was handled is drained where poll sees it.
  if (!signals_pending()) return;
  drain_wakeup_pipe();
  // The flags stay set; the hold's end wakes the next safe point.
  if (actions_held > 0 && !held_wait_given_up()) return;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (recorded[signo].exchange(0) == 0) continue;
    try {
      run_action(signo);
    } catch (...) {
      // The wake-up byte was drained: keep the signals not handled yet visible to poll loops.
      if (signals_pending()) wake_up();
      throw;
    }
  }
}

bool signals_pending() noexcept {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (recorded[signo].load() != 0) return true;
  }
  return false;
}

bool signal_recorded(int signo) noexcept {
  return signo > 0 && signo < NSIG && recorded[signo].load() != 0;
}

bool signal_actions_due() noexcept {
  return signals_pending() && (actions_held == 0 || held_wait_given_up());
}

int run_interrupts() noexcept {
  int count = 0;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (is_interrupt_signal(signo)) count += arrivals[signo].load();
  }
  return count;
}

void forget_run_interrupts() noexcept {
  for (int signo = 1; signo < NSIG; ++signo) arrivals[signo].store(recorded[signo].load());
  detail::forget_second_interrupt();
}

Timeout held_wait_left() noexcept {
  if (actions_held == 0 || held_wait().given_up) return std::nullopt;
  const HeldWait& wait = held_wait();
  const int count = counted_interrupts(wait);
  if (count == 0) return std::nullopt;
  if (count >= 2) return interrupts_patience_left(wait.since);
  if (!wait.settling && run_interrupts() == wait.interrupts_at_start) return std::nullopt;
  return std::max<std::chrono::nanoseconds>(wait_policy().bound - (wait_clock().now() - wait.since),
                                            std::chrono::nanoseconds::zero());
}

void say_held_wait_blocks() noexcept {
  if (actions_held == 0) return;
  HeldWait& wait = held_wait();
  if (wait.warned || wait.given_up || counted_interrupts(wait) != 1) return;
  if (!wait.settling && run_interrupts() == wait.interrupts_at_start) return;
  wait.warned = true;
  say(false, [] {
    return fmt::format(
        "Interrupted: waiting for {} first, at most {:g} s (interrupt again to stop waiting).",
        held_work(), seconds_of(wait_policy().bound));
  });
}

void drain_signal_wakeup() noexcept { drain_wakeup_pipe(); }

SignalActionsHeld::SignalActionsHeld(std::string waiting_for, bool after_interrupt) {
  if (actions_held == 0) {
    held_wait() = {};
    held_wait().since = wait_clock().now();
    // Those recorded and not acted on yet meet their first safe point in this hold: they count as
    // arriving during it.
    int pending = 0;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (is_interrupt_signal(signo)) pending += recorded[signo].load();
    }
    held_wait().interrupts_at_start = run_interrupts() - pending;
  }
  // May throw (no memory): then no hold is counted, as no destructor will take it back.
  held_wait().waiting_for.push_back(std::move(waiting_for));
  ++actions_held;
  if (after_interrupt) held_wait().settling = true;
}

SignalActionsHeld::~SignalActionsHeld() {
  held_wait().waiting_for.pop_back();
  if (--actions_held == 0) {
    held_wait() = {};
    if (signals_pending()) wake_up();
  }
}

int signal_wakeup_fd() {
  if (wakeup_read_fd < 0) make_wakeup_pipe();
  return wakeup_read_fd;
}

std::array<int, 2> signal_wakeup_descriptors() noexcept {
  return {wakeup_read_fd, wakeup_write_fd.load()};
}

void ignore_sigpipe() {
  sigpipe_ignored = true;
  if (!recorder_installed[SIGPIPE]) set_disposition(SIGPIPE, SIG_IGN);
}

void keep_through_fork_reset(int signo, bool kept) {
  check_range("keep_through_fork_reset", signo);
  kept_through_reset[signo] = kept;
}

void reset_signals_for_exec() noexcept {
  // sigaction, not signal(): the one POSIX lists as async-signal-safe in every form.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void reinit_signals_after_fork(bool keep_handling) {
  // The holds live on the parent's stack, which the child never returns into.
  actions_held = 0;
  held_wait() = {};
  // The inherited pipe is shared with the parent: either process could swallow the other's bytes.
  if (wakeup_read_fd >= 0) make_wakeup_pipe();
  // The child's own run: its count of interrupts starts from what is still recorded.
  for (int signo = 1; signo < NSIG; ++signo) {
    arrivals[signo].store(keep_handling ? recorded[signo].load() : 0);
  }
  detail::forget_second_interrupt();
  if (keep_handling) {
    if (signals_pending()) wake_up();
    return;
  }
  for (int signo = 1; signo < NSIG; ++signo) {
    if (recorder_installed[signo] && !kept_through_reset[signo]) restore_default(signo);
  }
  for (int signo = 1; signo < NSIG; ++signo) {
    recorded[signo].store(0);
    if (!kept_through_reset[signo]) {
      actions()[signo] = nullptr;
      made_interrupt[signo] = false;
    }
  }
}

}  // namespace varnit
