// A point in time after which a wait gives up, made from an optional time-out.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace varnit {

/// How long to wait at most; std::nullopt waits without limit.
using Timeout = std::optional<std::chrono::nanoseconds>;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// The deadline `timeout` from now (a negative time-out counts as zero); none for std::nullopt.
  explicit Deadline(Timeout timeout)
      : at_(timeout ? std::optional(Clock::now() + std::max(*timeout, Clock::duration::zero()))
                    : std::nullopt) {}

  /// Whether the deadline has passed (never, without one).
  bool passed() const { return at_ && Clock::now() >= *at_; }
  /// The time left (zero once passed), or std::nullopt without a deadline.
  Timeout remaining() const {
    if (!at_) return std::nullopt;
    return std::max<std::chrono::nanoseconds>(*at_ - Clock::now(),
                                              std::chrono::nanoseconds::zero());
  }
  /// The shorter of `step` and the time left.
  std::chrono::nanoseconds at_most(std::chrono::nanoseconds step) const {
    Timeout left = remaining();
    return left ? std::min(step, *left) : step;
  }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace varnit
