// The standard exception-trace record and its text, used for every trace the project shows.
//
// The standard form, line by line (each item of a formatted list ends in "\n"):
//
//   Traceback (most recent call last):
//     File "<file>", line <n>, in <function>
//       <source line>
//   <Kind>: <message>
//
// - The heading and the frame lines appear only when the record has frames; a failure without
//   frames (a standard or third-party std::exception, or every frame filtered out) is the last
//   line alone.
// - Frames run outermost first, so the frame that made the failure is the last one. Each frame is
//   one item: the "File" line, plus the source line (indented by four blanks) when it can be read.
//   A frame without debug information shows the object file, line 0 and the symbol or "??".
// - The last line is "<Kind>: <message>", or "<Kind>" when the message is empty; a message with
//   line breaks stays one item. The failure's notes (Error::notes) follow it, one line each, in the
//   same item.
// - Chained failures come first, each in the same form, followed by one separator item:
//   a cause:   "\nThe above exception was the direct cause of the following exception:\n\n"
//   a context: "\nDuring handling of the above exception, another exception occurred:\n\n"
//   A cause wins over the context; a context is left out when the failure suppresses it. A failure
//   already met in the chain is not shown again. A std::nested_exception (std::throw_with_nested)
//   has its nested failure as its cause.
// - `limit` (for the record and every chained record): nothing keeps every frame; a positive
//   limit keeps the first (outermost) `limit` frames; a negative one the last (innermost)
//   -`limit` frames; zero keeps none.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/log/frame_summary.h"

namespace varnit {

class TracebackException {
 public:
  /// Records `failure` with `*trace` standing for its own stack, or with the stack it recorded when
  /// made when `trace` is null (chained failures always keep theirs). Throws InvalidValueError when
  /// `failure` is null.
  explicit TracebackException(std::exception_ptr failure, std::optional<int> limit = {},
                              const RawStack* trace = nullptr);
  ~TracebackException();
  TracebackException(TracebackException&&) noexcept;
  TracebackException& operator=(TracebackException&&) noexcept;

  /// The failure's kind name ("InvalidValueError", "std::runtime_error").
  const std::string& kind() const { return kind_; }
  /// The failure's message.
  const std::string& message() const { return message_; }
  /// The failure's own frames, outermost first, after `limit`.
  const std::vector<FrameSummary>& stack() const { return stack_; }
  /// Replaces the failure's own frames (outermost first).
  void set_stack(std::vector<FrameSummary> frames) { stack_ = std::move(frames); }
  /// The record of the explicit cause, or null.
  const TracebackException* cause() const { return cause_.get(); }
  /// The record of the failure handled when this one was made, or null.
  const TracebackException* context() const { return context_.get(); }
  /// Whether the context is left out of the chained text.
  bool suppress_context() const { return suppress_context_; }

  /// The lines of the standard form; with `chain`, preceded by the cause or context.
  std::vector<std::string> format(bool chain = true) const;
  /// The last line alone: "<Kind>: <message>\n" or "<Kind>\n", then each note and "\n".
  std::string format_exception_only() const;

 private:
  struct Seen;
  TracebackException(std::exception_ptr failure, std::optional<int> limit, const RawStack* trace,
                     Seen& seen);

  std::string kind_;
  std::string message_;
  std::vector<FrameSummary> stack_;
  std::unique_ptr<TracebackException> cause_;
  std::unique_ptr<TracebackException> context_;
  bool suppress_context_ = false;
  std::vector<std::string> notes_;
};

/// The text of one frame: the "File" line and, when known, its source line.
std::string format_frame(const FrameSummary& frame);

/// The standard trace of `failure` as lines (see above). Throws InvalidValueError when null.
std::vector<std::string> format_exception_lines(std::exception_ptr failure,
                                                std::optional<int> limit = {}, bool chain = true);
/// The same lines joined into one text.
std::string format_exception_text(std::exception_ptr failure, std::optional<int> limit = {},
                                  bool chain = true);

}  // namespace varnit
