// Registration of orchestrator plug-in classes: a plug-in library calls, from its registration
// function,
//
//   register_orchestrator_class<MyOrchestrator>(registry, "my.orchestrators", "MyOrchestrator",
//                                               "Launches my devices.", {"my_virtual_type"});
//
// and the class is then made from keyword arguments (the broker's call) in the three steps of
// make_bringup_worker.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "varnit/core/registry.h"
#include "wispen/bringup_bases/bringup_worker_base.h"

namespace wispen {

/// Makes an orchestrator object of one class from the construction arguments and that class.
using OrchestratorMaker = std::function<std::shared_ptr<BringUpWorkerBase>(
    const BringUpWorkerArgs& args, const varnit::ClassRef& cls)>;

/// Registers class `name` of `module` with base `base`, made by `make` from keyword arguments
/// (see BringUpWorkerArgs::from_kwargs). Throws what Registry::add_class throws.
varnit::ClassRef add_orchestrator_class(varnit::Registry& registry, const std::string& module,
                                        const std::string& name, std::string doc,
                                        varnit::BaseClass base, OrchestratorMaker make);

/// The registered class BringUpWorkerBase (loads the bases module).
varnit::ClassRef bringup_worker_base_class();
/// The registered class BringUpBase (loads the bases module).
varnit::ClassRef bringup_base_class();

/// Adds `types` to the package's virtual device types.
void add_virtual_device_types(std::initializer_list<std::string_view> types);

/// Registers the orchestrator class `T` (derived from BringUpWorkerBase) and adds
/// `virtual_device_types` to the package's virtual device types. Throws what
/// Registry::add_class throws; then no type is added.
template <typename T>
varnit::ClassRef register_orchestrator_class(
    varnit::Registry& registry, const std::string& module, const std::string& name, std::string doc,
    std::initializer_list<std::string_view> virtual_device_types = {}) {
  static_assert(std::is_base_of_v<BringUpWorkerBase, T>, "orchestrators derive BringUpWorkerBase");
  varnit::ClassRef cls = add_orchestrator_class(
      registry, module, name, std::move(doc), bringup_worker_base_class(),
      [](const BringUpWorkerArgs& args, const varnit::ClassRef& made_as) {
        return std::static_pointer_cast<BringUpWorkerBase>(make_bringup_worker<T>(args, made_as));
      });
  add_virtual_device_types(virtual_device_types);
  return cls;
}

}  // namespace wispen
