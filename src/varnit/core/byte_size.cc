#include "varnit/core/byte_size.h"

#include <fmt/format.h>

namespace varnit {

std::string byte_size_text(size_t bytes) {
  return fmt::format("{} MiB ({} bytes)", bytes >> 20, bytes);
}

size_t value_footprint(const Value& value) {
  size_t bytes = sizeof(Value);
  switch (value.kind()) {
    case Value::Kind::kText:
      bytes += value.as_text().size();
      break;
    case Value::Kind::kList:
      for (const Value& item : value.as_list()) bytes += value_footprint(item);
      break;
    case Value::Kind::kMap:
      for (const Map::Entry& entry : value.as_map()) bytes += entry_footprint(entry);
      break;
    default:
      break;
  }
  return bytes;
}

size_t entry_footprint(const Map::Entry& entry) {
  return sizeof(Map::Entry) - sizeof(Value) + entry.key.size() + value_footprint(entry.value);
}

}  // namespace varnit
