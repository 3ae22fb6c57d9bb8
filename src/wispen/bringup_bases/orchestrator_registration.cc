/*
 * Registers orchestrator classes whose factory turns keyword arguments into worker arguments and
 * hands the maker the class itself, and extends the shared set of virtual device types.
 */
#include "wispen/bringup_bases/orchestrator_registration.h"

#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/schema.h"

namespace wispen {

varnit::ClassRef add_orchestrator_class(varnit::Registry& registry, const std::string& module,
                                        const std::string& name, std::string doc,
                                        varnit::BaseClass base, OrchestratorMaker make) {
  // The factory learns its own class once it is registered; held weakly, as the class holds it.
  auto made_as = std::make_shared<std::weak_ptr<const varnit::ClassInfo>>();
  varnit::ClassRef cls = registry.add_class(
      module, name, std::move(doc), std::move(base),
      [made_as, make = std::move(make)](const varnit::Map& kwargs) -> varnit::ObjectRef {
        // The shared cell is read when an object is made, not when the lambda is built, so it sees
        // the assignment that follows add_class; until then lock() gives null.
        return make(BringUpWorkerArgs::from_kwargs(kwargs), made_as->lock());
      });
  *made_as = cls;
  return cls;
}

void add_virtual_device_types(std::initializer_list<std::string_view> types) {
  for (std::string_view type : types) support::allowed_virtual_device_types().emplace(type);
}

}  // namespace wispen
