#include "wispen/support/base_cleaner.h"

#include "varnit/core/registry.h"

namespace wispen::support {

varnit::ClassRef base_cleaner_class() {
  varnit::Registry& registry = varnit::Registry::global();
  if (varnit::ModulePtr bases = registry.find_module(kBasesModule)) {
    if (const varnit::Value* cls = bases->find_attribute(kBaseCleanerName)) return cls->as_class();
  }
  // No documentation text, as the base-classes module registers it.
  return registry.add_class(kBasesModule, kBaseCleanerName, "");
}

}  // namespace wispen::support
