/*
 * Keeps weak references to bring-up objects in one process-wide list and tears down the topologies
 * of those still alive. The teardown walks a snapshot of strong references, so no object on it can
 * be destroyed, nor the walk upset by a new registration, while it runs.
 */
#include "wispen/support/bringup_globals.h"

#include <exception>

namespace wispen::utils {

BringUpGlobals& bringup_globals() {
  static BringUpGlobals* globals = new BringUpGlobals();  // never destroyed: exit hooks walk it
  return *globals;
}

void register_bringup_instance(const std::shared_ptr<BringUpInstance>& instance) {
  bringup_globals().bringup_instances.push_back(instance);
}

std::vector<std::shared_ptr<BringUpInstance>> living_bringup_instances() {
  std::vector<std::shared_ptr<BringUpInstance>> living;
  for (const auto& slot : bringup_globals().bringup_instances) {
    if (auto instance = slot.lock()) living.push_back(std::move(instance));
  }
  return living;
}

void tear_down_all_topologies() {
  std::exception_ptr first_failure;
  for (const auto& instance : living_bringup_instances()) {
    if (instance->shutting_down()) continue;
    try {
      instance->tear_down_topology();
    } catch (...) {
      // An interrupt or exit request stops here: the user wants out.
      try {
        // Rethrowing sorts by type: a std::exception is kept for later, while anything else leaves
        // the function at once and the remaining objects are not torn down.
        throw;
      } catch (const std::exception&) {
        if (!first_failure) first_failure = std::current_exception();
      }
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace wispen::utils
