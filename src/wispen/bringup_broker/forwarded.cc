// The broker's members that forward to the worker's orchestrator object over the Bring-up RPC.
#include <fmt/format.h>

#include "varnit/process/signals.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_broker/module.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {

using varnit::Value;

namespace {

// One stored answer of a memoised read for the whole process, keyed by the serial number of the
// broker it belongs to (never by its address, which a later broker may reuse).
struct MemoEntry {
  std::optional<uint64_t> owner;
  Value value;
};

MemoEntry& interactive_memo() {
  static MemoEntry entry;
  return entry;
}

MemoEntry& help_memo() {
  static MemoEntry entry;
  return entry;
}

MemoEntry& logical_devices_memo() {
  static MemoEntry entry;
  return entry;
}

// The stored answer for `serial`, else `read()`, which replaces the entry unless it throws.
template <typename Read>
Value memoised(MemoEntry& entry, uint64_t serial, Read read) {
  if (entry.owner == serial) return entry.value;
  Value value = read();
  entry = MemoEntry{serial, value};
  return value;
}

}  // namespace

bool BringUp::worker_reachable() const {
  return bringup_worker && _svr_process && _svr_process->is_alive();
}

Value BringUp::forward(const char* name, const varnit::List& params,
                       const varnit::WaitNotice& notice) const {
  try {
    return bringup_worker->call(name, params, notice);
  } catch (const varnit::KeyboardInterrupt&) {
    call_cut_by_interrupt_ = true;
    throw;
  } catch (const std::exception&) {
    // An interrupt or an exit request is no std::exception: it passes unchanged.
    throw exceptions::BringupExceptionWithTraceback(std::current_exception()).get_user_exception();
  }
}

Value BringUp::combined(const Value& own, const char* name) const {
  try {
    Value theirs = bringup_worker->call(name);
    if (!theirs.is_list()) {
      throw varnit::WrongTypeError(fmt::format("can only concatenate list (not \"{}\") to list",
                                               theirs.is_none() ? "NoneType" : theirs.type_name()));
    }
    varnit::List joined(own.as_list().begin(), own.as_list().end());
    joined.insert(joined.end(), theirs.as_list().begin(), theirs.as_list().end());
    return Value(std::move(joined));
  } catch (const std::exception&) {
    throw exceptions::BringupExceptionWithTraceback(std::current_exception()).get_user_exception();
  }
}

void BringUp::launch_topology() {
  // A help request launches nothing, whatever the orchestrator's own options say.
  if (help_requested || !worker_reachable()) return;
  broker_logger().debug("Commanding bringup worker to launch topology...");
  try {
    forward("launch_topology");
  } catch (const exceptions::BringupWorkerException& failure) {
    // The worker may have ended during the launch, however: how, is told once it is reaped.
    launch_got_no_reply_ = varnit::failure_is<varnit::ConnectionError>(failure.cause());
    throw;
  }
  topology_launched_ = true;
}

void BringUp::tear_down_topology() {
  if (help_requested || !worker_reachable()) return;
  broker_logger().debug("Commanding bringup worker to tear down topology...");
  // Whatever comes of the request, the worker ends on its own once its teardown is over.
  worker_asked_to_end_ = true;
  if (varnit::run_interrupts() >= 2) {
    // The user interrupted the run twice: no wait without end for a reply. The worker tears down
    // on SIGTERM as it does when idle; it gets the grace for that, and is then killed.
    signal_worker_to_end();
    end_worker(/*interruptible=*/true);
    return;
  }
  // Waited for as every teardown is: without a clock, saying each interval that it still waits.
  varnit::WaitNotice notice{.every = worker_end_warning_interval,
                            .still_waiting = [this](int) { warn_still_waiting(); }};
  try {
    forward("tear_down_topology", {}, notice);
  } catch (const varnit::KeyboardInterrupt&) {
    // After the interrupt that ended the hold or the run, a further one means the user will not
    // wait: the worker is stopped. A first one only cuts this call; the worker is waited for still.
    if (run_interrupted_by_ || varnit::run_interrupts() >= 2) stop_worker_on_interrupt();
    throw;
  }
  teardown_answered_ = true;
}

Value BringUp::retrieve(std::string_view what, const char* name, const Value* own) const {
  if (!worker_reachable()) return Value();
  broker_logger().debug(fmt::format("Retrieving {} from bringup worker...", what));
  return own ? combined(*own, name) : forward(name);
}

Value BringUp::topology_config() const { return retrieve("testbed details", "testbed_config"); }

Value BringUp::output_clean_config() const {
  return retrieve("output clean configuration details", "output_clean_config");
}

Value BringUp::cli_usage_details() const {
  return retrieve("CLI usage details", "cli_usage_details", &manager_cli_usage_details);
}

Value BringUp::topology_name() const { return retrieve("topology name", "topology_name"); }

Value BringUp::cli_help_details() const {
  return retrieve("CLI help details", "cli_help_details", &manager_cli_help_details);
}

Value BringUp::interactive() const {
  return memoised(interactive_memo(), serial_,
                  [this] { return retrieve("interactive mode", "interactive"); });
}

void BringUp::set_interactive(const Value& value) {
  if (!worker_reachable()) {
    broker_logger().error("Cannot set interactive attribute of bringup worker.");
    return;
  }
  broker_logger().debug("Setting interactive mode on bringup worker...");
  forward("set_interactive", {value});
}

Value BringUp::help() const {
  return memoised(help_memo(), serial_, [this] { return retrieve("help mode", "help"); });
}

Value BringUp::logical_devices() const {
  return memoised(logical_devices_memo(), serial_,
                  [this] { return retrieve("list of logical devices", "logical_devices"); });
}

}  // namespace wispen::bringup_broker
