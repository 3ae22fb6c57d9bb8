/*
 * Holds the process-wide server list and passes a shutdown request to its first entry, unless one
 * is already pending there.
 */
#include "wispen/bringup_rpc/bringup_server_shutdown.h"

#include "varnit/log/logging.h"

namespace wispen::bringup_broker {

std::vector<std::shared_ptr<BringUpWorkerServer>>& bringup_server_instance() {
  // Created on the first call and never destroyed, so it stays usable even while the process
  // exits.
  static auto* servers = new std::vector<std::shared_ptr<BringUpWorkerServer>>();  // never freed
  return *servers;
}

void request_bringup_worker_server_shutdown() {
  auto& servers = bringup_server_instance();
  if (servers.empty() || !servers.front()) return;
  BringUpWorkerServer& server = *servers.front();
  if (server.shutdown_requested()) return;
  varnit::get_logger(kBringUpBrokerLogger)
      .debug("Shutting down bringup worker server for process ...");
  server.request_shutdown();
}

}  // namespace wispen::bringup_broker
