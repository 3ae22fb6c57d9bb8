// The load of the module "varnit.wispen.bases": it registers the cleaner base and the bring-up
// bases together, and loads the bring-up worker's signal handling, so it lives beside the bring-up
// bases, which may include both.
#include <mutex>

#include "varnit/core/registry.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/topology_signals/topology_signals.h"

namespace wispen {

namespace {

varnit::Value text_list(std::initializer_list<std::string_view> texts) {
  varnit::List list;
  for (std::string_view text : texts) list.emplace_back(text);
  return varnit::Value(std::move(list));
}

varnit::ClassRef& registered_base_cleaner() {
  static varnit::ClassRef ref;
  return ref;
}

varnit::ClassRef& registered_bringup_base() {
  static varnit::ClassRef ref;
  return ref;
}

varnit::ClassRef& registered_bringup_worker_base() {
  static varnit::ClassRef ref;
  return ref;
}

}  // namespace

void load_bases_module() {
  static std::once_flag once;
  std::call_once(once, [] {
    varnit::Registry& registry = varnit::Registry::global();
    registry.add_value(kBasesModule, "__all__", text_list({"BringUpBase", "BringUpWorkerBase"}));
    registry.add_value(kBasesModule, "__wispen_infra__", kWispenInfra);
    registry.add_value(kBasesModule, "AUTOCONFIG_FORKED_LOG_PATTERN",
                       std::string(AUTOCONFIG_FORKED_LOG_PATTERN));
    // The bring-up components (the broker's shutdown request, the bring-up options, package
    // support) are linked in; the signal handling (install_signal_handlers, SignalError) is loaded,
    // so SIGUSR1 opens the console in this process and in every process forked from it.
    topology_signals::load_topology_signals_module();
    varnit::Logger& logger = varnit::get_logger(kBasesLogger);
    registry.add_value(kBasesModule, "level_to_set", level_to_set);
    logger.set_level(level_to_set);
    varnit::get_logger("varnit.topology.loader").set_level(level_to_set);
    registry.add_value(kBasesModule, "TIME_FORMAT", std::string(TIME_FORMAT));
    registry.add_value(kBasesModule, "LOGICAL_DEVICE_KEYS_TO_IGNORE", text_list({"logical"}));
    registry.add_value(kBasesModule, "LOGICAL_INTERFACE_KEYS_TO_IGNORE",
                       text_list({"type", "alias", "boundToInterface"}));
    registry.add_value(kBasesModule, "DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES",
                       DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES);
    registry.add_value(kBasesModule, "SECONDS_PER_MINUTE", SECONDS_PER_MINUTE);
    // The clean-file loader may have registered the class handle already (it needs it for its
    // subclass test before this module loads); then that handle is the class.
    varnit::ModulePtr module = registry.find_module(kBasesModule);
    const varnit::Value* existing = module ? module->find_attribute("BaseCleaner") : nullptr;
    registered_base_cleaner() =
        existing && existing->is_class()
            ? existing->as_class()
            : registry.add_class<BaseCleaner>(kBasesModule, "BaseCleaner", "");
    registered_bringup_base() = registry.add_class(
        kBasesModule, "BringUpBase", "Base class for a dynamic topology orchestrator.", nullptr,
        [](const varnit::Map&) -> varnit::ObjectRef { return std::make_shared<BringUpBase>(); });
    registered_bringup_worker_base() = add_orchestrator_class(
        registry, kBasesModule, "BringUpWorkerBase", "", registered_bringup_base(),
        [](const BringUpWorkerArgs& args, const varnit::ClassRef& cls) {
          return make_bringup_worker<BringUpWorkerBase>(args, cls);
        });
  });
}

varnit::ClassRef base_cleaner_class() {
  load_bases_module();
  return registered_base_cleaner();
}

varnit::ClassRef bringup_base_class() {
  load_bases_module();
  return registered_bringup_base();
}

varnit::ClassRef bringup_worker_base_class() {
  load_bases_module();
  return registered_bringup_worker_base();
}

}  // namespace wispen
