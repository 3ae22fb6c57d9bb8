#include "varnit/process/closing_failure.h"

#include <string>

#include "varnit/core/error.h"
#include "varnit/log/logging.h"

namespace varnit {

namespace {

// How strongly a failure ends the run: an interrupt first, then a request to end the process,
// then every other failure.
int weight(std::exception_ptr failure) {
  if (failure_is<KeyboardInterrupt>(failure)) return 2;
  if (failure_is<ExitRequest>(failure)) return 1;
  return 0;
}

std::string describe(std::exception_ptr failure) {
  std::string message = message_of(failure);
  return message.empty() ? kind_name(failure) : kind_name(failure) + ": " + message;
}

}  // namespace

std::exception_ptr combine_failures(std::exception_ptr first, std::exception_ptr later) noexcept {
  if (!first || !later) return first ? first : later;
  const bool later_wins = weight(later) > weight(first);
  std::exception_ptr passed_on = later_wins ? later : first;
  std::exception_ptr dropped = later_wins ? first : later;
  try {
    const char* why = weight(passed_on) == 2   ? " (the run ends on the interrupt)"
                      : weight(passed_on) == 1 ? " (the run ends on the exit request)"
                                               : "";
    get_logger(kClosingFailureLogger)
        .error(std::string("Failed as well") + why + ": " + describe(dropped));
  } catch (...) {
    // Out of memory for the message: the failure passed on still goes.
  }
  return passed_on;
}

void close_on_failure(std::exception_ptr failure, const std::function<void()>& closing) {
  try {
    closing();
  } catch (...) {
    std::rethrow_exception(combine_failures(failure, std::current_exception()));
  }
  std::rethrow_exception(failure);
}

void run_then_close(const std::function<void()>& step, const std::function<void()>& closing) {
  try {
    step();
  } catch (...) {
    close_on_failure(std::current_exception(), closing);
  }
  closing();
}

}  // namespace varnit
