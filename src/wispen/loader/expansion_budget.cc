/*
 * Measures what a copy of platform or group settings would add to a device and books it against
 * the load's budget. The caller measures, then charges, then copies, so a copy that passes the
 * bound is refused before it takes memory.
 */
#include "wispen/loader/expansion_budget.h"

#include <fmt/format.h>

#include "varnit/core/byte_size.h"
#include "wispen/loader/located.h"

namespace wispen::loader {

void charge_expansion(varnit::AmplificationBudget& budget, size_t bytes, std::string_view section,
                      const varnit::Map::Entry& entry, const std::string& device) {
  if (budget.try_add(bytes)) return;
  const std::string key = fmt::format("{}.{}", section, entry.key);
  varnit::InvalidValueError error(
      fmt::format("{}: copying its settings into device '{}' expands {}", key, device,
                  budget.past_bound_text()));
  throw_at(std::move(error), key, &entry);
}

size_t setdefault_footprint(const varnit::Value& target, const varnit::Value& defaults,
                            size_t depth) {
  // Only a target that is nothing as a whole takes all the defaults. A key inside it that holds
  // nothing counts as present and adds no bytes.
  if (target.is_none()) return varnit::value_footprint(defaults, depth);
  if (!target.is_map() || !defaults.is_map()) return 0;
  size_t bytes = 0;
  const varnit::Map& own = target.as_map();
  for (const varnit::Map::Entry& fallback : defaults.as_map()) {
    // With own settings {a: 1} and defaults {a: 2, b: 3}, only the entry for b is counted, because
    // the device keeps its a.
    const varnit::Value* found = own.find(fallback.key);
    if (!found) {
      bytes += varnit::entry_footprint(fallback, depth + 1);
    } else if (found->is_map() && fallback.value.is_map()) {
      bytes += setdefault_footprint(*found, fallback.value, depth + 1);
    }
  }
  return bytes;
}

}  // namespace wispen::loader
