// Which launched device takes which part of a logical device's topology entry when several
// launched devices are bound to one logical device.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/value.h"

namespace wispen {

/// The mark the alias binding leaves on a logical interface. On an interface bound to a launched
/// one it is the binding's bookkeeping, not the user's content: it never lands on a launched
/// interface there.
inline constexpr std::string_view kBoundToInterface = "boundToInterface";

/// How the devices of a test-bed configuration's `topology` are named.
enum class TopologyNames {
  kLogical,  ///< by their logical names (the logical test bed as the user wrote it)
  kActual,   ///< by the launched devices' names where `dev_name_xref` has them (the enhanced one)
};

/// `config`, a test-bed configuration, as the launched test bed may take it in: the mark removed
/// from each interface under its `topology` that is bound to a launched interface (one of a
/// device that `dev_name_xref` binds to the interface's logical device stands for it in
/// `testbed_config`); along that path a copy (the logical test bed keeps its marks), everything
/// else the very same objects, and `config` itself when nothing changes. An interface bound to
/// nothing keeps every key, a `boundToInterface` the user wrote included. Throws nothing of its
/// own.
varnit::Value without_binding_marks(const varnit::Value& config, const varnit::Value& dev_name_xref,
                                    const varnit::Value& testbed_config, TopologyNames names);

/// Whether the launched interface `actual_name` (`actual`) stands for the logical interface
/// `logical_name` (`logical`): their links are equal and the launched interface's alias names
/// the logical one (without an alias, its own name does). Throws MissingKeyError for a missing
/// link, WrongTypeError for an entry that is no mapping.
bool stands_for_logical_interface(std::string_view actual_name, const varnit::Value& actual,
                                  std::string_view logical_name, const varnit::Value& logical);

/// Where the topology entry of a logical device goes: a logical interface bound to a launched
/// interface goes to that interface's device alone; the rest of the entry goes to the first device
/// bound to the logical device in the launched test bed's order, so that the order in which the
/// plug-in filled its cross-reference changes nothing.
class InterfaceBinding {
 public:
  struct Holder {
    std::string device;
    std::string interface;
  };

  /// Reads `dev_name_xref` (actual -> logical device), `actual_devices` (the launched order), the
  /// logical `topology` section as it stands before any content moves, the launched
  /// `testbed_config` and `dev_intf_xref`. Misshapen or missing entries only mean "unbound":
  /// throws nothing of its own.
  InterfaceBinding(const varnit::Value& dev_name_xref, const varnit::Value& actual_devices,
                   const varnit::Value& logical_topology, const varnit::Value& testbed_config,
                   const varnit::Value& dev_intf_xref);

  /// Whether `actual` takes the topology entry of `logical` and its unbound interfaces.
  bool takes_topology_entry(std::string_view actual, std::string_view logical) const;

  /// The launched interface bound to `logical_interface` of `logical` when another launched
  /// device is bound to `logical` too; null otherwise (one device takes the whole entry).
  const Holder* holder(std::string_view logical, std::string_view logical_interface) const;

  /// The interfaces mapping of `logical` as it stood before any content moved, or null.
  const varnit::Value* logical_interfaces(std::string_view logical) const;

 private:
  struct LogicalDevice {
    std::vector<std::string> devices;  // in launched order
    varnit::Value interfaces;
    std::map<std::string, Holder, std::less<>> holders;
  };

  const LogicalDevice* find(std::string_view logical) const;

  std::map<std::string, LogicalDevice, std::less<>> logical_devices_;
};

}  // namespace wispen
