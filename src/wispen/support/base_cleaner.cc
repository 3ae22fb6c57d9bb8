#include "wispen/support/base_cleaner.h"

#include "varnit/registry.h"

namespace wispen::support {

varnit::ClassRef base_cleaner_class() {
  varnit::Registry& registry = varnit::Registry::global();
  if (varnit::ModulePtr bases = registry.find_module(kBasesModule)) {
    if (const varnit::Value* cls = bases->find_attribute(kBaseCleanerName)) return cls->as_class();
  }
  return registry.add_class(kBasesModule, kBaseCleanerName,
                            "The base of cleaner plug-ins: its clean operation cleans one device.");
}

}  // namespace wispen::support
