// A step's failure and the failure of what closes it (stopping a server, writing a file): one of
// them leaves, the other is logged, so that neither is lost. An interrupt (or a request to end the
// process) always wins: a run asked to end must end, however its closing went.
#pragma once

#include <exception>
#include <functional>

namespace varnit {

inline constexpr const char* kClosingFailureLogger = "varnit.closing";

/// The failure to pass on when `first` is in flight and `later` comes on top of it: the one that
/// is set, or the interrupt (KeyboardInterrupt, then ExitRequest) of the two, else `first`. The
/// other is logged at error level as "Failed as well (the run ends on the interrupt): <kind>:
/// <message>" (without the parenthesis when neither is an interrupt). Null when both are. Throws
/// nothing.
std::exception_ptr combine_failures(std::exception_ptr first, std::exception_ptr later) noexcept;

/// Runs `closing` after `failure`, then throws combine_failures(failure, closing's failure).
[[noreturn]] void close_on_failure(std::exception_ptr failure,
                                   const std::function<void()>& closing);

/// Runs `step`, then `closing` whichever way `step` ended: a failure of `step` is passed on as
/// close_on_failure says; after a `step` that succeeded, a failure of `closing` leaves unchanged.
void run_then_close(const std::function<void()>& step, const std::function<void()>& closing);

}  // namespace varnit
