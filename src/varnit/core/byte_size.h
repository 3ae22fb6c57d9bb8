// Sizes in bytes: what a value takes, and a byte count as messages give a bound.
#pragma once

#include <cstddef>
#include <string>

#include "varnit/core/value.h"

namespace varnit {

/// A byte count as messages give a bound: "4 MiB (4194304 bytes)" (whole MiB, rounded down).
std::string byte_size_text(size_t bytes);

/// About what `value` takes in memory, and at the least what it takes written out: its texts and
/// keys, and a fixed cost for each value it holds (itself included). A list or mapping held at
/// two places counts twice, as a deep copy would take it.
size_t value_footprint(const Value& value);

/// What one entry of a mapping takes, in the measure of `value_footprint`: its key and its value.
size_t entry_footprint(const Map::Entry& entry);

}  // namespace varnit
