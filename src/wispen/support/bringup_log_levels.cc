/*
 * Supplies one shared list of level names, built on the first call.
 */
#include "wispen/support/bringup_log_levels.h"

namespace wispen::utils {

const varnit::List& bringup_log_level_choices() {
  static const varnit::List levels{"debug", "info", "warning", "error", "critical"};
  return levels;
}

}  // namespace wispen::utils
