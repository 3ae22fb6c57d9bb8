// Chaining stored failures: a failure is given a cause or context only where that adds no loop to
// its chain, and a standard or third-party failure is wrapped first, since only the runtime's
// failures carry a cause and a context.
#pragma once

#include <exception>
#include <string>

#include "varnit/core/error.h"

namespace wispen {

/// A standard or third-party std::exception in the runtime's failure form: it keeps the original's
/// kind name and message (and the original itself, for identity), and can be chained.
class ForeignError : public varnit::Error {
 public:
  /// Wraps `original`, a std::exception that is not a varnit::Error.
  ForeignError(std::string kind, std::string message, std::exception_ptr original);
  const char* kind() const noexcept override { return kind_.c_str(); }
  /// The wrapped failure.
  const std::exception_ptr& original() const noexcept { return original_; }

 private:
  std::string kind_;
  std::exception_ptr original_;
};

/// `failure` in a chainable form: a std::exception that is not a varnit::Error wrapped in a
/// ForeignError; any other failure (or null) as it is. Throws nothing but std::bad_alloc.
std::exception_ptr as_chainable(std::exception_ptr failure);

/// The runtime failure `failure` holds, or null when it holds none. The object lives as long as
/// some exception_ptr to it does.
varnit::Error* error_in(const std::exception_ptr& failure) noexcept;

/// Whether `failure`, or a failure reached from it through causes and contexts, is `target` (a
/// ForeignError counts as the failure it wraps). Throws nothing.
bool chain_contains(const std::exception_ptr& failure, const std::exception_ptr& target) noexcept;

/// The run time's debugging form of a failure: its kind and its message argument, as in
/// "SignalError('SIGNAL RECEIVED: SIGINT')" or "NotImplementedError()".
std::string failure_repr(const std::exception_ptr& failure);

}  // namespace wispen
