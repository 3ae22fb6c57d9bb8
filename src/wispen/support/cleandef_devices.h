// Device names in cleaner definitions as the test bed names its devices.
#pragma once

#include <vector>

#include "varnit/core/value.h"
#include "varnit/yaml/testbed.h"

namespace wispen {

/// Replaces, in the `devices` list of each cleaner definition in `cleandefs` (changed in place),
/// every name the test bed knows as a device name or alias by that device's actual name; other
/// names, definitions without a `devices` list and a null test bed are left alone. Throws nothing
/// of its own.
void update_cleandefs_with_actual_device_names(const varnit::Testbed* testbed,
                                               const std::vector<varnit::Value>& cleandefs);

}  // namespace wispen
