// Trace formatting with a frame filter (module `varnit.wispen.wispen_traceback`), so that traces
// shown to users can leave out frames of the framework's core or other frames of no use to them.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/log/frame_summary.h"

namespace wispen::wispen_traceback {

/// Decides for one frame of the outermost failure's stack: true keeps it, false drops it.
using FramePredicate = std::function<bool(const varnit::FrameSummary&)>;

/// The standard trace lines of `value` (see varnit/log/traceback.h). `etype` is accepted and never
/// read: the kind always comes from `value`. `tb` stands for the stack of `value`; null means the
/// stack recorded in `value`. `limit` and `chain` are the standard record's. When `skip_pred` is
/// set, only the frames of the outermost failure's own stack (after `limit`) for which it is true
/// are kept, in order; chained failures keep all their frames. Throws what building the record
/// (InvalidValueError for a null `value`) or `skip_pred` throws.
std::vector<std::string> format_exception(std::string_view etype, std::exception_ptr value,
                                          const varnit::RawStack* tb, std::optional<int> limit = {},
                                          bool chain = true, const FramePredicate& skip_pred = {});

}  // namespace wispen::wispen_traceback
