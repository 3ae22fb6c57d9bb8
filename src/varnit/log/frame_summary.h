// Stack frames as shown in traces: raw return addresses resolved to file, line, function and the
// source line, through the debug information of the loaded objects.
#pragma once

#include <string>
#include <vector>

#include "varnit/core/error.h"

namespace varnit {

/// One resolved stack frame.
struct FrameSummary {
  /// The source file; without debug information the object file ("??" when not even that).
  std::string filename;
  /// The line in `filename`; 0 when unknown.
  int lineno = 0;
  /// The demangled function name; "??" when unknown.
  std::string name;
  /// The text of that source line with surrounding blanks removed; "" when it cannot be read.
  std::string line;

  bool operator==(const FrameSummary&) const = default;
};

/// Resolves `stack` (innermost first) into frame summaries, outermost first. The innermost frames
/// that only made the failure are dropped: the capture itself and constructors of the classes in
/// `failure_classes` (demangled, qualified names). Throws nothing but std::bad_alloc.
std::vector<FrameSummary> summarize_stack(const RawStack& stack,
                                          const std::vector<std::string>& failure_classes = {});

}  // namespace varnit
