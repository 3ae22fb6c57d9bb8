// A compact binary form of a Value, for records that cross from one process to another (a forked
// worker's outcome, report events). Scalars, texts, lists and maps round-trip exactly (map order
// and int/float kinds kept); a class or module handle travels as its dotted name and is looked up
// in the receiving process's registry, which a forked child shares. Objects do not travel.
#pragma once

#include <string>
#include <string_view>

#include "varnit/core/bounds.h"
#include "varnit/core/value.h"

namespace varnit {

/// The bytes of `value`. Throws WrongTypeError naming the type of an object handle inside it, and
/// InvalidValueError for lists and maps nested past kMaxNestingDepth.
std::string encode_value(const Value& value);

/// The value that `bytes` encode. Throws InvalidValueError for bytes that are truncated, malformed,
/// nested past kMaxNestingDepth or followed by extra bytes, and what the registry throws for an
/// unknown class or module name.
Value decode_value(std::string_view bytes);

}  // namespace varnit
