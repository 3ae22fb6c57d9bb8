// Binding of the user's logical test bed to the launched one: device and interface aliases, the
// interface cross-reference, the moved and merged user content and the static overlay.
#include <fmt/format.h>

#include <set>

#include "varnit/core/dicts.h"
#include "varnit/core/value_text.h"
#include "varnit/log/logging.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/interface_binding.h"
#include "wispen/cleaner_base/cleaner_base.h"

namespace wispen {

namespace {

using varnit::Value;

// The entries of an interfaces mapping. A value that is no mapping is neither a missing key nor a
// wrong type for the binding's handlers: it reaches the caller as a missing attribute.
const varnit::Map& interfaces_of(const Value& interfaces) {
  if (!interfaces.is_map()) {
    throw varnit::MissingAttributeError(
        fmt::format("An interfaces entry must be a mapping of interface names, not {} ({})",
                    varnit::text_form(interfaces), interfaces.type_name()));
  }
  // The reference points into the mapping that `interfaces` holds, so a caller that loops over it
  // has to keep that Value alive, as the named locals in _populate_intf_name_xref do.
  return interfaces.as_map();
}

}  // namespace

// Searches dev_name_xref backwards, since it is keyed by actual name. When several launched
// devices share a logical one, the first in the mapping's order wins: {"a": "R1", "b": "R1"} gives
// "a" for "R1". Without a match the result is none.
Value BringUpWorkerBase::_get_actual_device_name(const Value& logical_device_name) {
  for (const auto& entry : dev_name_xref.as_map()) {
    if (entry.value == logical_device_name) return Value(entry.key);
  }
  return Value();
}

// Requires dev_name_xref to be set, though it may be empty. The steps build on each other: aliases
// go onto the launched test bed first, then the launched device names are recorded, then the
// user's content is merged in, and the static overlay comes last.
void BringUpWorkerBase::_process_tb_config(bool add_aliases, bool allow_log_act_content_transfer) {
  if (dev_name_xref.is_none()) {
    throw varnit::AssertionFailedError(
        "The physical-to-logical device name xref is not populated.");
  }
  if (add_aliases) {
    _add_device_aliases();
    if (varnit::truthy(dev_name_xref)) _add_interface_aliases();
  }

  try {
    const Value& devices = testbed_config["devices"];
    // Thrown only to reach the handler below, so that a section of the wrong kind is treated like
    // a missing one and actual_devices keeps its earlier value.
    if (!devices.is_map()) {
      throw varnit::WrongTypeError(
          fmt::format("'{}' object is not a mapping of devices", devices.type_name()));
    }
    // Taken before the merge, which can add the user's own devices to this section. The merge also
    // consults the list, to skip logical names that no launched device carries.
    std::vector<std::string> names = devices.as_map().keys();
    actual_devices = Value(varnit::List(names.begin(), names.end()));
  } catch (const varnit::MissingKeyError&) {
    bases_logger().debug("No actual devices have come back from the orchestrator.");
  } catch (const varnit::WrongTypeError&) {
    bases_logger().debug("No actual devices have come back from the orchestrator.");
  }

  const Value logical = logical_testbed_config();
  if (varnit::truthy(logical)) {
    if (allow_log_act_content_transfer) {
      // The interface cross-reference has to exist before the next call, which looks up in it the
      // launched name under which each logical interface is placed.
      _populate_intf_name_xref();
      _populate_enhanced_logical_testbed_config();
      // Has to precede the merge: it turns the user's test bed name into an alias, or drops it, so
      // that the name cannot replace the launched one.
      _testbed_name_alias_processing(enhanced_logical_testbed_config);
      _merge_testbed_configs(
          {.from_items = without_binding_marks(enhanced_logical_testbed_config, dev_name_xref,
                                               testbed_config, TopologyNames::kActual),
           .to_items = testbed_config});
    } else {
      // Nothing is moved to actual names on this path. Device and topology entries under a logical
      // name that is not also a launched name are skipped by the merge, while other sections are
      // still merged.
      _testbed_name_alias_processing(logical);
      _merge_testbed_configs({.from_items = without_binding_marks(
                                  logical, dev_name_xref, testbed_config, TopologyNames::kLogical),
                              .to_items = testbed_config});
    }
  }

  // Applied last, so that the static configuration is laid over the launched and the user's values
  // alike.
  varnit::recursive_update(testbed_config.as_map(), static_testbed_config().as_map());
}

// Does nothing without a devices section or with an empty cross-reference. Otherwise each launched
// device needs an entry in dev_name_xref, because the lookup throws MissingKeyError and nothing
// here catches it.
void BringUpWorkerBase::_add_device_aliases() {
  bases_logger().debug("Starting logical to physical device name mapping...");
  if (!testbed_config.contains("devices") || !varnit::truthy(dev_name_xref)) return;
  for (auto& device : testbed_config["devices"].as_map()) {
    device.value.as_map().set("alias", dev_name_xref[device.key]);
  }
}

void BringUpWorkerBase::_add_interface_aliases() {
  bases_logger().debug("Starting logical to physical interface name mapping...");
  if (!testbed_config.contains("topology") || !logical_testbed_config().contains("topology")) {
    return;
  }
  for (const auto& device : testbed_config["topology"].as_map()) {
    if (!device.value.contains("interfaces")) continue;
    for (const auto& interface : device.value["interfaces"].as_map()) {
      // Interfaces are matched by link, so one without a link cannot be bound; a device outside
      // the cross-reference has no logical side to search.
      if (!interface.value.contains("link") || !dev_name_xref.contains(device.key)) continue;
      const Value& logical_name = dev_name_xref[device.key];
      // On success the callee has already written `alias` into this interface's mapping, which is
      // where the message reads the logical name from.
      if (_logical_itf_name_assign_succeeded(logical_name, interface.value)) {
        bases_logger().debug(fmt::format(
            "Bound logical (device {}, interface {}) to actual (device {}, interface {}).",
            varnit::text_form(logical_name), varnit::text_form(interface.value["alias"]),
            device.key, interface.key));
      }
    }
  }
}

// Binds a launched interface to the first unmarked logical interface with an equal type and link.
// It records the result on both sides: `alias` on the launched interface and a mark on the logical
// one. If E1 and E2 of R1 share type and link, the first launched interface gets E1 and the next
// one, finding E1 marked, gets E2.
bool BringUpWorkerBase::_logical_itf_name_assign_succeeded(const Value& log_dev_name,
                                                           const Value& interfaceDict) {
  const std::string logical_device = varnit::text_form(log_dev_name);
  Value topology;
  Value link;
  try {
    topology = logical_testbed_config()["topology"];
    link = interfaceDict["link"];
  } catch (const varnit::MissingKeyError&) {
    bases_logger().debug("No topology found in original testbed config.");
    return false;
  }
  Value device;
  try {
    device = topology[logical_device];
  } catch (const varnit::MissingKeyError&) {
    bases_logger().debug(fmt::format(
        "Logical device {} not found in original testbed config topology.", logical_device));
    return false;
  }
  Value interfaces;
  try {
    interfaces = device["interfaces"];
  } catch (const varnit::MissingKeyError&) {
    bases_logger().debug(fmt::format("No interfaces found for logical device {}.", logical_device));
    return false;
  }

  for (const auto& candidate : interfaces.as_map()) {
    const Value& logical_interface = candidate.value;
    // Only the presence of the key counts, not its value. This keeps two launched interfaces from
    // getting the same alias.
    if (logical_interface.contains(kBoundToInterface)) continue;
    try {
      if (logical_interface["type"] != interfaceDict["type"]) continue;
    } catch (const varnit::MissingKeyError&) {
      bases_logger().error(fmt::format("No type found for logical device {} interface {}.",
                                       logical_device, candidate.key));
      continue;
    }
    try {
      if (logical_interface["link"] != link) continue;
    } catch (const varnit::MissingKeyError&) {
      bases_logger().debug(fmt::format("No link found for interface {} in device {} topology.",
                                       candidate.key, logical_device));
      continue;
    }
    interfaceDict.as_map().set("alias", candidate.key);
    // The mark stays in the logical configuration after this call, which is why _process_tb_config
    // passes that content through without_binding_marks before merging it.
    logical_interface.as_map().set(std::string(kBoundToInterface), true);
    return true;
  }
  return false;
}

// Rebuilds dev_intf_xref from nothing as logical device -> logical interface -> launched
// interface, for example {"R1": {"E1": "Gi0"}}. Each handler gives up only its own level: a
// missing key skips one logical interface, one launched interface or one device, and a wrong type
// skips the device.
void BringUpWorkerBase::_populate_intf_name_xref() {
  dev_intf_xref = Value::map();
  for (const auto& device : dev_name_xref.as_map()) {
    const std::string& actual_device = device.key;
    const std::string logical_device = varnit::text_form(device.value);
    try {
      try {
        const Value actual_interfaces = testbed_config["topology"][actual_device]["interfaces"];
        // A launched interface binds to one logical interface at most. Launched devices bound to
        // one logical device often share interface names: the interface is the device's own.
        std::set<std::string, std::less<>> bound_here;
        for (const auto& actual : interfaces_of(actual_interfaces)) {
          try {
            actual.value["link"];  // a launched interface without a link binds to nothing
            const Value logical_interfaces =
                logical_testbed_config()["topology"][logical_device]["interfaces"];
            for (const auto& logical : interfaces_of(logical_interfaces)) {
              try {
                // Read with a default rather than created, so a logical device for which nothing
                // matches gets no entry in the cross-reference.
                Value bound = dev_intf_xref.get(logical_device, Value::map());
                // The first binding wins on both sides. With R1 launched as a and b, each having a
                // Gi0 that matches E1 and E2, a's Gi0 takes E1; b's Gi0 finds E1 bound and takes
                // E2.
                if (stands_for_logical_interface(actual.key, actual.value, logical.key,
                                                 logical.value) &&
                    !varnit::truthy(bound.get(logical.key)) && !bound_here.contains(actual.key)) {
                  dev_intf_xref.as_map()
                      .setdefault(logical_device, Value::map())
                      .as_map()
                      .setdefault(logical.key, Value(actual.key));
                  // The loop goes on after a match, so this record is what stops the same launched
                  // interface from also taking a later logical one.
                  bound_here.insert(actual.key);
                }
              } catch (const varnit::MissingKeyError&) {
                bases_logger().debug(
                    fmt::format("Found no link for logical device {} interface {}.", logical_device,
                                logical.key));
              }
            }
          } catch (const varnit::MissingKeyError&) {
            bases_logger().debug(fmt::format("Found no link for actual device {} interface {}.",
                                             actual_device, actual.key));
          }
        }
      } catch (const varnit::MissingKeyError&) {
        bases_logger().debug(fmt::format(
            "Found no interfaces for actual device {} in testbed configuration", actual_device));
      }
    } catch (const varnit::WrongTypeError&) {
      bases_logger().debug("No testbed configuration found.");
    }
  }
}

}  // namespace wispen
