// The package's failure kinds and trace helpers (module `varnit.wispen.exceptions`).
#pragma once

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/error.h"

namespace wispen::exceptions {

/// The trace of a failure as lines in the standard form (varnit/log/traceback.h), chained causes
/// and contexts included; each line ends with its own line end. The kind is taken from `value`, so
/// `kind` is not read; `trace` stands for the stack of `value`, null meaning its recorded one.
/// Throws varnit::InvalidValueError when `value` is null.
std::vector<std::string> format_exception(std::string_view kind, std::exception_ptr value,
                                          const varnit::RawStack* trace = nullptr);

// Failure kinds made without arguments, each with a fixed message.
#define WISPEN_FIXED_MESSAGE_KIND(Name)                          \
  class Name : public varnit::Error {                            \
   public:                                                       \
    Name();                                                      \
    const char* kind() const noexcept override { return #Name; } \
  }

/// A topology whose launch was ended by a signal.
WISPEN_FIXED_MESSAGE_KIND(TopologyTerminatedDueToSignal);
/// No orchestrator class could be chosen for the bring-up.
WISPEN_FIXED_MESSAGE_KIND(NoOrchestratorSpecified);

#undef WISPEN_FIXED_MESSAGE_KIND

/// The bring-up worker process published no server port in time, or ended without one.
class ServerNotStarted : public varnit::Error {
 public:
  /// The fixed message.
  ServerNotStarted();
  /// The fixed message ending with `reason`: "The bringup worker server did not start: <reason>."
  explicit ServerNotStarted(const std::string& reason);
  const char* kind() const noexcept override { return "ServerNotStarted"; }
};

/// The bring-up worker process could not build its orchestrator.
class FailedToCreateBringupWorker : public varnit::Error {
 public:
  /// Without a reason: the fixed message.
  FailedToCreateBringupWorker();
  /// With the orchestrator's own failure in one line ("Kind: message"), which the message ends
  /// with; the caller attaches the failure itself as the cause.
  explicit FailedToCreateBringupWorker(const std::string& reason);
  const char* kind() const noexcept override { return "FailedToCreateBringupWorker"; }
};

/// A failure of the bring-up worker, as the main process sees it.
class BringupWorkerException : public varnit::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "BringupWorkerException"; }
};

/// The failure that `failure` reports: the cause of a BringupWorkerException (whose message is
/// that cause's trace), through every such layer; `failure` itself otherwise. Throws nothing.
std::exception_ptr reported_failure(std::exception_ptr failure) noexcept;

/// The main process could not connect to the bring-up worker's server.
class NoConnectionError : public varnit::Error {
 public:
  /// `pid` is the worker's process id, when known; both go into the message.
  NoConnectionError(int port, std::optional<pid_t> pid);
  const char* kind() const noexcept override { return "NoConnectionError"; }
  int port() const noexcept { return port_; }
  std::optional<pid_t> pid() const noexcept { return pid_; }

 private:
  int port_;
  std::optional<pid_t> pid_;
};

/// Turns a bring-up failure into the failure raised to the user in its place, keeping the trace
/// of where it happened (which a remote caller would otherwise never see).
class BringupExceptionWithTraceback {
 public:
  /// Records `failure` (any failure object) and its standard trace text. Throws
  /// varnit::InvalidValueError when `failure` is null.
  explicit BringupExceptionWithTraceback(std::exception_ptr failure);

  /// The recorded failure.
  const std::exception_ptr& failure() const noexcept { return failure_; }
  /// The standard trace text of the recorded failure.
  const std::string& tb() const noexcept { return tb_; }

  /// The failure to raise in place of the recorded one: a BringupWorkerException whose message is
  /// the trace text and whose cause is the recorded failure (its context, as always, is the
  /// failure being handled at the call). Throws nothing but std::bad_alloc.
  BringupWorkerException get_user_exception() const;

 private:
  std::exception_ptr failure_;
  std::string tb_;
};

}  // namespace wispen::exceptions
