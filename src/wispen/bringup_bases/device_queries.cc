// Which devices of the logical test bed are logical, virtual or physical.
#include <fmt/format.h>

#include <algorithm>

#include "varnit/log/logging.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/schema.h"

namespace wispen {

namespace {

using varnit::Value;

// The device's entry in the logical test bed, or null when `devices`, the entry or a mapping on
// the way is missing (an entry with nothing under it counts as missing).
const Value* logical_device_entry(const Value& logical, const std::string& device_name) {
  if (!logical.is_map()) return nullptr;
  const Value* devices = logical.as_map().find("devices");
  if (!devices || !devices->is_map()) return nullptr;
  const Value* entry = devices->as_map().find(device_name);
  if (!entry || !entry->is_map()) return nullptr;
  return entry;
}

}  // namespace

Value BringUpWorkerBase::_is_logical_device(const std::string& device_name) {
  const Value logical = logical_testbed_config();
  const Value* entry = logical_device_entry(logical, device_name);
  if (!entry) {
    bases_logger().warning(
        fmt::format("Did not find device {} in the testbed configuration.", device_name));
    return false;
  }
  return entry->get("logical", false);
}

bool BringUpWorkerBase::_is_virtual_device(const std::string& device_name) {
  const Value logical = logical_testbed_config();
  const Value* entry = logical_device_entry(logical, device_name);
  const Value* type = entry ? entry->as_map().find("type") : nullptr;
  // A type that is a list or mapping cannot be a type name: reported like a missing one.
  if (!type || type->is_list() || type->is_map()) {
    bases_logger().debug("Did not find a devices or device type key in the testbed configuration.");
    return false;
  }
  return type->is_text() && support::allowed_virtual_device_types().contains(type->as_text());
}

bool BringUpWorkerBase::_is_physical_device(const std::string& device_name) {
  return !_is_virtual_device(device_name);
}

Value BringUpWorkerBase::logical_devices_where(
    bool (BringUpWorkerBase::*test)(const std::string&)) {
  const Value logical = logical_testbed_config();
  if (!varnit::truthy(logical) || !logical.is_map() || !logical.contains("devices")) {
    return Value::list();
  }
  const Value& devices = logical["devices"];
  if (!devices.is_map()) {
    throw varnit::WrongTypeError(
        fmt::format("Logical testbed: 'devices' must be a mapping of device names, not {}",
                    devices.type_name()));
  }
  std::vector<std::string> names;
  for (const auto& entry : devices.as_map()) {
    if (varnit::truthy(_is_logical_device(entry.key)) && (!test || (this->*test)(entry.key))) {
      names.push_back(entry.key);
    }
  }
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  varnit::List sorted(names.begin(), names.end());
  return Value(std::move(sorted));
}

Value BringUpWorkerBase::_get_logical_devices() { return logical_devices_where(nullptr); }

Value BringUpWorkerBase::_get_logical_virtual_devices() {
  return logical_devices_where(&BringUpWorkerBase::_is_virtual_device);
}

Value BringUpWorkerBase::_get_logical_physical_devices() {
  return logical_devices_where(&BringUpWorkerBase::_is_physical_device);
}

}  // namespace wispen
