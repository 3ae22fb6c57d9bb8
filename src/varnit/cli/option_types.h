// Value converters for option parsers.
#pragma once

#include <string>
#include <string_view>

namespace varnit {

/// The option's text in lower case (ASCII letters), so names are accepted in any case.
std::string force_lower_str(std::string_view text);

}  // namespace varnit
