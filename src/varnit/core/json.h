// JSON in and out for `Value` (upload replies, records). Objects keep their key order.
#pragma once

#include <string>
#include <string_view>

#include "varnit/core/value.h"

namespace varnit {

/// Parses one JSON text; InvalidValueError naming line and column for a syntax error or nesting
/// past kMaxNestingDepth. Integers beyond int64 become doubles; a repeated key keeps its last
/// value.
Value parse_json(std::string_view text);

/// Writes `v` as JSON: compact for indent < 0, else pretty with `indent` spaces. WrongTypeError for
/// a handle, InvalidValueError for nan/inf or nesting past kMaxNestingDepth. Invalid UTF-8 in texts
/// is written as U+FFFD.
std::string to_json(const Value& v, int indent = -1);

}  // namespace varnit
