/*
 * Builds the messages of bring-up failures and wraps or unwraps a worker's failure.
 * BringupExceptionWithTraceback takes the trace text at construction, get_user_exception puts it
 * into a BringupWorkerException with the failure as cause, and reported_failure follows such
 * causes back to the failure inside.
 */
#include "wispen/support/exceptions.h"

#include <fmt/format.h>

#include "varnit/log/traceback.h"

namespace wispen::exceptions {

std::vector<std::string> format_exception(std::string_view /*kind*/, std::exception_ptr value,
                                          const varnit::RawStack* trace) {
  return varnit::TracebackException(value, {}, trace).format();
}

TopologyTerminatedDueToSignal::TopologyTerminatedDueToSignal()
    : Error("The topology was terminated due to a signal.") {}

FailedToCreateBringupWorker::FailedToCreateBringupWorker()
    : Error("Failed to create the bringup worker: the orchestrator could not be built.") {}

FailedToCreateBringupWorker::FailedToCreateBringupWorker(const std::string& reason)
    : Error("Failed to create the bringup worker: the orchestrator could not be built: " + reason) {
}

std::exception_ptr reported_failure(std::exception_ptr failure) noexcept {
  // Two wrappers around a ServerNotStarted unwrap to the ServerNotStarted; a wrapper without a
  // cause is itself the answer, and null skips the loop and comes back as null.
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const BringupWorkerException& wrapper) {
      if (!wrapper.cause()) return failure;
      // The active handler keeps the wrapper alive while `failure`, perhaps the last other
      // reference to it, is overwritten.
      failure = wrapper.cause();
    } catch (...) {
      return failure;
    }
  }
  return failure;
}

ServerNotStarted::ServerNotStarted() : Error("The bringup worker server did not start.") {}

// The format adds the full stop, so `reason` should come without one.
ServerNotStarted::ServerNotStarted(const std::string& reason)
    : Error(fmt::format("The bringup worker server did not start: {}.", reason)) {}

NoOrchestratorSpecified::NoOrchestratorSpecified()
    : Error(
          "No bringup orchestrator specified: name one with -orchestrator or in the bringup "
          "section of the clean file.") {}

NoConnectionError::NoConnectionError(int port, std::optional<pid_t> pid)
    : Error(fmt::format("Could not connect to the bringup worker server on port {} (process {}).",
                        port, pid ? std::to_string(*pid) : "unknown")),
      port_(port),
      pid_(pid) {}

BringupExceptionWithTraceback::BringupExceptionWithTraceback(std::exception_ptr failure)
    : failure_(failure), tb_(varnit::format_exception_text(failure)) {}

BringupWorkerException BringupExceptionWithTraceback::get_user_exception() const {
  std::string message = tb_;
  // Drops one final line end, so the message does not end in an empty line.
  if (message.ends_with('\n')) message.pop_back();
  BringupWorkerException user_exception(std::move(message));
  user_exception.with_cause(failure_);
  return user_exception;
}

}  // namespace wispen::exceptions
