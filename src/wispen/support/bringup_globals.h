// The process-wide registry of bring-up worker objects ("bringup_globals" of the package's
// utilities). Every orchestrator object adds itself when it is built and is never removed; the
// signal handlers and the exit hook walk the list. Entries are weak, so this library needs nothing
// of the bases module and a destroyed object's slot simply reads as empty.
#pragma once

#include <memory>
#include <vector>

namespace wispen::utils {

/// What the signal handlers and the exit hook need of a bring-up worker object.
class BringUpInstance {
 public:
  virtual ~BringUpInstance() = default;
  /// Whether the object's teardown has begun.
  virtual bool shutting_down() const = 0;
  /// Tears the object's launched topology down; throws what the teardown throws.
  virtual void tear_down_topology() = 0;
};

/// The process-wide mapping; "bringup_instances" is its one key.
struct BringUpGlobals {
  /// Every bring-up worker object of this process, in the order they were built.
  std::vector<std::weak_ptr<BringUpInstance>> bringup_instances;
};

/// The one registry of this process (made empty on first use, kept for the life of the process).
BringUpGlobals& bringup_globals();

/// Appends `instance` to "bringup_instances".
void register_bringup_instance(const std::shared_ptr<BringUpInstance>& instance);

/// The entries that still live, in list order (empty slots skipped).
std::vector<std::shared_ptr<BringUpInstance>> living_bringup_instances();

/// Tears down, in list order, every living bring-up worker object of this process whose teardown
/// has not begun. Every one is tried; then the first failure is thrown again.
void tear_down_all_topologies();

}  // namespace wispen::utils
