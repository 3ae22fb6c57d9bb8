/*
 * Decides what a recorded signal does to this process. Loading the module routes SIGUSR1 to the
 * console; installing the handlers routes the other signals to a walk over the registered workers,
 * which either returns or throws SignalError out of the safe point that ran it. An event loop
 * cannot let that exception pass through, so it watches a duplicate of the wake-up descriptor and
 * receives the failure as a pointer. The exit hook walks the same registry, tearing workers down
 * instead.
 */
#include "wispen/topology_signals/topology_signals.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "varnit/core/os_error.h"
#include "varnit/core/registry.h"
#include "varnit/log/logging.h"
#include "varnit/log/shown_text.h"
#include "varnit/log/traceback.h"
#include "varnit/log/warnings.h"
#include "varnit/process/signals.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/topology_signals/debug_console.h"

namespace wispen::topology_signals {

namespace {

varnit::Logger& logger() { return varnit::get_logger(kTopologySignalsLogger); }

// The safe point that runs the decision stands for the interrupted point.
SignalError::Frame interrupted_point() { return varnit::RawStack::capture(1); }

void decide_routed_signal(int signum) { _signal_handler(signum, interrupted_point()); }

void open_console_on_signal(int signum) { _break_into_debug(signum, interrupted_point()); }

// The registered exit hook: a failure cannot leave it (it would end the process in terminate()).
void run_exit_handler_at_exit() noexcept {
  try {
    _exit_handler();
  } catch (...) {
    std::string trace;
    try {
      trace = varnit::format_exception_text(std::current_exception());
    } catch (...) {
      // Formatting the trace may itself fail, for instance for want of memory; then the kind of
      // the failure alone is reported.
      trace = varnit::kind_name(std::current_exception()) + "\n";
    }
    varnit::write_shown(stderr, "Exception ignored in exit hook _exit_handler:\n" + trace);
  }
}

}  // namespace

void load_topology_signals_module() {
  static std::once_flag once;
  // If a step throws, the flag stays unset and the next call runs the whole body again.
  std::call_once(once, [] {
    utils::bringup_globals();
    varnit::Registry& registry = varnit::Registry::global();
    registry.add_value(kTopologySignalsModule, "__all__",
                       varnit::Value::list({"install_signal_handlers"}));
    logger();
    registry.add_value(kTopologySignalsModule, "__wispen_infra__", true);
    varnit::install_signal_recorder(SIGUSR1);
    varnit::set_signal_action(SIGUSR1, open_console_on_signal);
    // Clean workers and parallel-call children reset the rest of their signal handling; the
    // console must still answer there, and SIGUSR1's default action would kill them.
    varnit::keep_through_fork_reset(SIGUSR1);
  });
}

void install_signal_handlers() {
  for (int signum : kRoutedSignals) {
    varnit::install_signal_recorder(signum);
    varnit::set_signal_action(signum, decide_routed_signal);
  }
}

void _signal_handler(int signum, const SignalError::Frame& frame) {
  // Read afresh each time; indexes, because the debugger may run code that registers workers.
  const auto& instances = utils::bringup_globals().bringup_instances;
  for (size_t i = 0; i < instances.size(); ++i) {
    // The lock keeps this worker alive for the length of its turn, even if its last other owner
    // lets go meanwhile.
    std::shared_ptr<utils::BringUpInstance> instance = instances[i].lock();
    if (!instance) continue;
    // Tested before shutting_down(), as is SIGUSR2 below, so a worker that is already stopping
    // does not hold either signal back.
    if (signum == SIGQUIT) {
      logger().debug("Received SIGQUIT : entering debugger");
      open_console(debugger_heading(), frame);
      continue;
    }
    if (signum == SIGUSR2) {
      logger().debug("Received exit signal due to async exception (SIGUSR2)");
      throw SignalError(signum, frame);
    }
    if (instance->shutting_down()) {
      varnit::warn(fmt::format("Ignoring received {} signal -- shutting down already", signum),
                   varnit::WarningCategory::kUserWarning, kTopologySignalsModule);
      continue;
    }
    logger().debug(fmt::format("Received {} signal", signum));
    // The first worker that raises ends the walk. With a stopping worker before an active one,
    // signal 15 gives one warning and then this throw.
    throw SignalError(signum, frame);
  }
}

void _break_into_debug(int, const SignalError::Frame& frame) {
  open_console(console_heading(), frame);
}

void _exit_handler() {
  logger().debug("In _exit_handler.");
  const auto& instances = utils::bringup_globals().bringup_instances;
  for (size_t i = 0; i < instances.size(); ++i) {
    std::shared_ptr<utils::BringUpInstance> instance = instances[i].lock();
    // This test is what makes a repeated run harmless for workers whose first teardown turned
    // shutting_down() true.
    if (instance && !instance->shutting_down()) instance->tear_down_topology();
  }
}

void _install_exit_handler() {
  if (std::atexit(run_exit_handler_at_exit) != 0) {
    throw varnit::Error("cannot register the exit hook _exit_handler: no room for more exit hooks");
  }
}

varnit::UniqueFd dup_signal_wakeup_fd() {
  // Close-on-exec is set in the same call that duplicates, so no program started from another
  // thread can inherit the copy in between.
  varnit::UniqueFd copy(::fcntl(varnit::signal_wakeup_fd(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) varnit::raise_os_error("dup (signal wake-up descriptor)");
  return copy;
}

std::exception_ptr decide_recorded_signals() noexcept {
  try {
    varnit::check_signals();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace wispen::topology_signals
