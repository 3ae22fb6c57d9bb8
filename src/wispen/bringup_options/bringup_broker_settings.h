// What every run sets of the bring-up broker module when it starts, whether or not it brings a
// topology up: the loader, bases and signal modules loaded (SIGUSR1 opens the console from then
// on) and the broker's and the loader's loggers at WARNING. A unit of its own so that a run links
// none of the broker's transport: the broker itself is opened on first use.
#pragma once

#include "varnit/log/logging.h"

namespace wispen::bringup_broker {

/// The level given at load to the module logger and "varnit.wispen.loader", and by the broker's
/// construction to "varnit.utils.yaml.loader".
inline constexpr int level_to_set = varnit::kWarning;

/// Makes the settings above once per process (later calls do nothing, so levels changed since
/// stay as they are). Throws what the loads of those modules throw.
void load_bringup_broker_settings();

}  // namespace wispen::bringup_broker
