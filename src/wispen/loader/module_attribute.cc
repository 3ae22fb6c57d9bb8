/*
 * Looks up a name on a Value holding a module, and throws MissingAttributeError when the Value
 * holds something else.
 */
#include "wispen/loader/module_attribute.h"

#include <fmt/format.h>

#include "varnit/core/registry.h"

namespace wispen::loader {

varnit::Value module_attribute(const varnit::Value& module, const std::string& name) {
  if (!module.is_module()) {
    throw varnit::MissingAttributeError(
        fmt::format("'{}' object has no attribute '{}'", module.type_name(), name));
  }
  // The cast gives null for other module types, which are asked for a class only.
  if (auto* registered = dynamic_cast<const varnit::Module*>(module.as_module().get())) {
    return registered->attribute(name);
  }
  return varnit::Value(module.as_module()->get_class(name));
}

}  // namespace wispen::loader
