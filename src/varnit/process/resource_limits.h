// The process's limit on open descriptors: a run that forks one worker per device holds a few
// descriptors per worker (and the report server one connection per worker), so it raises the soft
// limit to the hard one before it starts them.
#pragma once

#include <cstddef>

namespace varnit {

/// Raises the soft limit on open descriptors to the hard limit; returns the limit now in force.
/// Throws nothing: when the limit cannot be read or raised, the current one is returned.
size_t raise_open_file_limit() noexcept;

}  // namespace varnit
