// Failures of the loader that point back at the clean file a definition was read from.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "varnit/core/value.h"

namespace wispen::loader {

/// Notes on `error` where the entry `key_path` was read, when `entry` is known to come from a file.
inline void note_location(varnit::Error& error, std::string_view key_path,
                          const varnit::Map::Entry* entry) {
  if (entry && entry->mark.known()) {
    error.add_note(fmt::format("{} is defined at {}", key_path, entry->mark.str()));
  }
}

/// Throws `error` with a note of where the entry `key_path` was read.
template <typename E>
[[noreturn]] void throw_at(E error, std::string_view key_path, const varnit::Map::Entry* entry) {
  note_location(error, key_path, entry);
  throw error;
}

}  // namespace wispen::loader
