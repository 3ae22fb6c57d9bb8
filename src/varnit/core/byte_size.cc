#include "varnit/core/byte_size.h"

#include <fmt/format.h>

#include <unordered_set>

namespace varnit {

namespace {

// What make_shared adds to the container it allocates: the reference counts and their table.
constexpr size_t kSharedControlBytes = 16;

// Whether `value`, a list or mapping, was met before in a walk that counts what is held once.
bool met_before(const Value& value, std::unordered_set<const void*>& shared_seen) {
  const void* container = value.is_list() ? static_cast<const void*>(value.list_ptr().get())
                                          : static_cast<const void*>(value.map_ptr().get());
  // Only a container held at several places can be met twice.
  long holders = value.is_list() ? value.list_ptr().use_count() : value.map_ptr().use_count();
  return holders > 1 && !shared_seen.insert(container).second;
}

// What `value` at `depth` takes with all it holds; with `shared_seen`, a list or mapping held at
// several places counts once.
size_t footprint_at(const Value& value, size_t depth,
                    std::unordered_set<const void*>* shared_seen) {
  if (!value.is_list() && !value.is_map()) return scalar_footprint(value, depth);
  if (shared_seen && met_before(value, *shared_seen)) return 0;
  size_t bytes = node_footprint(value.kind(), depth);
  if (value.is_list()) {
    for (const Value& item : value.as_list()) bytes += footprint_at(item, depth + 1, shared_seen);
  } else {
    for (const Map::Entry& entry : value.as_map()) {
      bytes += entry_overhead(entry.key.size()) + footprint_at(entry.value, depth + 1, shared_seen);
    }
  }
  return bytes;
}

// "[a, b]" and "{k: a, l: b}": the brackets, ", " between items, ": " after each key.
size_t written_characters_at(const Value& value, std::unordered_set<const void*>& shared_seen) {
  if (value.is_text()) return value.as_text().size();
  if (!value.is_list() && !value.is_map()) return 1;
  if (met_before(value, shared_seen)) return 0;
  size_t characters = value.size() > 1 ? 2 * value.size() : 2;
  if (value.is_list()) {
    for (const Value& item : value.as_list())
      characters += written_characters_at(item, shared_seen);
  } else {
    for (const Map::Entry& entry : value.as_map()) {
      characters += entry.key.size() + 2 + written_characters_at(entry.value, shared_seen);
    }
  }
  return characters;
}

}  // namespace

std::string byte_size_text(size_t bytes) {
  return fmt::format("{} MiB ({} bytes)", bytes >> 20, bytes);
}

std::string past_bound_text(std::string_view source, size_t bound, std::string_view holder) {
  return fmt::format("{} is refused: it holds more than {}, the most {} may hold", source,
                     byte_size_text(bound), holder);
}

std::string bounded_head(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  size_t head = most;
  // Back to the start of a character: never before a UTF-8 continuation byte (10xxxxxx).
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  return fmt::format("{}… ({} more bytes)", text.substr(0, head), text.size() - head);
}

size_t node_footprint(Value::Kind kind, size_t depth) {
  size_t bytes = sizeof(Value) + kIndentBytesPerLevel * depth;
  if (kind == Value::Kind::kList) bytes += sizeof(List) + kSharedControlBytes;
  if (kind == Value::Kind::kMap) bytes += sizeof(Map) + kSharedControlBytes;
  return bytes;
}

size_t entry_overhead(size_t key_bytes) {
  return sizeof(Map::Entry) - sizeof(Value) + sizeof(Map::Entry*) + key_bytes;
}

size_t scalar_footprint(const Value& value, size_t depth) {
  size_t bytes = node_footprint(value.kind(), depth);
  if (value.is_text()) bytes += value.as_text().size();
  return bytes;
}

size_t value_footprint(const Value& value, size_t depth) {
  return footprint_at(value, depth, nullptr);
}

size_t entry_footprint(const Map::Entry& entry, size_t depth) {
  return entry_overhead(entry.key.size()) + value_footprint(entry.value, depth);
}

size_t held_footprint(const Value& value) {
  std::unordered_set<const void*> shared_seen;
  return footprint_at(value, 0, &shared_seen);
}

size_t written_characters(const Value& value) {
  std::unordered_set<const void*> shared_seen;
  return written_characters_at(value, shared_seen);
}

}  // namespace varnit
