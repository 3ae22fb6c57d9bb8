// The bring-up worker's server, as far as the rest of the tool may touch it: the list that holds
// the worker process's RPC server and the request that asks that server to stop serving. A unit of
// its own, so that the bring-up bases can ask for the shutdown without linking the broker.
#pragma once

#include <memory>
#include <vector>

namespace wispen::bringup_broker {

/// What the shutdown request needs of the bring-up worker's RPC server.
class BringUpWorkerServer {
 public:
  virtual ~BringUpWorkerServer() = default;
  /// Whether a shutdown has been requested and the serving loop has not cleared it yet.
  virtual bool shutdown_requested() const = 0;
  /// Sets the shutdown-request flag; the serving loop ends after answering the request in
  /// progress.
  virtual void request_shutdown() = 0;
};

/// The process's bring-up worker server list: empty except in a bring-up worker process, where
/// its first and only entry is the worker's server.
std::vector<std::shared_ptr<BringUpWorkerServer>>& bringup_server_instance();

/// Asks this process's bring-up worker server, when there is one and no shutdown is pending yet,
/// to stop after the request in progress (logged at debug on "varnit.wispen.bringup_broker").
/// Does nothing in a process without such a server. Throws what the server's flag throws.
void request_bringup_worker_server_shutdown();

/// The broker module's logger.
inline constexpr const char* kBringUpBrokerLogger = "varnit.wispen.bringup_broker";

}  // namespace wispen::bringup_broker
