// The bounds that more than one layer shares: how deep a value may nest, and how much markups
// may add to a document. A layer that takes a value from another meets the same bound, so that a
// value one layer accepts is never refused by the next one after the run has started.
#pragma once

#include <cstddef>

namespace varnit {

/// Deepest nesting of lists and mappings that every layer takes: the values a process sends
/// another (the codec), the JSON and YAML writers and readers, and XML-RPC both ways. A value's
/// nesting is the number of lists and mappings on its longest path from the top (a scalar 0, `[]`
/// 1, `[[1]]` 2). It keeps recursive walks (writers, copies, destruction) well inside the native
/// stack, and it stops a writer that meets a list or mapping containing itself.
inline constexpr size_t kMaxNestingDepth = 512;

/// The most levels the run wraps around a value of its input files before a layer takes it: the
/// report (results.yaml nests a section's extras ten levels down), a record to another process
/// (a clean outcome, a report event) or an XML-RPC reply.
inline constexpr size_t kNestingAddedByTheRun = 12;

/// Deepest nesting an input file (test bed, clean file, logical test bed) may have, counted from
/// the top of the file: whatever the run wraps around a value of it, every later layer takes it.
inline constexpr size_t kMaxInputNestingDepth = kMaxNestingDepth - kNestingAddedByTheRun;

/// The most that markup resolution may add to the string values of one document in all (what
/// aliases and copies add has its bound in amplification.h).
inline constexpr size_t kMaxMarkupGrowthBytes = size_t{64} << 20;

/// The most an input file (test bed, clean file, logical test bed) may hold, whatever kind of file
/// it is: the bytes read from it are held whole, and a device or pipe without end must not fill
/// the memory or the run's copy of it.
inline constexpr size_t kMaxInputFileBytes = size_t{64} << 20;

}  // namespace varnit
