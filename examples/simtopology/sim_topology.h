// The example orchestrator: it brings up the virtual devices of a logical test bed as simulated
// devices (the simdevice program) on this machine, from the bring-up worker process.
//
// Each logical device of a virtual type ("simrouter", "simswitch") becomes a device named
// "sim-<logical name>" (or "sim<n>" when the logical name is no plain word), with its state in
// <work dir>/<topology name>/<name>/ and its output in <name>.log beside it; its pid and port are
// appended to <work dir>/<topology name>/devices.txt as it comes up. The launched test bed gives
// each device a connection "cli" (ip and port of its command socket) and, for each interface of
// the logical device, an interface "eth<k>" of the same type and link, so that the binding of the
// logical test bed aliases it. The orchestrator leaves a just-in-time clean configuration (when the
// user's clean configuration uses the example cleaner, it is to use connection "cli") and a
// readiness check of every device as the micro-clean, which names the images the user's clean
// gives each device. Teardown stops every device: SIGTERM, up to 5 s, SIGKILL, reaped.
//
// Options (command line; the bring-up section's `work_dir` and `isolate_network` as defaults):
//   -sim_work_dir DIR        where topologies keep their devices (default: ./simtopology)
//   -sim_isolate_network     each device in a network namespace of its own, the links of the
//                            logical topology as veth pairs between them (where one can be made)
//   -sim_boot_time SECONDS   how long each device takes to come up (the launch waits on the loop)
//   -sim_fail STEP           makes the launch, the readiness check ("ready") or the teardown fail
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher.h"
#include "varnit/core/registry.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/support/argv_quoting_parser.h"

namespace wispen_examples {

/// The virtual device types the orchestrator launches.
inline const std::initializer_list<std::string_view> kSimDeviceTypes = {"simrouter", "simswitch"};

/// The step an orchestrator run is asked to fail, for tests of failures.
enum class InjectedFault { kNone, kLaunch, kReady, kTeardown };

class SimTopology : public wispen::BringUpWorkerBase {
 public:
  static constexpr const char* kModule = "wispen_examples.simtopology";
  static constexpr const char* kClass = "SimTopology";
  /// The connection through which the devices take commands.
  static constexpr const char* kConnection = "cli";

  std::string type_name() const override { return kClass; }

  /// Reads the orchestrator's own options. Throws, after printing the usage, what
  /// `_raise_exception` throws for a command line that does not parse; InvalidValueError for a
  /// bring-up setting of the wrong kind.
  void setup(const wispen::BringUpWorkerArgs& args) override;
  /// The base's help, then the orchestrator's own options.
  void update_help() override;
  /// The base's loggers, then the orchestrator's own, at `level`.
  void _set_log_level(int level) override;

  /// Launches the virtual logical devices, fills `testbed_config` and `dev_name_xref`, binds the
  /// logical test bed and leaves the clean configurations. Throws what launching a device throws
  /// (OsError, TimeoutError), OsError when the record cannot be written, what linking devices
  /// throws, what the binding throws, and Error for an injected launch failure.
  asio::awaitable<void> _launch_topology() override;
  /// Stops every launched device. Throws Error for an injected teardown failure, after the stop.
  asio::awaitable<void> _tear_down_topology() override;

  /// The directory of this topology's devices and record.
  std::filesystem::path topology_dir() const;
  /// The record of launched devices (see device_record.h).
  std::filesystem::path record_file() const { return topology_dir() / "devices.txt"; }
  /// The devices running now, in launch order.
  const std::vector<simdevice::LaunchedDevice>& devices() const { return devices_; }

  /// Settings, as the options left them.
  std::filesystem::path work_dir = "simtopology";
  bool isolate_network = false;
  InjectedFault fault = InjectedFault::kNone;
  std::chrono::milliseconds boot_time{0};
  /// The simdevice program; empty: the one beside the running program.
  std::filesystem::path program{};

 private:
  void link_isolated_devices();
  void leave_clean_configurations(const std::vector<std::string>& launched);

  std::unique_ptr<wispen::utils::ArgvQuotingParser> sim_cli_parser_;
  std::vector<simdevice::LaunchedDevice> devices_;
};

/// Registers SimTopology in `registry` as module kModule, class kClass, with its device types.
/// Throws what registering throws.
void register_sim_topology(varnit::Registry& registry);

/// The name a launched device gets for the logical device `logical`, the `index`-th launched.
std::string actual_device_name(std::string_view logical, size_t index);

}  // namespace wispen_examples
