// The levels a bring-up log level option accepts.
#pragma once

#include "varnit/core/value.h"

namespace wispen::utils {

/// "debug", "info", "warning", "error", "critical", in this order.
const varnit::List& bringup_log_level_choices();

}  // namespace wispen::utils
