// The example orchestrator plug-in, module "wispen_examples.simtopology" (see sim_topology.h).
#include "sim_topology.h"
#include "varnit/core/registry.h"

extern "C" void wispen_register_plugin(varnit::Registry& registry) {
  wispen_examples::register_sim_topology(registry);
}
