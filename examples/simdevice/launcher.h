// Starting and stopping simulated devices (the simdevice program) from a process of the tool: an
// orchestrator plug-in in the bring-up worker, or a test.
//
// A launched device is a child of the process that launched it, in a session of its own (so a
// Control-C at the terminal does not reach it), and it dies with that process: the launcher sets
// a parent-death signal (SIGKILL) in the child before exec, and gives up when the parent was gone
// before that. The parent-death signal follows the thread that forked, so launch from the thread
// that lives as long as the devices (the main thread; the tool starts no other).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "varnit/core/error.h"
#include "varnit/process/fork.h"

namespace simdevice {

/// How long a device is given to end after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopGrace{5};

struct LaunchOptions {
  std::string name;                     ///< the device's name (no blanks)
  std::filesystem::path state_dir;      ///< its state directory, made when absent
  std::filesystem::path program = {};   ///< the simdevice program; empty: default_program()
  bool isolate_network = false;         ///< a network namespace of its own, where one can be made
  bool corrupt_images = false;          ///< store images with a changed byte (a fault for tests)
  std::filesystem::path log_file = {};  ///< appended with its output and errors; empty: inherited
  std::chrono::milliseconds ready_timeout{10'000};  ///< how long to wait for its port
};

/// How a device ended when it was stopped.
struct StopOutcome {
  bool was_running = false;  ///< it still ran when the stop began
  bool killed = false;       ///< it did not end within the grace period and was killed
  std::optional<int> exit_code;
  std::optional<int> term_signal;
};

/// A running simulated device, owned: it is stopped when the handle goes away.
class LaunchedDevice {
 public:
  LaunchedDevice(LaunchedDevice&&) noexcept = default;
  LaunchedDevice& operator=(LaunchedDevice&&) = delete;
  /// Stops the device when it still runs (as stop()).
  ~LaunchedDevice();

  const std::string& name() const { return name_; }
  pid_t pid() const { return process_.pid(); }
  /// The port of its command socket on 127.0.0.1.
  int port() const { return port_; }
  /// Whether it runs in a network namespace of its own.
  bool network_isolated() const { return network_isolated_; }

  /// Whether it still runs (reaps it when it has ended). Throws OsError when waitpid fails.
  bool running() { return process_.is_alive(); }
  /// Stops it: SIGTERM, up to `grace` for it to end, then SIGKILL; reaps it in every case.
  /// Signals only this very process, never one that reused its pid. Throws nothing.
  StopOutcome stop(std::chrono::nanoseconds grace = kStopGrace) noexcept;

 private:
  friend LaunchedDevice launch_device(const LaunchOptions& options);
  LaunchedDevice(std::string name, varnit::ChildProcess process)
      : name_(std::move(name)), process_(std::move(process)) {}

  std::string name_;
  varnit::ChildProcess process_;
  int port_ = 0;
  bool network_isolated_ = false;
};

/// Starts a device by fork and exec and waits until it reports its port, running signal actions
/// meanwhile (an interrupt stops the half-started device and passes on). Throws InvalidValueError
/// for an empty name or state directory; OsError naming the device and the program when it
/// cannot be started (exec failed: not found, not executable) or ended before it reported its
/// port; TimeoutError when it does not report within `ready_timeout`.
LaunchedDevice launch_device(const LaunchOptions& options);

/// Stops the device `pid`, an unreaped child of this process, as LaunchedDevice::stop() does; for
/// a caller that kept only the pid. Does nothing to a pid that is no child of this process.
/// Throws nothing.
StopOutcome stop_device(pid_t pid, std::chrono::nanoseconds grace = kStopGrace) noexcept;

/// The simdevice program beside the running program (the build puts both in bin/). Throws
/// OsError when the running program cannot be found.
std::filesystem::path default_program();

}  // namespace simdevice
