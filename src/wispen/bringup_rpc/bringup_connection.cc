/*
 * Takes the main process from a started worker to a proven client in two steps. First the shared
 * integer is polled until it holds something other than the "not yet" value, and the result is
 * either a port or a failure code. The caller then puts that port into a WorkerAddress, and the
 * connection is retried until the worker answers a probe call. Both loops start warning at the
 * sixth attempt and leave through an exception when they give up.
 */
#include "wispen/bringup_rpc/bringup_connection.h"

#include <fmt/format.h>

#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/process/signals.h"
#include "wispen/bringup_rpc/bringup_rpc.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {

namespace {

// The port, or nullopt while none is published.
std::optional<int> published(const varnit::SharedInt32& port) {
  int value = port.get();
  if (value == REQUEST_KERNEL_TO_ALLOCATE_PORT) return std::nullopt;
  return value;
}

}  // namespace

void interruptible_sleep_for(std::chrono::duration<double> seconds) {
  varnit::interruptible_sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds));
}

// wait.port must be set. The two worker callbacks may be empty; without worker_alive, a debug wait
// ends only when a port appears or the sleep throws.
int wait_for_port(const PortWait& wait) {
  const std::chrono::seconds interval(XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC);
  int attempt = 1;
  std::optional<int> port = published(*wait.port);
  while (!port) {
    // A worker that is gone publishes nothing any more; look once more, since it may have
    // written its last word just before it ended.
    if (wait.worker_alive && !wait.worker_alive()) {
      port = published(*wait.port);
      if (port) break;
      // An empty description, or no callback to give one, selects the plain message and the
      // failure without details.
      const std::string ended = wait.worker_end ? wait.worker_end() : std::string();
      if (ended.empty()) {
        bringup_rpc_logger().error("Bringup worker server ended before it published its port.");
        throw exceptions::ServerNotStarted();
      }
      bringup_rpc_logger().error(
          fmt::format("Bringup worker server ended before it published its port: it {}.", ended));
      throw exceptions::ServerNotStarted(fmt::format("it {} before it published its port", ended));
    }
    // The attempt count stands still in debug mode, so the limit is never reached; the check for
    // an ended worker above still applies.
    if (wait.debug) {
      wait.sleep(interval);
    } else {
      // The read before the loop belongs to attempt 1, so a port found at the eighth read has cost
      // seven sleeps and two warnings, for attempts 6 and 7.
      if (attempt > 5) {
        varnit::warn(fmt::format("Attempt {} out of {} to launch bringup worker server", attempt,
                                 MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS));
      }
      wait.sleep(interval);
      ++attempt;
      if (attempt > MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS) {
        bringup_rpc_logger().error(
            fmt::format("Bringup worker server could not start after {} attempts.",
                        MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS));
        throw exceptions::ServerNotStarted();
      }
    }
    port = published(*wait.port);
  }
  // The failure code is 1, which the polling loop takes for a published port. It must be sorted
  // out here, before the value is returned as one.
  if (*port == BRINGUP_OBJ_INSTANTIATE_FAILED_PORT) {
    throw exceptions::FailedToCreateBringupWorker();
  }
  return *port;
}

varnit::XmlRpcClient connect_to_worker(const WorkerAddress& address, const Sleep& sleep) {
  bringup_rpc_logger().debug(fmt::format("{} trying to connect to Server (host: {}, port: {})",
                                         address.broker_text, address.host, address.port));
  const std::chrono::duration<double> interval(XMLRPC_CONNECT_RETRY_INTERVAL_SEC);
  for (int attempt = 1; attempt <= MAX_XMLRPC_CONNECT_RETRY; ++attempt) {
    try {
      // Building the client is inside the try as well, so a failure there is retried like a failed
      // probe. The port is narrowed to 16 bits, so it must already be in that range.
      varnit::XmlRpcClient client({.host = address.host,
                                   .port = static_cast<uint16_t>(address.port),
                                   .secret = address.secret});
      client.call("test_connection");
      bringup_rpc_logger().debug(
          fmt::format("{} is connected on port {}", address.broker_text, address.port));
      return client;
    } catch (...) {
      // Any failure of an attempt, an interrupt included, only counts as a failed attempt.
    }
    if (attempt > 5) {
      varnit::warn(fmt::format(
          "Attempt {} out of {} {} could not connect on port {}.Trying to reconnect in {} sec...",
          attempt, MAX_XMLRPC_CONNECT_RETRY, address.broker_text, address.port,
          XMLRPC_CONNECT_RETRY_INTERVAL_SEC));
    }
    // Outside the try on purpose of control flow: what the sleep throws, such as an interrupt,
    // ends the retries at once. The fiftieth failure sleeps too, so giving up takes at least 25
    // seconds with the default sleep.
    sleep(interval);
  }
  bringup_rpc_logger().error(fmt::format("{} could not connect to Server (host: {}, port: {})",
                                         address.broker_text, address.host, address.port));
  throw exceptions::NoConnectionError(address.port, address.pid);
}

}  // namespace wispen::bringup_broker
