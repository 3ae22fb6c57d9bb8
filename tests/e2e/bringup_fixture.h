// The fixture of the runs with a dynamic topology: a bring-up run of the example (the example
// orchestrator launches the logical test bed's devices as simulated devices), and the check that
// follows every test: every device a run recorded has ended, its port refuses connections, and no
// process the run started is left (the test adopts the run's orphans, so it sees them all).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device_record.h"
#include "example_fixture.h"

namespace wispen_e2e {

inline constexpr const char* kOrchestrator = "wispen_examples.simtopology.SimTopology";
inline constexpr const char* kHoldLine = "*** Press Control-C to take down the testbed.";

/// Waits (at most 120 s) until the file `path` holds `text`; false when `running` ended first.
bool shows(RunningProgram& running, const std::filesystem::path& path, const std::string& text);

/// The parent of the launched device `device`: the bring-up worker; 0 when it cannot be read.
pid_t worker_of(const wispen_examples::RecordedDevice& device);

class BringUpRun : public ExampleRun {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// The `varnit clean` arguments of a bring-up run of the example, `extra` after them.
  std::vector<std::string> bringup_args(const std::vector<std::string>& extra) const;
  /// A run that does not hold the topology (`-interactive False`), to its end.
  Outcome bringup(std::vector<std::string> extra = {});
  /// A run started in a process group of its own, as a terminal starts a job.
  RunningProgram start(const std::vector<std::string>& extra = {});

  std::filesystem::path final_testbed() const { return work / "final.yaml"; }
  std::string log() const;
  /// The run's log and the task logs beside it (the device cleans', the micro-clean's).
  std::string all_logs() const;
  /// Every device any run recorded, over every topology.
  std::vector<wispen_examples::RecordedDevice> recorded() const;
  /// The state directory of the launched device `name` (of the only topology).
  std::filesystem::path device_state(const std::string& name) const;
  /// Expects every recorded device gone, its port refusing, and no process of the run left.
  void expect_nothing_left();

 private:
  int was_subreaper_ = 0;
};

}  // namespace wispen_e2e
