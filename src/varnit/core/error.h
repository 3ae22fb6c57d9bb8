// Failures of the runtime and of everything built on it.
//
// `Error` is the base of every failure the project raises. It keeps a message, an optional cause
// (set explicitly, "raised from") and a context (the failure being handled when this one was made,
// picked up automatically), and the raw return addresses of the stack where it was made. Addresses
// are resolved only when a trace is formatted, so making and catching failures in loops is cheap.
//
// `KeyboardInterrupt` and `ExitRequest` deliberately derive from neither `Error` nor
// `std::exception`: `catch (const std::exception&)` is an "ordinary failure" and must not swallow
// an interrupt or a request to end the process.
#pragma once

#include <csignal>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace varnit {

/// The raw return addresses of a stack, innermost first.
struct RawStack {
  std::vector<void*> frames;
  /// Captures the calling thread's stack, skipping `skip` innermost frames of the capture itself.
  static RawStack capture(int skip = 0);
};

class Error : public std::exception {
 public:
  /// Makes a failure; the failure currently being handled (if any) becomes its context.
  explicit Error(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  /// The kind's name as shown in traces and reports ("InvalidValueError").
  virtual const char* kind() const noexcept { return "Error"; }

  /// The failure this one was explicitly raised from, or null.
  std::exception_ptr cause() const noexcept { return cause_; }
  /// The failure being handled when this one was made, or null.
  std::exception_ptr context() const noexcept { return context_; }
  /// Whether the context is left out of chained traces (set when a cause is set).
  bool suppress_context() const noexcept { return suppress_context_; }

  /// Records `cause` as the explicit cause; returns *this so `throw E(..).with_cause(p)` reads
  /// well.
  Error& with_cause(std::exception_ptr cause) noexcept;
  void set_context(std::exception_ptr context) noexcept { context_ = context; }

  /// Where the failure was made.
  const RawStack& stack() const noexcept { return stack_; }

  /// Adds a line shown after the message in traces (where in which file the failure arose, say),
  /// leaving the message itself as it is.
  void add_note(std::string note) { notes_.push_back(std::move(note)); }
  /// The notes, in the order they were added.
  const std::vector<std::string>& notes() const noexcept { return notes_; }

 private:
  std::string message_;
  std::vector<std::string> notes_;
  std::exception_ptr cause_;
  std::exception_ptr context_;
  bool suppress_context_ = false;
  RawStack stack_;
};

// The standard kinds. Each keeps Error's constructor and reports its own name.
// `with_cause` returns the kind itself, so `throw Kind(..).with_cause(p)` keeps the kind.
#define VARNIT_ERROR_KIND(Name, Base)                            \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* kind() const noexcept override { return #Name; } \
    Name& with_cause(std::exception_ptr cause) noexcept {        \
      ::varnit::Error::with_cause(cause);                        \
      return *this;                                              \
    }                                                            \
  }

VARNIT_ERROR_KIND(InvalidValueError, Error);
VARNIT_ERROR_KIND(WrongTypeError, Error);
VARNIT_ERROR_KIND(MissingKeyError, Error);
VARNIT_ERROR_KIND(IndexError, Error);
VARNIT_ERROR_KIND(MissingAttributeError, Error);
VARNIT_ERROR_KIND(ClassNotFoundError, Error);  // an import failure
VARNIT_ERROR_KIND(AssertionFailedError, Error);
VARNIT_ERROR_KIND(NotImplementedError, Error);
VARNIT_ERROR_KIND(EndOfFileError, Error);
VARNIT_ERROR_KIND(OsError, Error);
/// A connection that failed: refused, reset by the peer, or closed before the reply was complete.
VARNIT_ERROR_KIND(ConnectionError, OsError);
VARNIT_ERROR_KIND(ConnectionRefusedError, ConnectionError);
VARNIT_ERROR_KIND(ConnectionResetError, ConnectionError);
VARNIT_ERROR_KIND(ConnectionClosedError, ConnectionError);
VARNIT_ERROR_KIND(TimeoutError, OsError);

/// An interrupt, raised at a safe point after its signal was recorded: from the keyboard (SIGINT),
/// or a request to end the run that the program handles the same way (SIGTERM, SIGHUP), which
/// `signo` tells apart.
struct KeyboardInterrupt {
  int signo = SIGINT;
};

/// A request to end the process with `code`; only the program's entry turns it into an exit.
struct ExitRequest {
  int code = 0;
};

/// The kind name of any failure: Error::kind(), the dynamic type of another std::exception, or
/// "KeyboardInterrupt" / "ExitRequest" / "UnknownException".
std::string kind_name(std::exception_ptr failure);

/// Whether `failure` is an exception of type E or of a type derived from it (false for null).
template <typename E>
bool failure_is(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}
/// The message of any failure ("" for those without one; the signal's name, "SIGTERM", for an
/// interrupt by another signal than SIGINT).
std::string message_of(std::exception_ptr failure);

}  // namespace varnit
