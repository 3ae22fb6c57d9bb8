// The package's `schema` module: the schema of clean files and the virtual device types.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "varnit/yaml/schema.h"

namespace wispen::support {

/// The clean-file schema. Besides clean files as written it accepts what a first load pass made
/// of them (classes under `class`, module names again under `module`, expanded image lists).
/// Validation turns each `module` text into the module and a `class` text into the class, through
/// the registry; a name that does not import is a violation naming the key and the failure.
const varnit::Schema& production_clean_schema();

/// The orchestrator class that `name` ("module.Class") names, imported through the registry
/// (loading the module's plug-in when needed). Throws what the import throws (ClassNotFoundError,
/// PluginLoadError, MissingAttributeError, a plug-in's own failure), WrongTypeError when the name
/// is found but is no class.
varnit::ClassRef translate(const std::string& name);

/// The device types that make a logical device virtual. Empty at start; orchestrator plug-ins add
/// their types when they register.
std::set<std::string, std::less<>>& allowed_virtual_device_types();

}  // namespace wispen::support
