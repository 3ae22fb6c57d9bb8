// The command-line options every orchestrator plug-in accepts.
#pragma once

#include "varnit/cli/argparse.h"

namespace wispen::bringup_common_options {

/// Adds to `parser`, in this order: the hidden -help flag; group "Bringup Logging options" with
/// -bringup_log_level; group "Bringup Varnit Integration options" with -testbed_file (hidden),
/// -logical_testbed_file, -tb_yaml_output_file_name and -topology_name; the hidden
/// -skip_teardown; group "Bringup Varnit Unit Test Enablement options" with the hidden
/// -interactive (a literal value). Throws what the parser throws for an option it already has.
void populate_base_bringup_parser(varnit::ArgumentParser& parser);

}  // namespace wispen::bringup_common_options
