// Looking a name up in a module handle, as clean files name classes by module and name.
#pragma once

#include <string>

#include "varnit/core/value.h"

namespace wispen::loader {

/// The attribute `name` (a class or a named value) of `module`, a module handle.
/// MissingAttributeError when the module has no such attribute or `module` is not a module.
varnit::Value module_attribute(const varnit::Value& module, const std::string& name);

}  // namespace wispen::loader
