// The failure that carries a received signal from the signal decision of the bring-up worker to
// the code it interrupted: the launch on the event loop and the worker's serving loop.
#pragma once

#include <optional>
#include <string>

#include "varnit/core/error.h"

namespace wispen::topology_signals {

/// A signal turned into a failure at a safe point. Catch it before `varnit::Error`, which it
/// derives from.
class SignalError : public varnit::Error {
 public:
  /// The interrupted point of execution: the stack of the safe point that took the decision, or
  /// nothing. Kept for diagnostics only; nothing reads it.
  using Frame = std::optional<varnit::RawStack>;

  /// Carries `signum` and `frame`; the message is "SIGNAL RECEIVED: " and the signal's name.
  /// Throws nothing but std::bad_alloc.
  SignalError(int signum, Frame frame);

  const char* kind() const noexcept override { return "SignalError"; }
  SignalError& with_cause(std::exception_ptr cause) noexcept {
    varnit::Error::with_cause(cause);
    return *this;
  }

  /// The signal number as it was received.
  int signum() const noexcept { return signum_; }
  /// The interrupted point, as given.
  const Frame& frame() const noexcept { return frame_; }
  /// The signal's name ("SIGTERM"), or the number in decimal when no signal has it ("100").
  const std::string& signame() const noexcept { return signame_; }

 private:
  int signum_;
  Frame frame_;
  std::string signame_;
};

/// The name SignalError gives `signum`: "SIG" and the abbreviation, else the number in decimal.
std::string get_signame(int signum);

}  // namespace wispen::topology_signals
