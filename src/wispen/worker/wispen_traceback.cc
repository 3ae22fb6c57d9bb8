/*
 * Lets the library's record apply `limit` first, then filters that record's own stack before
 * formatting, so chained failures are printed with their frames untouched.
 */
#include "wispen/worker/wispen_traceback.h"

#include "varnit/log/traceback.h"

namespace wispen::wispen_traceback {

std::vector<std::string> format_exception(std::string_view /*etype*/, std::exception_ptr value,
                                          const varnit::RawStack* tb, std::optional<int> limit,
                                          bool chain, const FramePredicate& skip_pred) {
  varnit::TracebackException record(value, limit, tb);
  // An unset predicate has to be skipped: calling an empty std::function throws
  // std::bad_function_call.
  if (skip_pred) {
    std::vector<varnit::FrameSummary> kept;
    for (const varnit::FrameSummary& frame : record.stack()) {
      if (skip_pred(frame)) kept.push_back(frame);
    }
    record.set_stack(std::move(kept));
  }
  return record.format(chain);
}

}  // namespace wispen::wispen_traceback
