// What the run uses of the bring-up broker: it creates the broker during set-up when the clean
// files or the command line ask for a dynamic topology, enters it to launch the topology, reads
// the launched test bed and the just-in-time clean configuration from it, and exits it to tear
// the topology down. The run (wispen_main/) and the broker (bringup_broker/) share it, so it
// lives below both.
#pragma once

#include <exception>

#include "varnit/core/value.h"

namespace wispen::support {

/// The named arguments of the broker.
struct BringUpArgs {
  varnit::Value orchestrator{};          ///< orchestrator class name, or nothing
  varnit::Value clean_files{};           ///< clean files to load when no `clean_config` is given
  varnit::Value bringup_log_level{};     ///< "info", "critical", ... or nothing
  varnit::Value clean_config{};          ///< the run's clean information itself (shared)
  varnit::Value bringup_clean_config{};  ///< the bring-up entry inside it (shared)
  bool debug = false;
  /// The run's help mode (the broker then tolerates an end of input while it enters).
  bool help_requested = false;
  /// Handed on to the orchestrator's constructor (the run passes `interactive`, `testbed_file`).
  varnit::Map kwargs{};
};

/// The bring-up broker as the run drives it.
class BringUpService {
 public:
  virtual ~BringUpService() = default;
  /// Starts the bring-up worker, gathers the orchestrator's help and launches the topology.
  virtual void enter() = 0;
  /// Tears the topology down and stops the worker; `interrupt` is the interrupt the run is ending
  /// on, or nothing: with one, nothing pauses or holds the topology.
  virtual void exit(std::exception_ptr interrupt) = 0;
  /// The launched topology's test-bed configuration (empty when nothing was launched), or
  /// nothing without a living worker.
  virtual varnit::Value topology_config() = 0;
  /// The orchestrator's just-in-time clean configuration, or nothing without a living worker.
  virtual varnit::Value output_clean_config() = 0;
  /// Switches the worker's interactive mode.
  virtual void set_interactive(bool interactive) = 0;
  /// The broker's and the orchestrator's usage fragments, or nothing without a living worker.
  virtual varnit::Value cli_usage_details() = 0;
  /// The broker's and the orchestrator's help texts, or nothing without a living worker.
  virtual varnit::Value cli_help_details() = 0;
};

}  // namespace wispen::support
