// The main process's side of the Bring-up RPC: waiting for the worker to publish its port in the
// shared port integer, and connecting to the worker's server with the probe `test_connection`.
// Both pass time through an injectable sleep, so their attempts can be counted without waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "varnit/net/rpc/xmlrpc_client.h"
#include "varnit/process/shared_int32.h"

namespace wispen::bringup_broker {

/// Shared-port value: the worker failed to build its orchestrator object.
inline constexpr int BRINGUP_OBJ_INSTANTIATE_FAILED_PORT = 1;
inline constexpr int MAX_XMLRPC_CONNECT_RETRY = 50;
inline constexpr double XMLRPC_CONNECT_RETRY_INTERVAL_SEC = 0.5;
inline constexpr int MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS = 30;
inline constexpr int XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC = 1;

/// How a wait passes time.
using Sleep = std::function<void(std::chrono::duration<double> seconds)>;
/// Sleeps, running signal actions meanwhile (SIGINT throws KeyboardInterrupt).
void interruptible_sleep_for(std::chrono::duration<double> seconds);

struct PortWait {
  /// The shared port integer the worker publishes into.
  const varnit::SharedInt32* port = nullptr;
  /// Whether the worker process still runs.
  std::function<bool()> worker_alive;
  /// How the worker ended, once worker_alive said it did ("was killed by signal 11 (SIGSEGV)").
  std::function<std::string()> worker_end;
  /// Debug mode: no limit and no warnings (the user may be in the worker's debugger).
  bool debug = false;
  Sleep sleep = interruptible_sleep_for;
};

/// Polls the shared port once a second until the worker publishes it; from the sixth poll on
/// each gives the warning "Attempt <n> out of 30 to launch bringup worker server". Returns the
/// port. Throws FailedToCreateBringupWorker when the worker reports that its orchestrator object
/// failed to build; ServerNotStarted after 30 polls (logging "Bringup worker server could not
/// start after 30 attempts.") or, also in debug mode, at once when the worker has ended without
/// a port (logging "Bringup worker server ended before it published its port: it <worker_end>.",
/// and naming how it ended in the failure too); what the sleep throws.
int wait_for_port(const PortWait& wait);

struct WorkerAddress {
  std::string host;
  int port = 0;
  /// The run's secret, which the worker's server requires.
  std::string secret;
  /// The worker's process id, for the messages.
  std::optional<pid_t> pid;
  /// The broker's text form, for the messages.
  std::string broker_text;
};

/// Makes a client of the worker's server and proves it with `test_connection`: up to 50
/// attempts, each failure (of any kind, an interrupt included) followed by a sleep of 0.5 s and,
/// from the sixth on, a warning. Returns the proven client. Throws NoConnectionError (port, pid)
/// after the 50th failure, logging the failure; what the sleep throws.
varnit::XmlRpcClient connect_to_worker(const WorkerAddress& address,
                                       const Sleep& sleep = interruptible_sleep_for);

}  // namespace wispen::bringup_broker
