/*
 * Shortens a name by replacing its tail with a hash of the whole stem, so that long names
 * differing only past the cut stay apart.
 */
#include "varnit/host/file_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace varnit {

namespace {

// FNV-1a, 64 bits: stable from run to run and build to build, unlike std::hash.
uint64_t stable_text_hash(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string fit_file_name(std::string_view stem, std::string_view extension, size_t max_bytes) {
  if (stem.size() + extension.size() <= max_bytes) {
    return std::string(stem).append(extension);
  }
  std::string suffix = fmt::format("~{:016x}", stable_text_hash(stem));
  size_t room = max_bytes > suffix.size() + extension.size()
                    ? max_bytes - suffix.size() - extension.size()
                    : 0;
  // The stem is longer than the room here, so stem[keep], the first byte dropped, exists whenever
  // keep is above 0. With 255 bytes and ".log", the 17-byte suffix leaves room for 234.
  size_t keep = std::min(room, stem.size());
  while (keep > 0 && is_utf8_continuation(stem[keep])) --keep;
  return std::string(stem.substr(0, keep)).append(suffix).append(extension);
}

}  // namespace varnit
