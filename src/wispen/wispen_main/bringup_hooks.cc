// The bring-up hooks of the run: create the broker when the run has a dynamic topology, launch
// the topology before the clean and tear it down after it.
#include <fmt/format.h>

#include <vector>

#include "varnit/core/dicts.h"
#include "varnit/core/repr.h"
#include "varnit/log/log_utils.h"
#include "varnit/log/logging.h"
#include "varnit/yaml/testbed.h"
#include "varnit/yaml/yaml_loader.h"
#include "wispen/bringup_options/bringup_broker_options.h"
#include "wispen/loader/loadcore.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

using varnit::Value;

namespace {

// The settings of the first orchestrator named in the clean information's `bringup` section,
// the mapping itself; nothing when there is no such entry.
const Value* first_bringup_entry(const Value& cleaninfo) {
  if (!cleaninfo.is_map()) return nullptr;
  const Value* section = cleaninfo.as_map().find("bringup");
  if (!section || !section->is_map() || section->as_map().empty()) return nullptr;
  return &section->as_map().entry_at(0).value;
}

// The clean files named in `clean_files` read unprocessed into one mapping; an empty mapping when
// there are none.
Value load_raw_clean_files(const Value& clean_files) {
  std::vector<Value> files;
  if (clean_files.is_list()) {
    files.assign(clean_files.as_list().begin(), clean_files.as_list().end());
  } else if (varnit::truthy(clean_files)) {
    files.push_back(clean_files);  // one clean file given as its path
  }
  if (files.empty()) return Value(varnit::new_map());
  varnit::YamlLoader yaml_loader;
  return yaml_loader.load(files);
}

// The orchestrator the command line names in the broker's own option form. The run's double-dash
// parser holds `--orchestrator`, not `-orchestrator`, so `varnit clean ... -orchestrator X` reaches
// only the broker's parser; it is read the way the broker reads it. Only that option is read: the
// broker's other options concern a bring-up, and a run without one ignores them. Throws what the
// parser's error() throws for a malformed -orchestrator.
Value orchestrator_named_to_the_broker() {
  utils::ArgvQuotingParser parser(varnit::ArgumentParser::Settings{.add_help = false});
  bringup_broker_options::add_orchestrator_selection(parser);
  varnit::Map parsed = utils::parse_cli_args(parser);
  const Value* named = parsed.find("orchestrator");
  return named ? *named : Value();
}

}  // namespace

void WispenMain::instantiate_bringup_worker_if_required() {
  Value bringup_log_level = help_requested ? "critical" : "info";
  Value bringup_entry = Value(varnit::new_map());
  if (const Value* entry = first_bringup_entry(cleaninfo)) {
    bringup_entry = *entry;
  } else {
    module_logger().debug("No bringup clean configuration was found.");
  }

  if (!varnit::truthy(bringup_entry) && !varnit::truthy(orchestrator) &&
      !varnit::truthy(orchestrator_named_to_the_broker())) {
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
  if (help_requested) {
    launch_dynamic_topology_if_required();
    update_contained_help();
    teardown_dynamic_topology_if_required();
  }
}

void WispenMain::launch_dynamic_topology_if_required() {
  if (!bringup) return;
  bringup->enter();
  if (varnit::truthy(bringup->topology_config())) {
    testbed = varnit::testbed_loader(bringup->topology_config());
  }
  Value output_clean_config = bringup->output_clean_config();
  if (!varnit::truthy(output_clean_config)) return;

  module_logger().info("Just-in-time clean configuration detected.  Merging ...");
  Value merged = load_raw_clean_files(clean_files);
  try {
    varnit::recursive_update(merged.as_map(), output_clean_config.as_map());
    loader::WispenFileLoader file_loader({.testbed = testbed});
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
