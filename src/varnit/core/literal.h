// A reader of literal values, for options that take data rather than text.
#pragma once

#include <string_view>

#include "varnit/core/value.h"

namespace varnit {

/// Reads `text` as one literal: an integer (decimal, 0x, 0o, 0b, with "_" between digits), a
/// float, a quoted text ('...' or "..." with backslash escapes), True, False, None, or a list
/// [...], tuple (...) or mapping {text: ...} of literals (a tuple reads as a list). Nothing is
/// evaluated. Throws InvalidValueError, showing the text, for anything else.
Value literal_eval(std::string_view text);

}  // namespace varnit
