// The user's logical test bed moved to the launched devices' names and merged into the launched
// test bed.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "varnit/core/repr.h"
#include "varnit/core/value_text.h"
#include "varnit/log/logging.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/interface_binding.h"
#include "wispen/cleaner_base/cleaner_base.h"

namespace wispen {

namespace {

using varnit::Value;

// Where to read the logical entries of one section while the walk moves them to actual names.
// Where names overlap (R1 -> R2 while R2 -> R1, or a permutation), a move writes over an entry
// that a later move still has to read: that one is read from a snapshot taken before the walk.
// An entry that an earlier move took away stays away, whether it was read from the section or
// from the snapshot, so that a logical device bound to several launched ones gives its topology
// entry to one of them only (the interface binding says which); every other entry is read as the
// walk left it.
class MoveSources {
 public:
  MoveSources(const Value& config, std::string_view section) : section_(section) {
    const Value* found = config.as_map().find(section);
    if (found && found->is_map()) before_ = found->as_map();
  }

  /// The entry to move from `name`: null when an earlier move took it away; MissingKeyError
  /// when there is none.
  const Value* source(const varnit::Map& current, const std::string& name) const {
    if (taken_.contains(name)) return nullptr;
    if (!written_.contains(name)) return &current.at(name);
    if (!before_) throw varnit::MissingKeyError(fmt::format("'{}'", section_));
    return &before_->at(name);
  }

  /// Sets `current[name]` to `entry`, written by a move (a later move reads `name` from before).
  void write(varnit::Map& current, const std::string& name, Value entry) {
    current.set(name, std::move(entry));
    wrote(name);
  }

  /// Records that a move wrote its own entry under `name`.
  void wrote(const std::string& name) { written_.insert(name); }

  /// Marks the logical entry `name` taken, so that a later move finds nothing to read; removes it
  /// from `current` unless a move wrote its own entry there.
  void take(varnit::Map& current, const std::string& name) {
    taken_.insert(name);
    if (!written_.contains(name)) current.erase(name);
  }

