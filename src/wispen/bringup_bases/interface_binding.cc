// Which launched device takes which part of a logical device's topology entry.
#include "wispen/bringup_bases/interface_binding.h"

#include <algorithm>
#include <optional>

#include "varnit/core/error.h"
#include "varnit/core/value_text.h"

namespace wispen {

namespace {

using varnit::Value;

// The entry under `key` of `value` when both are there and `value` is a mapping, else null.
const Value* entry_of(const Value& value, std::string_view key) {
  // Never throws on a wrong shape, so callers can walk down nested sections and test for null at
  // each step.
  return value.is_map() ? value.as_map().find(key) : nullptr;
}

// The launched interface `name` of the device `actual` in `testbed_config`, or null.
const Value* launched_interface(const Value& testbed_config, const std::string& actual,
                                const std::string& name) {
  const Value* topology = entry_of(testbed_config, "topology");
  const Value* device = topology ? entry_of(*topology, actual) : nullptr;
  const Value* interfaces = device ? entry_of(*device, "interfaces") : nullptr;
  return interfaces ? entry_of(*interfaces, name) : nullptr;
}

// Whether the launched interface `launched` (null: none) named `name` stands for the logical
// interface `logical`; a launched interface without a link, or that is no mapping, stands for
// nothing.
bool stands_for(const Value* launched, const std::string& name, const varnit::Map::Entry& logical) {
  try {
    // The null test comes first because `*launched` is evaluated as soon as the call is made.
    return launched && stands_for_logical_interface(name, *launched, logical.key, logical.value);
  } catch (const varnit::Error&) {
    return false;
  }
}

}  // namespace

// Copies on write: the optional maps stay empty until a mark is really removed. If one interface
// of R1 loses its mark, then that interface, R1's `interfaces`, R1, `topology` and the
// configuration are new, while R2's entry is still the shared one.
Value without_binding_marks(const Value& config, const Value& dev_name_xref,
                            const Value& testbed_config, TopologyNames names) {
  const Value* topology = entry_of(config, "topology");
  if (!topology || !topology->is_map()) return config;
  // Whether a launched interface of a device bound to `logical` stands for `interface`.
  auto bound = [&](const std::string& logical, const varnit::Map::Entry& interface) {
    if (!dev_name_xref.is_map()) return false;
    for (const auto& actual : dev_name_xref.as_map()) {
      // The cross-reference runs from launched to logical names, so finding the devices of one
      // logical device takes a scan, and several may match.
      if (varnit::text_form(actual.value) != logical) continue;
      const Value* launched_topology = entry_of(testbed_config, "topology");
      const Value* device = launched_topology ? entry_of(*launched_topology, actual.key) : nullptr;
      const Value* interfaces = device ? entry_of(*device, "interfaces") : nullptr;
      if (!interfaces || !interfaces->is_map()) continue;
      for (const auto& launched : interfaces->as_map()) {
        if (stands_for(&launched.value, launched.key, interface)) return true;
      }
    }
    return false;
  };
  std::optional<varnit::Map> new_topology;
  for (const auto& device : topology->as_map()) {
    const Value* interfaces = entry_of(device.value, "interfaces");
    if (!interfaces || !interfaces->is_map()) continue;
    // With xref {xr1: R1}, the key xr1 of an enhanced topology is looked up as R1. A key the
    // cross-reference lacks, or one from a logical topology, stands for itself.
    const Value* named =
        names == TopologyNames::kActual ? entry_of(dev_name_xref, device.key) : nullptr;
    const std::string logical = named ? varnit::text_form(*named) : device.key;
    std::optional<varnit::Map> new_interfaces;
    for (const auto& interface : interfaces->as_map()) {
      // The cheap test for the mark comes first and spares unmarked interfaces the scan in
      // `bound`.
      if (!entry_of(interface.value, kBoundToInterface) || !bound(logical, interface)) continue;
      if (!new_interfaces) new_interfaces = interfaces->as_map();  // entries shared
      // The mark is erased from a copy, because the original mapping is shared with the caller's
      // configuration, which keeps it.
      varnit::Map unmarked = interface.value.as_map();
      unmarked.erase(kBoundToInterface);
      new_interfaces->set(interface.key, Value(std::move(unmarked)));
    }
    if (!new_interfaces) continue;
    if (!new_topology) new_topology = topology->as_map();
    varnit::Map new_device = device.value.as_map();
    new_device.set("interfaces", Value(std::move(*new_interfaces)));
    new_topology->set(device.key, Value(std::move(new_device)));
  }
  if (!new_topology) return config;
  varnit::Map new_config = config.as_map();
  new_config.set("topology", Value(std::move(*new_topology)));
  return Value(std::move(new_config));
}

bool stands_for_logical_interface(std::string_view actual_name, const Value& actual,
                                  std::string_view logical_name, const Value& logical) {
  // The links are compared before the names, so a missing link throws even where the names differ.
  // `stands_for` turns that into "no match".
  if (actual["link"] != logical["link"]) return false;
  Value alias = actual.get("alias");
  // A launched Gi0/0/0/0 with alias Gi1 stands for Gi1 and no longer for a logical Gi0/0/0/0. An
  // empty alias counts as none.
  return varnit::truthy(alias) ? alias == Value(logical_name) : actual_name == logical_name;
}

// Works in two passes: the first groups the launched devices under their logical device, the
// second finds a holder for each bound interface. The groups must be complete before the second
// pass, which depends on their size and order.
InterfaceBinding::InterfaceBinding(const Value& dev_name_xref, const Value& actual_devices,
                                   const Value& logical_topology, const Value& testbed_config,
                                   const Value& dev_intf_xref) {
  if (!dev_name_xref.is_map()) return;
  const varnit::Map& xref = dev_name_xref.as_map();
  auto add = [&](const std::string& actual) {
    const Value* logical = xref.find(actual);
    // Returning here keeps the subscript below from creating a group for a launched device that is
    // bound to nothing.
    if (!logical) return;
    std::vector<std::string>& devices = logical_devices_[varnit::text_form(*logical)].devices;
    // The pass over the cross-reference meets the launched devices again; without this test they
    // would be listed twice, and a single device would look like two.
    if (std::find(devices.begin(), devices.end(), actual) == devices.end()) {
      devices.push_back(actual);
    }
  };
  // The launched order first; devices the launched `devices` section lacks follow in the
  // cross-reference's order.
  if (actual_devices.is_list()) {
    for (const Value& actual : actual_devices.as_list()) {
      if (actual.is_text()) add(actual.as_text());
    }
  }
  // With xref {b: R1, c: R1, a: R1} and launched order [a, b], R1 gets a, b, c, and so a takes its
  // topology entry.
  for (const auto& entry : xref) add(entry.key);

  for (auto& [logical, device] : logical_devices_) {
    const Value* entry = entry_of(logical_topology, logical);
    const Value* interfaces = entry ? entry_of(*entry, "interfaces") : nullptr;
    if (!interfaces || !interfaces->is_map()) continue;
    // Stored before the checks below, so `logical_interfaces` also answers for a logical device
    // that has one launched device or no interface bindings.
    device.interfaces = *interfaces;
    const Value* bound = entry_of(dev_intf_xref, logical);
    if (device.devices.size() < 2 || !bound || !bound->is_map()) continue;
    for (const auto& logical_interface : interfaces->as_map()) {
      const Value* actual_interface = bound->as_map().find(logical_interface.key);
      if (!actual_interface || !actual_interface->is_text()) continue;
      const std::string& name = actual_interface->as_text();
      // The interface cross-reference gives a name without its device, and two devices may both
      // have an interface of that name. Link and alias tell them apart; if both still match, the
      // first in launched order holds it.
      for (const std::string& actual : device.devices) {
        if (stands_for(launched_interface(testbed_config, actual, name), name, logical_interface)) {
          device.holders.emplace(logical_interface.key, Holder{actual, name});
          break;
        }
      }
    }
  }
}

const InterfaceBinding::LogicalDevice* InterfaceBinding::find(std::string_view logical) const {
  auto found = logical_devices_.find(logical);
  return found == logical_devices_.end() ? nullptr : &found->second;
}

bool InterfaceBinding::takes_topology_entry(std::string_view actual,
                                            std::string_view logical) const {
  const LogicalDevice* device = find(logical);
  // A logical device without a group restricts nobody: the answer is true for whichever launched
  // device asks.
  return !device || device->devices.empty() || device->devices.front() == actual;
}

const InterfaceBinding::Holder* InterfaceBinding::holder(std::string_view logical,
                                                         std::string_view logical_interface) const {
  const LogicalDevice* device = find(logical);
  if (!device) return nullptr;
  auto found = device->holders.find(logical_interface);
  // The pointer leads into this object's own map, so it must not outlive the binding.
  return found == device->holders.end() ? nullptr : &found->second;
}

const Value* InterfaceBinding::logical_interfaces(std::string_view logical) const {
  const LogicalDevice* device = find(logical);
  return device && device->interfaces.is_map() ? &device->interfaces : nullptr;
}

}  // namespace wispen
