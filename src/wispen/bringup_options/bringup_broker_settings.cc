/*
 * Loads the three modules and then sets the two logger levels, all inside one call_once. If a load
 * throws, the flag stays unset, so a later call runs the whole sequence again from the first load.
 */
#include "wispen/bringup_options/bringup_broker_settings.h"

#include <mutex>

#include "wispen/bringup_rpc/bringup_server_shutdown.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/loader/loadcore.h"
#include "wispen/topology_signals/topology_signals.h"

namespace wispen::bringup_broker {

void load_bringup_broker_settings() {
  static std::once_flag once;
  std::call_once(once, [] {
    loader::load_module();
    load_bases_module();
    topology_signals::load_topology_signals_module();
    varnit::get_logger(kBringUpBrokerLogger).set_level(level_to_set);
    varnit::get_logger("varnit.wispen.loader").set_level(level_to_set);
  });
}

}  // namespace wispen::bringup_broker
