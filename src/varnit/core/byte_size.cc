#include "varnit/core/byte_size.h"

#include <fmt/format.h>

namespace varnit {

std::string byte_bound_text(size_t bytes) {
  return fmt::format("{} MiB ({} bytes)", bytes >> 20, bytes);
}

}  // namespace varnit
