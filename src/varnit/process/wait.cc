/*
 * Blocks the process on descriptors, time or both, in one loop that the poll and sleep helpers all
 * enter through wait_for(). Each turn takes the shortest of the caller's deadline, the grace left
 * after a second interrupt and, when signal actions run, the limit of a hold. It polls that long,
 * then looks again at signals, descriptors and deadline. The clock, the policy, the list of sites
 * and the time of the second interrupt are file-level state that the waits share.
 */
#include "varnit/process/wait.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/process/signals.h"

namespace varnit {

namespace {

class SystemWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() noexcept override {
    return std::chrono::steady_clock::now();
  }
  int poll(std::span<pollfd> fds, Timeout timeout) noexcept override {
    timespec left{};
    if (timeout) {
      // ppoll rejects a negative time, so a time-out already past becomes zero; 2.5 s splits into
      // 2 s and 500000000 ns.
      auto clamped = std::max(*timeout, std::chrono::nanoseconds::zero());
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clamped);
      left = timespec{static_cast<time_t>(seconds.count()),
                      static_cast<long>((clamped - seconds).count())};
    }
    return ::ppoll(fds.data(), fds.size(), timeout ? &left : nullptr, nullptr);
  }
};

SystemWaitClock system_clock_instance;
WaitClock* clock_in_use = &system_clock_instance;
WaitPolicy policy_in_force;
// Set to null before any constructor runs, so sites in other source files can link themselves in
// during start-up in any order.
WaitSite* first_site = nullptr;

// When a safe point first saw the run's second interrupt (on the wait clock).
bool second_interrupt_seen = false;
// Holds a meaningful time only while second_interrupt_seen is true.
std::chrono::steady_clock::time_point second_interrupt_at;

// Enough for every quiet wait of the process without allocating.
constexpr size_t kQuietSlots = 8;

}  // namespace

WaitSite kUnnamedWaitSite("a wait without a name");

WaitClock& system_wait_clock() noexcept { return system_clock_instance; }
WaitClock& wait_clock() noexcept { return *clock_in_use; }
void set_wait_clock(WaitClock* clock) noexcept {
  clock_in_use = clock ? clock : &system_clock_instance;
}

void set_wait_policy(const WaitPolicy& policy) noexcept { policy_in_force = policy; }
const WaitPolicy& wait_policy() noexcept { return policy_in_force; }

WaitSite::WaitSite(const char* name) noexcept : name_(name), next_(first_site) {
  first_site = this;
}

WaitSite::~WaitSite() {
  // `link` points at the pointer that leads to the current site, so the first site and a later one
  // are unlinked the same way.
  for (WaitSite** link = &first_site; *link; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      return;
    }
  }
}

void for_each_wait_site(const std::function<void(const WaitSite&)>& visit) {
  for (const WaitSite* site = first_site; site; site = site->next_) visit(*site);
}

Timeout interrupts_patience_left(std::chrono::steady_clock::time_point began) noexcept {
  if (run_interrupts() < 2) {
    second_interrupt_seen = false;  // a new run (forked child) starts afresh
    return std::nullopt;
  }
  const auto now = wait_clock().now();
  if (!second_interrupt_seen) {
    second_interrupt_seen = true;
    second_interrupt_at = now;
  }
  // With the second interrupt seen at 10 s and a grace of 2 s, a wait begun at 5 s has nothing
  // left at 12 s, while one begun at 11 s still has 1 s.
  const auto from = std::max(began, second_interrupt_at);
  return std::max<std::chrono::nanoseconds>(policy_in_force.grace - (now - from),
                                            std::chrono::nanoseconds::zero());
}

void detail::forget_second_interrupt() noexcept { second_interrupt_seen = false; }

bool wait_outlasted_interrupts(std::chrono::steady_clock::time_point began) noexcept {
  Timeout left = interrupts_patience_left(began);
  return left && *left == std::chrono::nanoseconds::zero();
}

