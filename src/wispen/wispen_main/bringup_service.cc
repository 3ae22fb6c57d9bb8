/*
 * Keeps the process-wide factory that creates a run's bring-up service; until another one is
 * assigned, calling it throws an error naming the orchestrator or, without one, the clean files'
 * bringup section.
 */
#include "wispen/wispen_main/bringup_service.h"

#include <fmt/format.h>

#include "varnit/error.h"
#include "varnit/repr.h"

namespace wispen::wispen_main {

namespace {

std::unique_ptr<BringUpService> no_broker(BringUpArgs args) {
  std::string asked_by = varnit::truthy(args.orchestrator)
                             ? fmt::format("the orchestrator {}", varnit::repr(args.orchestrator))
                             : std::string("the bringup section of the clean files");
  throw varnit::NotImplementedError(fmt::format(
      "Dynamic topology bringup is not available in this installation, but {} asks for it. "
      "Run a clean-only configuration (no bringup section, no -orchestrator).",
      asked_by));
}

}  // namespace

BringUpFactory& bringup_factory() {
  // Callers get a reference, so an assignment through it replaces the factory for later callers.
  static BringUpFactory factory = no_broker;
  return factory;
}

}  // namespace wispen::wispen_main
