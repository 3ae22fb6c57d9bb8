// The nesting bound shared by the readers and writers of structured text.
#pragma once

#include <cstddef>

namespace varnit {

/// Deepest nesting of lists and mappings a document may have, or a value may have to be written.
/// It keeps recursive walks (writers, copies, destruction) well inside the native stack, and it
/// stops a writer that meets a list or mapping containing itself.
inline constexpr size_t kMaxNestingDepth = 1000;

}  // namespace varnit