WaitEnd wait_for(WaitSite& site, std::span<pollfd> fds, Timeout timeout, WaitMode mode) {
  site.mark_reached();
  WaitClock& clock = wait_clock();
  const auto began = clock.now();
  // The deadline is fixed once, so wake-ups by signals do not lengthen the wait. A time-out of
  // zero still polls once before it counts as passed.
  const auto until =
      timeout ? std::optional(began + std::max(*timeout, std::chrono::nanoseconds::zero()))
              : std::nullopt;
  // The caller's descriptors and the signal wake-up pipe; a quiet wait allocates nothing.
  std::array<pollfd, kQuietSlots> slots{};
  std::vector<pollfd> heap;
  std::span<pollfd> polled;
  int wakeup_fd = -1;
  try {
    // One slot goes to the wake-up pipe, so seven descriptors fit the array and an eighth moves
    // the set to the heap.
    if (fds.size() + 1 > kQuietSlots) {
      heap.resize(fds.size() + 1);
      polled = heap;
    } else {
      polled = std::span<pollfd>(slots.data(), fds.size() + 1);
    }
    wakeup_fd = signal_wakeup_fd();
  } catch (...) {
    if (mode.run_actions) throw;
    return WaitEnd::kTimedOut;
  }
  for (;;) {
    if (mode.run_actions) check_signals();
    if (!mode.run_actions && mode.until_interrupt && interrupt_pending()) {
      return WaitEnd::kInterrupted;
    }
    // Asked anew on each turn, because the second interrupt may come while the wait is blocked.
    Timeout left = interrupts_patience_left(began);
    if (left && *left == std::chrono::nanoseconds::zero()) {
      // The user interrupted twice and this wait had its grace: its caller stops what it waits on.
      if (mode.run_actions) throw KeyboardInterrupt{};
      return WaitEnd::kGivenUp;
    }
    const auto now = clock.now();
    // An empty `left` means no limit, so any limit replaces it; 5 s to the deadline and 2 s of
    // grace give a poll of 2 s.
    auto shorten = [&left](Timeout other) {
      if (other && (!left || *other < *left)) left = other;
    };
    if (until) shorten(std::max<std::chrono::nanoseconds>(*until - now, {}));
    if (mode.run_actions) {
      shorten(held_wait_left());
      if (!left || *left > std::chrono::nanoseconds::zero()) say_held_wait_blocks();
    }
    for (size_t i = 0; i < fds.size(); ++i) polled[i] = pollfd{fds[i].fd, fds[i].events, 0};
    // A quiet wait wakes on a signal only to end on an interrupt; one recorded already (not an
    // interrupt) would keep the pipe readable, so then the time-outs alone pace it.
    const bool watch_signals = mode.run_actions || (mode.until_interrupt && !signals_pending());
    // poll ignores an entry whose descriptor is -1 and leaves its revents at 0.
    polled[fds.size()] = pollfd{watch_signals ? wakeup_fd : -1, POLLIN, 0};
    // An interrupted poll goes on below: the revents were cleared above, so no descriptor counts
    // as ready and the signals are looked at.
    if (clock.poll(polled, left) < 0 && errno != EINTR) {
      if (mode.run_actions) raise_os_error("poll");
      return WaitEnd::kTimedOut;
    }
    // A pipe left readable with no signal pending would make every later poll return at once.
    if (mode.run_actions && polled[fds.size()].revents != 0 && !signals_pending()) {
      drain_signal_wakeup();
    }
    // Runs before the results are copied out, so an action that throws wins over a ready
    // descriptor.
    if (mode.run_actions) check_signals();
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = polled[i].revents;
      if (fds[i].revents != 0) ++ready;
    }
    // Checked before the deadline, so a descriptor that becomes ready just as time runs out still
    // counts as ready.
    if (ready > 0) return WaitEnd::kReady;
    // A poll cut short by the grace or a hold has not reached the deadline; the next turn decides
    // what happens.
    if (until && clock.now() >= *until) return WaitEnd::kTimedOut;
  }
}

int interruptible_poll_at(WaitSite& site, std::vector<pollfd>& fds, Timeout timeout) {
  // The result can be dropped: in the default mode the wait ends ready or timed out, or throws,
  // and the revents tell the first two apart.
  wait_for(site, fds, timeout);
  int ready = 0;
  for (const pollfd& entry : fds) ready += entry.revents != 0 ? 1 : 0;
  return ready;
}

int interruptible_poll(std::vector<pollfd>& fds, Timeout timeout) {
  return interruptible_poll_at(kUnnamedWaitSite, fds, timeout);
}

void interruptible_sleep_at(WaitSite& site, std::chrono::nanoseconds duration) {
  // Without descriptors only signals can wake the wait early, and unless an action throws it goes
  // back to sleep until the deadline.
  wait_for(site, {}, duration);
}

void interruptible_sleep(std::chrono::nanoseconds duration) {
  interruptible_sleep_at(kUnnamedWaitSite, duration);
}

}  // namespace varnit
