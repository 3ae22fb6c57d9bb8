// A wait clock for tests (see varnit/process/wait.h): time moves only as the waits ask, never in
// real time, and what the test scripted for a moment (a signal, a byte written) happens when the
// waits' time reaches it. A wait for 30 s returns at once with the clock 30 s on.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "varnit/process/wait.h"

namespace varnit::testing {

class ScriptedWaitClock final : public WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// Hands itself to every wait; the destructor gives the system's clock back.
  ScriptedWaitClock() { set_wait_clock(this); }
  ~ScriptedWaitClock() override { set_wait_clock(nullptr); }
  ScriptedWaitClock(const ScriptedWaitClock&) = delete;
  ScriptedWaitClock& operator=(const ScriptedWaitClock&) = delete;

  /// Runs `what` once the waits' time has moved `after` past the clock's start.
  void at(std::chrono::nanoseconds after, std::function<void()> what) {
    events_.push_back({start_ + after, std::move(what)});
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.when < b.when; });
  }
  /// How far the waits' time has moved.
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  /// Moves the time on by `step` (as work that takes time would), running what falls due.
  void advance(std::chrono::nanoseconds step) { run_until(now_ + step); }

  TimePoint now() noexcept override { return now_; }

  int poll(std::span<pollfd> fds, Timeout timeout) noexcept override {
    const TimePoint end =
        timeout ? now_ + std::max(*timeout, std::chrono::nanoseconds::zero()) : now_ + kForever;
    for (;;) {
      int ready = ::poll(fds.data(), fds.size(), 0);
      if (ready != 0) return ready;
      if (events_.empty() || events_.front().when > end) {
        now_ = std::max(now_, end);
        return 0;
      }
      run_until(events_.front().when);
    }
  }

 private:
  struct Event {
    TimePoint when;
    std::function<void()> what;
  };
  // A wait without limit and nothing scripted would never end: it gives up after this.
  static constexpr std::chrono::hours kForever{24};

  void run_until(TimePoint until) {
    while (!events_.empty() && events_.front().when <= until) {
      Event due = std::move(events_.front());
      events_.erase(events_.begin());
      now_ = std::max(now_, due.when);
      due.what();
    }
    now_ = std::max(now_, until);
  }

  TimePoint start_{std::chrono::hours(1000)};
  TimePoint now_ = start_;
  std::vector<Event> events_;
};

}  // namespace varnit::testing
