/*
 * Registers the broker's hidden options on a parser that the caller owns; no value is read or kept
 * here. The orchestrator group can also be added alone through its own function. The full set ends
 * with that same call, so a parser given both would get -orchestrator twice.
 */
#include "wispen/bringup_options/bringup_broker_options.h"

#include "varnit/cli/option_types.h"
#include "wispen/support/bringup_log_levels.h"

namespace wispen::bringup_broker_options {

using varnit::kSuppress;

void populate_bringup_broker_parser(varnit::ArgumentParser& parser) {
  parser.add_argument_group("Clean").add_argument("-clean_file",
                                                  {.dest = "clean_files",
                                                   .nargs = varnit::Nargs::kOneOrMore,
                                                   .metavar = "FILE",
                                                   .help = kSuppress});
  // The type runs before the choices are checked, so WARNING is accepted and stored as warning.
  parser.add_argument("-bringup_log_level", {.type = varnit::force_lower_str,
                                             .choices = utils::bringup_log_level_choices(),
                                             .help = kSuppress});
  add_orchestrator_selection(parser);
}

void add_orchestrator_selection(varnit::ArgumentParser& parser) {
  parser.add_argument_group("Bringup Orchestrator selection")
      .add_argument("-orchestrator", {.action = "store", .help = kSuppress});
}

}  // namespace wispen::bringup_broker_options
