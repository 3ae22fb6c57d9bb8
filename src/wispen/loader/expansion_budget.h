// What platform and group expansion may add to the clean information of one load, in all.
//
// Expansion copies a platform's or a group's settings into each of its devices: a large value in a
// platform with many devices would otherwise take all the memory, and the run's files after it.
// Each copy is counted before it is made, in the measure of `varnit::value_footprint`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "varnit/core/value.h"
#include "varnit/yaml/markup.h"

namespace wispen::loader {

/// The most that platform and group expansion may add to the clean information of one load: the
/// bound markups have on what they add to a document.
inline constexpr size_t kMaxExpansionBytes = varnit::kMaxMarkupGrowthBytes;

class ExpansionBudget {
 public:
  /// Starts afresh: nothing added yet.
  void restart() { added_ = 0; }

  /// Counts `bytes` that the definition `entry` of `section` ("platforms" or "groups") is about to
  /// add to the settings of `device`. InvalidValueError naming the definition's key, the device and
  /// the bound (and where the definition was read) when that takes what was added past
  /// `kMaxExpansionBytes`; nothing is counted then.
  void charge(size_t bytes, std::string_view section, const varnit::Map::Entry& entry,
              const std::string& device);

 private:
  size_t added_ = 0;
};

/// What `varnit::recursive_setdefault(target, defaults)` copies into `target`, in the measure of
/// `varnit::value_footprint`.
size_t setdefault_footprint(const varnit::Value& target, const varnit::Value& defaults);

}  // namespace wispen::loader
