#include "wispen/support/bringup_globals.h"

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

}  // namespace wispen::utils
