// Entry points: named references to classes (or other objects) that installed plug-ins offer in a
// group, such as the default cleaner in the group "varnit.wispen.defaults".
//
// Each plug-in directory may hold manifests `entry_points/<anything>.ini`:
//
//   # comments start with '#' or ';'
//   [varnit.wispen.defaults]
//   default_cleaner_class = oskera.clean:DeviceClean
//
// A section names a group; each line in it is `name = module:attribute` (or `name = module` for
// the module itself). Entries are listed in a stable order: directories in search order, the
// manifests of a directory sorted by file name, lines in file order.
#pragma once

#include <string>
#include <vector>

#include "varnit/core/registry.h"
#include "varnit/core/value.h"

namespace varnit {

struct EntryPoint {
  std::string group;      ///< "varnit.wispen.defaults"
  std::string name;       ///< "default_cleaner_class"
  std::string module;     ///< "oskera.clean"
  std::string attribute;  ///< "DeviceClean", or "" when the entry names the module itself
  std::string manifest;   ///< the file the entry was read from

  /// Imports the entry's module through `registry` and returns its attribute (a class or named
  /// value), or the module itself; throws what Registry::import_module throws, and
  /// MissingAttributeError when the module lacks the attribute.
  Value load(Registry& registry = Registry::global()) const;
};

/// The entries of `group` in the manifests of the plug-in directories. Throws InvalidValueError
/// naming the file and line of a malformed manifest, OsError for one that cannot be read.
std::vector<EntryPoint> entry_points(const std::string& group);

/// The entries of `group` in the manifests of `dirs`, in that order; throws as above.
std::vector<EntryPoint> entry_points_in(const std::vector<std::string>& dirs,
                                        const std::string& group);

}  // namespace varnit
