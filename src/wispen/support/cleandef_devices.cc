/*
 * Rewrites device aliases in cleaner definitions to the test bed's own names. The loop assigns
 * through references into the stored list, so the caller's definitions change although the vector
 * is const.
 */
#include "wispen/support/cleandef_devices.h"

namespace wispen {

void update_cleandefs_with_actual_device_names(const varnit::Testbed* testbed,
                                               const std::vector<varnit::Value>& cleandefs) {
  if (!testbed) return;
  for (const varnit::Value& cleandef : cleandefs) {
    if (!cleandef.is_map()) continue;
    varnit::Value* devices = cleandef.as_map().find("devices");
    if (!devices || !devices->is_list()) continue;
    for (varnit::Value& name : devices->as_list()) {
      if (!name.is_text()) continue;
      if (varnit::DeviceRef device = testbed->devices().find(name.as_text())) name = device->name();
    }
  }
}

}  // namespace wispen
