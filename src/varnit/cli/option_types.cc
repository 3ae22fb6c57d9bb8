/*
 * Lowers a copy byte by byte, through unsigned char because std::tolower is undefined for most
 * negative values.
 */
#include "varnit/cli/option_types.h"

#include <cctype>

namespace varnit {

std::string force_lower_str(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace varnit
