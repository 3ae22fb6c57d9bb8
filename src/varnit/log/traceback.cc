/*
 * Turns an exception_ptr into a record of kind, message, frames and chained failures, and renders
 * that record as trace text. The constructor rethrows the failure through inspect to read it,
 * summarizes and limits its frames, then builds child records for the cause and the context, all
 * sharing one Seen list. format walks the finished record recursively, putting the chained failure
 * ahead of the one that names it, and no longer needs the exception objects.
 */
#include "varnit/log/traceback.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <cstdlib>
#include <typeinfo>

namespace varnit {
namespace {

constexpr const char* kHeading = "Traceback (most recent call last):\n";
// Both separators open with a line break and close with two, which leaves a blank line on either
// side of the sentence.
constexpr const char* kCauseSeparator =
    "\nThe above exception was the direct cause of the following exception:\n\n";
constexpr const char* kContextSeparator =
    "\nDuring handling of the above exception, another exception occurred:\n\n";

// What a record needs to know of one failure object.
struct Inspected {
  std::string kind;
  std::string message;
  RawStack stack;
  std::vector<std::string> classes;  // the dynamic type and all its bases
  std::exception_ptr cause;
  std::exception_ptr context;
  bool suppress_context = false;
  std::vector<std::string> notes;
};

// Walks the runtime type information of the Itanium C++ ABI depth first, from the dynamic type up.
// A class without bases matches neither cast and ends the recursion. A base reached by two paths
// is listed twice.
void collect_classes(const std::type_info& type, std::vector<std::string>& out) {
  out.push_back(boost::core::demangle(type.name()));
  if (auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type)) {
    collect_classes(*single->__base_type, out);
  } else if (auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
    for (unsigned i = 0; i < multiple->__base_count; ++i) {
      collect_classes(*multiple->__base_info[i].__base_type, out);
    }
  }
}

// A std::nested_exception (std::throw_with_nested) names its cause the standard C++ way.
void take_nested_cause(const std::exception& failure, Inspected& out) {
  // A cross-cast: std::nested_exception is not itself a std::exception, but a thrown object can
  // derive from both.
  auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
  // A cause set on the failure itself wins, and a nested_exception made outside a handler holds
  // null.
  if (out.cause || !nested || !nested->nested_ptr()) return;
  out.cause = nested->nested_ptr();
  out.suppress_context = true;
}

// Rethrowing is the standard way to reach the object behind an exception_ptr. Error is also a
// std::exception, so its handler must stand first, or the stack, context and notes would be lost.
Inspected inspect(std::exception_ptr failure) {
  Inspected out;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    out.kind = e.kind();
    out.message = e.message();
    out.stack = e.stack();
    collect_classes(typeid(e), out.classes);
    out.cause = e.cause();
    out.context = e.context();
    out.suppress_context = e.suppress_context();
    out.notes = e.notes();
    take_nested_cause(e, out);
  } catch (const std::exception& e) {
    // From outside the project: no recorded stack, the dynamic type names the kind.
    out.kind = kind_name(failure);
    out.message = e.what();
    take_nested_cause(e, out);
  } catch (...) {
    out.kind = kind_name(failure);
    out.message = message_of(failure);
  }
  return out;
}

void apply_limit(std::vector<FrameSummary>& frames, std::optional<int> limit) {
  if (!limit) return;
  // Widened before taking the absolute value, since negating the smallest int would overflow an
  // int.
  auto keep = static_cast<size_t>(std::llabs(static_cast<long long>(*limit)));
  if (keep >= frames.size()) return;
  if (*limit >= 0) {
    frames.resize(keep);
  } else {
    // With 5 frames and limit -2, the first 3 go and the 2 innermost stay.
    frames.erase(frames.begin(), frames.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

void append(std::vector<std::string>& to, std::vector<std::string> lines) {
  to.insert(to.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

}  // namespace

// The failures already recorded in one chain, so that a cycle of causes and contexts ends.
struct TracebackException::Seen {
  std::vector<std::exception_ptr> failures;
  // Compares identity, not content: two separate failures with the same kind and message both stay
  // in the chain.
  bool contains(const std::exception_ptr& failure) const {
    return std::find(failures.begin(), failures.end(), failure) != failures.end();
  }
};

TracebackException::TracebackException(std::exception_ptr failure, std::optional<int> limit,
                                       const RawStack* trace) {
  Seen seen;
  *this = TracebackException(failure, limit, trace, seen);
}

TracebackException::TracebackException(std::exception_ptr failure, std::optional<int> limit,
                                       const RawStack* trace, Seen& seen) {
  if (!failure) throw InvalidValueError("No failure to make a trace of");
  // Recorded before the chain is followed, so a failure that leads back to itself is found here.
  // When second names first and first names second, the record of first finds second already
  // listed and gets no context.
  seen.failures.push_back(failure);
  Inspected inspected = inspect(failure);
  kind_ = std::move(inspected.kind);
  message_ = std::move(inspected.message);
  suppress_context_ = inspected.suppress_context;
  notes_ = std::move(inspected.notes);
  stack_ = summarize_stack(trace ? *trace : inspected.stack, inspected.classes);
  apply_limit(stack_, limit);
  if (inspected.cause && !seen.contains(inspected.cause)) {
    // The cause goes first, so a failure that is both cause and context is recorded as the cause
    // alone. std::make_unique could not call this private constructor.
    cause_.reset(new TracebackException(inspected.cause, limit, nullptr, seen));
  }
  if (inspected.context && !seen.contains(inspected.context)) {
    context_.reset(new TracebackException(inspected.context, limit, nullptr, seen));
  }
}

TracebackException::~TracebackException() = default;
TracebackException::TracebackException(TracebackException&&) noexcept = default;
TracebackException& TracebackException::operator=(TracebackException&&) noexcept = default;

std::vector<std::string> TracebackException::format(bool chain) const {
  std::vector<std::string> lines;
  if (chain && cause_) {
    append(lines, cause_->format(chain));
    lines.emplace_back(kCauseSeparator);
  } else if (chain && context_ && !suppress_context_) {
    append(lines, context_->format(chain));
    lines.emplace_back(kContextSeparator);
  }
  if (!stack_.empty()) {
    lines.emplace_back(kHeading);
    for (const FrameSummary& frame : stack_) lines.push_back(format_frame(frame));
  }
  lines.push_back(format_exception_only());
  return lines;
}

std::string TracebackException::format_exception_only() const {
  std::string text = message_.empty() ? kind_ + "\n" : fmt::format("{}: {}\n", kind_, message_);
  for (const std::string& note : notes_) text += note + "\n";
  return text;
}

std::string format_frame(const FrameSummary& frame) {
  std::string text =
      fmt::format("  File \"{}\", line {}, in {}\n", frame.filename, frame.lineno, frame.name);
  if (!frame.line.empty()) text += fmt::format("    {}\n", frame.line);
  return text;
}

std::vector<std::string> format_exception_lines(std::exception_ptr failure,
                                                std::optional<int> limit, bool chain) {
  return TracebackException(failure, limit).format(chain);
}

std::string format_exception_text(std::exception_ptr failure, std::optional<int> limit,
                                  bool chain) {
  std::string text;
  for (const std::string& line : format_exception_lines(failure, limit, chain)) text += line;
  return text;
}

}  // namespace varnit
