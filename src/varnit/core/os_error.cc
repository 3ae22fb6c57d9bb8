/*
 * Builds error texts from errno values; on Linux, "open x" with 2 gives "open x: No such file or
 * directory (errno 2)".
 */
#include "varnit/core/os_error.h"

#include <cstring>

#include "varnit/core/error.h"

namespace varnit {

std::string os_error_text(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  text += " (errno " + std::to_string(err) + ")";
  return text;
}

void raise_os_error(std::string_view what, int err) { throw OsError(os_error_text(what, err)); }

}  // namespace varnit
