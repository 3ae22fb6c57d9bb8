// What platform and group expansion adds to the clean information, charged to the load's
// amplification budget.
//
// Expansion copies a platform's or a group's settings into each of its devices: a large value in a
// platform with many devices would otherwise take all the memory, and the run's files after it.
// Each copy is counted before it is made, in the measure of `varnit::value_footprint` at the depth
// the copy takes in the clean information, against the budget that the clean files' aliases use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "varnit/core/amplification.h"
#include "varnit/core/value.h"

namespace wispen::loader {

/// The depth of a device's settings in the clean information (`devices.<name>`).
inline constexpr size_t kDeviceSettingsDepth = 2;

/// Counts `bytes` that the definition `entry` of `section` ("platforms" or "groups") is about to
/// add to the settings of `device`. InvalidValueError naming the definition's key, the device and
/// the bound (and where the definition was read) when that takes what the load added past the
/// bound of `budget`; nothing is counted then.
void charge_expansion(varnit::AmplificationBudget& budget, size_t bytes, std::string_view section,
                      const varnit::Map::Entry& entry, const std::string& device);

/// What `varnit::recursive_setdefault(target, defaults)` copies into `target` (a device's
/// settings), in the measure of `varnit::value_footprint` at the depth of a device's settings.
size_t setdefault_footprint(const varnit::Value& target, const varnit::Value& defaults,
                            size_t depth = kDeviceSettingsDepth);

}  // namespace wispen::loader
