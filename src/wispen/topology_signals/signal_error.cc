/*
 * Builds the failure for a received signal; its message and stored name come from the same lookup,
 * which falls back to the decimal number.
 */
#include "wispen/topology_signals/signal_error.h"

#include "varnit/process/signals.h"

namespace wispen::topology_signals {

std::string get_signame(int signum) {
  return varnit::signal_name(signum).value_or(std::to_string(signum));
}

SignalError::SignalError(int signum, Frame frame)
    : varnit::Error("SIGNAL RECEIVED: " + get_signame(signum)),
      signum_(signum),
      frame_(std::move(frame)),
      signame_(get_signame(signum)) {}

}  // namespace wispen::topology_signals
