// The broker module "varnit.wispen.bringup_broker": its constants, its process-wide state and its
// load, which runs once per process before anything of the broker is used.
#pragma once

#include <string_view>

#include "varnit/core/value.h"
#include "varnit/log/logging.h"
#include "wispen/bringup_options/bringup_broker_settings.h"

namespace wispen::bringup_broker {

inline constexpr const char* kBringUpBrokerModule = "varnit.wispen.bringup_broker";
/// The task log of the worker process; "{}" takes the task id.
inline constexpr std::string_view TASK_LOG_NAME_PAT = "BringUp_{}.log";
/// The pause in seconds before a teardown (not in help mode).
inline constexpr int PRE_TEARDOWN_SETTLING_TIME_SEC = 5;

/// The module logger, "varnit.wispen.bringup_broker".
varnit::Logger& broker_logger();

/// The module's debug flag: false, except in a bring-up worker process whose broker is in debug
/// mode.
bool& debug_flag();

/// Loads the module once per process: the loader and the bases first, then the signal module
/// (SIGUSR1 opens the console from then on), the module's values and the class `BringUp`, and
/// sets the module logger and "varnit.wispen.loader" to WARNING. Throws what those loads throw.
void load_bringup_broker_module();

/// The registered class `BringUp` (loads the module).
varnit::ClassRef bring_up_class();

}  // namespace wispen::bringup_broker