 private:
  std::string section_;
  std::optional<varnit::Map> before_;
  std::set<std::string, std::less<>> written_;
  std::set<std::string, std::less<>> taken_;
};

// Removes `keys` from `entry` with the debug messages of a key ignored or not found.
void remove_ignored_keys(Value& entry, std::span<const std::string_view> keys,
                         const std::string& logical_name) {
  for (std::string_view key : keys) {
    if (entry.is_map() && entry.as_map().erase(key)) {
      bases_logger().debug(
          fmt::format("Ignoring key {} in original testbed topology for logical device {}.", key,
                      logical_name));
    } else {
      bases_logger().debug(
          fmt::format("Did not find key {} in original testbed topology for logical device {}.",
                      key, logical_name));
    }
  }
}

// Places a deep copy of `logical_interface` under `actual_interface` without the keys that only
// serve the binding.
void place_interface(varnit::Map& placed, const std::string& actual_interface,
                     const Value& logical_interface, std::span<const std::string_view> keys,
                     const std::string& logical) {
  Value& copy = placed.set(actual_interface, logical_interface.deep_copy());
  remove_ignored_keys(copy, keys, logical);
}

// The topology entry of a launched device that shares its logical device with one that takes the
// entry: only the interfaces bound to its own launched interfaces. Whether there were any.
bool place_bound_interfaces(const InterfaceBinding& binding, const std::string& actual,
                            const std::string& logical, std::span<const std::string_view> keys,
                            varnit::Map& topology, MoveSources& sources) {
  varnit::Map placed;
  if (const Value* interfaces = binding.logical_interfaces(logical)) {
    for (const auto& interface : interfaces->as_map()) {
      const InterfaceBinding::Holder* holder = binding.holder(logical, interface.key);
      if (holder && holder->device == actual) {
        place_interface(placed, holder->interface, interface.value, keys, logical);
      }
    }
  }
  if (placed.empty()) return false;
  sources.write(topology, actual, Value::map({{"interfaces", Value(std::move(placed))}}));
  return true;
}

}  // namespace

bool BringUpWorkerBase::_interface_is_present(const Value& interface_name,
                                              const Value& interface_dict) {
  const varnit::Map& interfaces = interface_dict.as_map();
  if (interface_name.is_text() && interfaces.contains(interface_name.as_text())) return true;
  for (const auto& entry : interfaces) {
    if (!entry.value.is_map()) continue;
    const Value* alias = entry.value.as_map().find("alias");
    if (alias && *alias == interface_name) return true;
  }
  return false;
}

void BringUpWorkerBase::_populate_enhanced_logical_testbed_config() {
  bases_logger().debug("Transferring content from logical testbed file to testbed topology...");
  Value enhanced(varnit::Map(logical_testbed_config().as_map()));
  enhanced_logical_testbed_config = enhanced;

  MoveSources device_sources(enhanced, "devices");
  MoveSources topology_sources(enhanced, "topology");
  const InterfaceBinding binding(dev_name_xref, actual_devices, enhanced.get("topology"),
                                 testbed_config, dev_intf_xref);

  for (const auto& xref_entry : dev_name_xref.as_map()) {
    const std::string& actual = xref_entry.key;
    const std::string logical = varnit::text_form(xref_entry.value);

    // Device step: the entry moves to the actual name (the same object under both names). An
    // entry that an earlier device emptied and removed under its own name leaves nothing to move.
    bool moved = true;
    if (actual != logical) {
      varnit::Map& devices = enhanced["devices"].as_map();
      const Value* source = device_sources.source(devices, logical);
      moved = source != nullptr;
      if (moved) {
        devices.set(actual, *source);
        device_sources.wrote(actual);
      }
    }
    if (moved) {
      // A missing section or entry is reported key by key; the emptiness test then fails on it.
      Value device_entry;
      try {
        device_entry = enhanced["devices"][actual];
      } catch (const varnit::MissingKeyError&) {
      }
      remove_ignored_keys(device_entry, _logical_device_keys_to_ignore, logical);
      varnit::Map& devices = enhanced["devices"].as_map();
      if (!varnit::truthy(devices.at(actual))) {
        if (actual == logical) {
          device_sources.take(devices, actual);
        } else {
          devices.erase(actual);
        }
      }
    }

    // Topology step. With several launched devices bound to one logical device, the first of
    // them in the launched order takes the entry; the others get only the interfaces bound to
    // their own launched interfaces.
    try {
      Value& topology = enhanced["topology"];
      if (!binding.takes_topology_entry(actual, logical)) {
        if (!place_bound_interfaces(binding, actual, logical, _logical_interface_keys_to_ignore,
                                    topology.as_map(), topology_sources)) {
          throw varnit::MissingKeyError(fmt::format("'{}'", logical));
        }
        continue;
      }
      if (actual != logical) {
        const Value* logical_entry = topology_sources.source(topology.as_map(), logical);
        if (!logical_entry) throw varnit::MissingKeyError(fmt::format("'{}'", logical));
        topology_sources.write(topology.as_map(), actual, logical_entry->deep_copy());
      }
      Value& entry = topology.as_map().at(actual);
      Value logical_interfaces = entry["interfaces"];
      entry.as_map().erase("interfaces");
      Value actual_interfaces = testbed_config["topology"][actual]["interfaces"];
      bases_logger().debug(fmt::format("Interfaces for {} from testbed: {}", actual,
                                       varnit::text_form(actual_interfaces)));

      varnit::Map placed;
      for (const auto& interface : logical_interfaces.as_map()) {
        const std::string& interface_name = interface.key;
        const InterfaceBinding::Holder* holder = binding.holder(logical, interface_name);
        if (holder && holder->device != actual) {
          bases_logger().debug(fmt::format(
              "Interface {} of logical device {} is bound to device {}, interface {}: it goes "
              "there.",
              interface_name, logical, holder->device, holder->interface));
          continue;
        }
        try {
          if (varnit::truthy(interface.value) &&
              !_interface_is_present(Value(interface_name), actual_interfaces)) {
            bases_logger().debug(fmt::format(
                "Detected interface {} specified only in logical testbed. Copying it to the "
                "actual testbed ...",
                interface_name));
            // With every key, a `boundToInterface` of the user's too: the merge takes the
            // binding's own mark off the interfaces bound to a launched one only.
            placed.set(interface_name, interface.value.deep_copy());
            continue;
          }
          std::string actual_interface = varnit::text_form(dev_intf_xref[logical][interface_name]);
          place_interface(placed, actual_interface, interface.value,
                          _logical_interface_keys_to_ignore, logical);
        } catch (const varnit::MissingKeyError&) {
          bases_logger().debug(fmt::format(
              "Did not find any actual interface bound to logical device {}, interface {}.",
              logical, interface_name));
        }
      }
      if (!placed.empty()) entry.as_map().set("interfaces", Value(std::move(placed)));
      if (actual != logical) topology_sources.take(topology.as_map(), logical);
      if (!varnit::truthy(topology.as_map().at(actual))) topology.as_map().erase(actual);
    } catch (const varnit::MissingKeyError&) {
      bases_logger().debug(
          fmt::format("Did not find any topology entry for logical device {}.", logical));
    }
  }
}

void BringUpWorkerBase::_testbed_name_alias_processing(const Value& config) {
  bases_logger().debug("Doing testbed name/alias processing ...");
  const varnit::Map& sections = config.as_map();
  const Value* testbed = sections.find("testbed");
  const Value* name = testbed && testbed->is_map() ? testbed->as_map().find("name") : nullptr;
  if (!testbed || (testbed->is_map() && !name)) {
    bases_logger().debug("No testbed name found in logical config.");
    return;
  }
  varnit::Map& section = testbed->as_map();  // WrongTypeError for a section that is no mapping
  Value name_value = *name;
  Value alias = section.get("alias");
  if (!varnit::truthy(alias)) {
    section.set("alias", name_value);
  } else if (alias != name_value) {
    bases_logger().warning(
        fmt::format("Removing name {} from testbed config.", varnit::text_form(name_value)));
  }
  section.erase("name");
}

void BringUpWorkerBase::_merge_testbed_configs(const MergeArgs& args) {
  if (args.path.empty()) {
    bases_logger().debug("Merging orchestrator-generated content into testbed topology ...");
  }
  bool from_is_map = args.from_items.is_map();
  bool to_is_map = args.to_items.is_map();
  if (from_is_map != to_is_map || (!from_is_map && !args.key)) {
    throw varnit::WrongTypeError(fmt::format("Invalid testbed YAML data, path={}, from={}, to={}.",
                                             args.path, varnit::pformat(args.from_items),
                                             varnit::pformat(args.to_items)));
  }
  if (!from_is_map) {
    merge_leaves(args);
    return;
  }
  const varnit::Map& from = args.from_items.as_map();
  varnit::Map& to = args.to_items.as_map();
  bool device_section = args.path == "/devices" || args.path == "/topology";
  Value logical_names = device_section ? logical_devices() : Value();
  for (const auto& entry : from) {
    const std::string& key = entry.key;
    if (device_section && logical_names.is_list()) {
      const varnit::List& names = logical_names.as_list();
      bool logical = std::find(names.begin(), names.end(), Value(key)) != names.end();
      const varnit::List& actual = actual_devices.as_list();
      if (logical && std::find(actual.begin(), actual.end(), Value(key)) == actual.end()) {
        continue;
      }
    }
    if (to.contains(key)) {
      _merge_testbed_configs({.from_items_parent = args.from_items,
                              .from_items = entry.value,
                              .to_items_parent = args.to_items,
                              .to_items = to.at(key),
                              .path = fmt::format("{}/{}", args.path, key),
                              .key = key});
    } else {
      to.set(key, entry.value);
    }
  }
}

void BringUpWorkerBase::merge_leaves(const MergeArgs& args) {
  if (args.to_items == args.from_items) return;
  // An empty orchestrator value simply takes the user's: there is nothing to warn about.
  if (varnit::truthy(args.to_items)) {
    bases_logger().warning(fmt::format(
        "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new "
        "value={}.",
        args.path, varnit::text_form(args.to_items), varnit::text_form(args.from_items)));
  }
  args.to_items_parent.as_map().set(*args.key, args.from_items_parent.as_map().at(*args.key));
}

}  // namespace wispen
