// How messages state a bound in bytes.
#pragma once

#include <cstddef>
#include <string>

namespace varnit {

/// `bytes` in whole MiB and exactly: "4 MiB (4194304 bytes)".
std::string byte_bound_text(size_t bytes);

}  // namespace varnit
