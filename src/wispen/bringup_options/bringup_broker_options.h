// The command-line options of the bring-up broker: all hidden, each shared with another parser.
#pragma once

#include "varnit/cli/argparse.h"

namespace wispen::bringup_broker_options {

/// Adds to `parser`, in this order and all hidden: group "Clean" with -clean_file (one or more
/// files, destination clean_files); -bringup_log_level outside every group; group "Bringup
/// Orchestrator selection" with -orchestrator. Throws what the parser throws for an option it
/// already has.
void populate_bringup_broker_parser(varnit::ArgumentParser& parser);
/// Adds to `parser` the group "Bringup Orchestrator selection" with the hidden -orchestrator (the
/// last part of the broker's options). Throws what the parser throws for an option it already has.
void add_orchestrator_selection(varnit::ArgumentParser& parser);

}  // namespace wispen::bringup_broker_options
