// The bring-up hooks of the run: create the broker when the run has a dynamic topology, launch
// the topology before the clean and tear it down after it.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "varnit/core/dicts.h"
#include "varnit/core/repr.h"
#include "varnit/log/log_utils.h"
#include "varnit/log/logging.h"
#include "varnit/yaml/testbed.h"
#include "wispen/loader/loadcore.h"
#include "wispen/wispen_main/bringup_detection.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

using varnit::Value;

// A broker is created when one of three places asks for it: a non-empty first bringup entry, the
// run's orchestrator field, or -orchestrator as the broker's parser reads it. An entry without
// settings, as in `bringup: {Orch: {}}`, does not count by itself.
void WispenMain::instantiate_bringup_worker_if_required() {
  Value bringup_log_level = help_requested ? "critical" : "info";
  Value bringup_entry = Value(varnit::new_map());
  if (const Value* entry = first_bringup_entry(cleaninfo)) {
    bringup_entry = *entry;
  } else {
    module_logger().debug("No bringup clean configuration was found.");
  }

  // The command line is parsed last, so a malformed -orchestrator throws here only when the other
  // two places name nothing.
  if (!varnit::truthy(bringup_entry) && !varnit::truthy(orchestrator) &&
      !varnit::truthy(orchestrator_named_to_the_broker())) {
    if (refuse_unrecognized_arguments_after && !help_requested) {
      std::vector<std::string> ignored = clean_only_run_arguments();
      if (!ignored.empty()) {
        module_logger().info("no bring-up in this run: ignoring " + shown_arguments(ignored));
      }
    }
    module_logger().debug("Running in clean-only mode (with bringup disabled).");
    module_logger().debug(
        "No bringup orchestrator has been specified either via the -orchestrator argument or via "
        "the clean file.");
    return;
  }
  bringup = bringup_factory()({
      .orchestrator = orchestrator,
      .bringup_log_level = bringup_log_level,
      .clean_config = cleaninfo,
      .bringup_clean_config = bringup_entry,
      .debug = varnit::truthy(debug),
      .help_requested = help_requested,
      .kwargs = varnit::Map{{"interactive", true}, {"testbed_file", testbed_file}},
  });
  // Help needs an entered broker to ask for its usage and help, so the whole launch and teardown
  // happen here around the help update.
  if (help_requested) {
    launch_dynamic_topology_if_required();
    update_contained_help();
    teardown_dynamic_topology_if_required();
  }
}

void WispenMain::launch_dynamic_topology_if_required() {
  if (!bringup) return;
  bringup->enter();
  // Has to come before the merge below, which loads the clean information against this testbed.
  if (varnit::truthy(bringup->topology_config())) {
    testbed = varnit::testbed_loader(bringup->topology_config());
  }
  Value output_clean_config = bringup->output_clean_config();
  if (!varnit::truthy(output_clean_config)) return;

  module_logger().info("Just-in-time clean configuration detected.  Merging ...");
  // Starts again from the files rather than from cleaninfo, which has already been through the
  // loader. It stands outside the try, so an unreadable file ends the launch, while a failed merge
  // is only logged.
  Value merged = load_raw_clean_files(clean_files, true);
  try {
    varnit::recursive_update(merged.as_map(), output_clean_config.as_map());
    loader::WispenFileLoader file_loader({.testbed = testbed});
    // Assigned only once the load has returned, so a failure leaves the previous clean information
    // in place, and that is what gets printed below.
    cleaninfo = file_loader.load({merged});
  } catch (const std::exception& failure) {
    module_logger().exception(
        fmt::format("Just-in-time clean configuration could not be merged : {}.", failure.what()));
  }
  module_logger().info(varnit::banner("Merged Clean Information"));
  module_logger().info(varnit::pformat(cleaninfo) + "\n");
}

void WispenMain::teardown_dynamic_topology_if_required() {
  if (bringup) bringup->exit(ending_interrupt);
}

}  // namespace wispen::wispen_main
