// The text form of a value, as messages insert it.
#pragma once

#include <string>

#include "varnit/core/value.h"

namespace varnit {

/// A text as it is; any other value as repr() writes it (None, True, 3, {'k': 'v'}). Throws
/// nothing.
std::string text_form(const Value& v);

}  // namespace varnit
