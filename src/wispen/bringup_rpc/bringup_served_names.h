// The names a bring-up worker serves for its orchestrator object over the Bring-up RPC: each an
// operation (called with the call's parameters) or an attribute (read by a call of its name). The
// orchestrator base holds the table and a plug-in extends it; the worker's RPC server serves it.
// Header only, so that the bases need nothing of the RPC to declare their table.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "varnit/core/value.h"

namespace wispen::bringup_broker {

/// One name the worker serves for its orchestrator object.
struct ServedName {
  enum class Kind { kOperation, kAttribute };
  Kind kind = Kind::kOperation;
  /// An operation: called with the call's parameters, its result is the reply. An attribute:
  /// reads the attribute's value (the parameters are ignored).
  std::function<varnit::Value(const varnit::List& params)> run;
};

/// An operation served under its name.
inline ServedName served_operation(std::function<varnit::Value(const varnit::List& params)> run) {
  return ServedName{ServedName::Kind::kOperation, std::move(run)};
}

/// An attribute served under its name, read by a call without parameters.
inline ServedName served_attribute(std::function<varnit::Value()> read) {
  return ServedName{ServedName::Kind::kAttribute,
                    [read = std::move(read)](const varnit::List&) { return read(); }};
}

/// The served names in order; a plug-in appends its own to its base's.
using ServedNames = std::vector<std::pair<std::string, ServedName>>;

}  // namespace wispen::bringup_broker
