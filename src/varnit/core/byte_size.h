// Sizes in bytes: what a value takes, and a byte count as messages give a bound.
//
// The footprint of a value follows what it costs in memory and written out: a fixed cost for each
// value (a list or mapping also pays for its container), its texts and keys, and for each value
// the indentation that writing it at its nesting depth takes. A value measured at depth 0 is the
// root of what is measured; its items and entries are at depth 1, and so on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "varnit/core/value.h"

namespace varnit {

/// Bytes of indentation a written value takes for each level it is nested.
inline constexpr size_t kIndentBytesPerLevel = 2;

/// A byte count as messages give a bound: "4 MiB (4194304 bytes)" (whole MiB, rounded down).
std::string byte_size_text(size_t bytes);

/// What a reader that refuses what passes its bound says: "<source> is refused: it holds more than
/// <bound as byte_size_text>, the most <holder> may hold".
std::string past_bound_text(std::string_view source, size_t bound, std::string_view holder);

/// `text` whole when it has at most `most` bytes, else its head of at most `most` bytes (not
/// cutting a UTF-8 character) and "… (N more bytes)", N counting what is left out.
std::string bounded_head(std::string_view text, size_t most);

/// What one value of `kind` at `depth` takes besides its text and what it holds.
size_t node_footprint(Value::Kind kind, size_t depth);

/// What a mapping entry takes besides its value: the entry and its key of `key_bytes`.
size_t entry_overhead(size_t key_bytes);

/// What a scalar (`value` not a list or mapping) takes at `depth`: its node and its text.
size_t scalar_footprint(const Value& value, size_t depth);

/// What `value` at `depth` takes with all it holds. A list or mapping held at two places counts
/// twice, as a deep copy would take it.
size_t value_footprint(const Value& value, size_t depth = 0);

/// What one entry of a mapping at `depth - 1` takes (its value at `depth`): its key and its value.
size_t entry_footprint(const Map::Entry& entry, size_t depth = 1);

/// What `value` takes as it is held: a list or mapping held at several places (a YAML alias) counts
/// once, where `value_footprint` counts it at each place.
size_t held_footprint(const Value& value);

/// The characters `value` takes written on one line (`{k: v, ...}`, `[v, ...]`), as it is held (a
/// list or mapping held at several places once): a text its characters, any other scalar one (its
/// shortest spelling, so never more than it takes).
size_t written_characters(const Value& value);

}  // namespace varnit
