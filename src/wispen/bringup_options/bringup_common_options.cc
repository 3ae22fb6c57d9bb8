/*
 * Fills a caller's parser with the options shared by the orchestrator plug-ins. Two help texts are
 * computed while the options are added, not when help is printed, so whatever they depend on must
 * be set before this runs.
 */
#include "wispen/bringup_options/bringup_common_options.h"

#include "varnit/cli/option_types.h"
#include "varnit/core/literal.h"
#include "wispen/support/bringup_log_levels.h"
#include "wispen/support/help_suppress.h"

namespace wispen::bringup_common_options {

using varnit::kSuppress;

void populate_base_bringup_parser(varnit::ArgumentParser& parser) {
  // An ordinary flag: parsing goes on after it and the caller must act on the stored value.
  // store_true also gives false when the flag is absent, so "help" is in every result.
  parser.add_argument("-help", {.dest = "help", .action = "store_true", .help = kSuppress});

  std::string log_level_help = utils::help_suppress_wispen("Logging level for the bringup module.");
  // The broker's parser defines this same option, so one parser cannot take both sets.
  parser.add_argument_group("Bringup Logging options")
      .add_argument("-bringup_log_level", {.dest = "bringup_log_level",
                                           .type = varnit::force_lower_str,
                                           .choices = utils::bringup_log_level_choices(),
                                           .help = log_level_help});

  auto& integration = parser.add_argument_group("Bringup Varnit Integration options");
  integration.add_argument("-testbed_file",
                           {.dest = "testbed_file", .metavar = "FILE", .help = kSuppress});
  integration.add_argument(
      "-logical_testbed_file",
      {.dest = "logical_testbed_file",
       .metavar = "FILE",
       .help = "User-specified testbed configuration that may contain actual static device "
               "configuration and logical device constraints.  Logical devices are placeholders "
               "for actual devices.  "});
  integration.add_argument("-tb_yaml_output_file_name",
                           {.dest = "tb_yaml_output_file_name",
                            .metavar = "FILE",
                            .help = "The name of the synthesized Varnit testbed YAML file that is "
                                    "created after a topology has been launched."});
  std::string topology_help = utils::help_suppress_wispen("Optional topology name.");
  integration.add_argument("-topology_name", {.dest = "topology_name", .help = topology_help});

  // Unlike -help, this leaves no entry when absent: the result holds true or nothing.
  parser.add_argument(
      "-skip_teardown",
      {.dest = "skip_teardown", .action = "store_const", .const_value = true, .help = kSuppress});

  // The text is read as a literal and keeps its type: False gives a boolean, 0 an integer and [1,
  // 2] a list, while a bare word such as yes is a parse error.
  parser.add_argument_group("Bringup Varnit Unit Test Enablement options")
      .add_argument("-interactive",
                    {.dest = "interactive", .type = varnit::literal_eval, .help = kSuppress});
}

}  // namespace wispen::bringup_common_options
