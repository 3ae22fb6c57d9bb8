// The bring-up worker's side of the Bring-up RPC: the names the worker serves for its orchestrator
// object, how one call reaches that object, and the serving loop that ends after a teardown asked
// for the shutdown or when a signal, an interrupt or an unexpected failure ends it.
//
// The server listens on 127.0.0.1 at a port the kernel chooses, answers at "/RPC2" only, and
// admits only requests that carry the run's secret (varnit/net/rpc/xmlrpc_server.h). Each served
// name is a method of its own, beside the introspection methods (system.listMethods,
// system.methodSignature, system.methodHelp); every other name (xmlrpc-c's other system methods
// among them), a name that begins with "_", a dotted name and an attribute whose value is nothing
// are refused with the fault 'method "<name>" is not supported'.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnit/core/value.h"
#include "varnit/net/rpc/xmlrpc_server.h"
#include "wispen/bringup_rpc/bringup_served_names.h"

namespace varnit {
class Logger;
}  // namespace varnit

namespace wispen::bringup_broker {

/// The logger of the broker module, which every message of the Bring-up RPC goes through.
inline constexpr const char* kBringUpRpcLogger = "varnit.wispen.bringup_broker";
/// The logger named kBringUpRpcLogger.
varnit::Logger& bringup_rpc_logger();
/// The port the worker's server binds: the kernel chooses a free one.
inline constexpr int REQUEST_KERNEL_TO_ALLOCATE_PORT = 0;
/// The address of the worker's server.
inline constexpr const char* LOCALHOST = "127.0.0.1";
/// A requested name is looked up whole; dots never lead to further attributes.
inline constexpr bool ALLOW_DOTTED_NAMES = false;

/// What the serving loop calls on its way out.
struct ServeLoopHooks {
  /// Tears down every topology of the process; called once when a signal, an interrupt or an
  /// unexpected failure ended the loop.
  std::function<void()> tear_down_all_topologies;
  /// Whether a failure is the signal module's SignalError (ended quietly, like an interrupt).
  /// By default: a failure whose kind is "SignalError".
  std::function<bool(std::exception_ptr)> is_signal_error;
};

/// The worker's XML-RPC server. It starts no thread: serve_forever() serves every connection side
/// by side on the calling thread, and runs one call at a time.
class BringUpRpcServer {
 public:
  /// Listens on LOCALHOST at a port the kernel chooses (close-on-exec), path "/RPC2", admitting
  /// requests that carry `secret`; serves `test_connection` at once. Throws what XmlRpcServer's
  /// constructor throws.
  explicit BringUpRpcServer(
      const std::string& secret,
      std::chrono::milliseconds first_byte_deadline = std::chrono::seconds(10));

  /// The port the server listens on. Throws nothing.
  uint16_t port() const noexcept { return server_.port(); }

  /// Serves each of `names` as a method of its own. Throws InvalidValueError, before registering
  /// any, for a name that is empty, begins with "_" or "system." (the server's own) or is served
  /// already.
  void serve(const ServedNames& names);

  /// Debug mode: an operation that fails (or whose log text cannot be made) first runs
  /// `post_mortem` on the failure, then fails the call.
  bool debug = false;
  /// The post-mortem debugger; by default varnit::post_mortem with the failure's trace.
  std::function<void(std::exception_ptr)> post_mortem;

  /// The connections open now, the one being answered included. Throws nothing.
  size_t open_connections() const noexcept { return server_.open_connections(); }

  /// Whether a shutdown is requested and the loop has not ended yet. Throws nothing.
  bool shutdown_requested() const noexcept { return shutdown_requested_; }
  /// Asks the loop to end once the request being handled is answered. Throws nothing.
  void request_shutdown() noexcept { shutdown_requested_ = true; }
  /// Whether the serving loop has ended (false while it runs). Throws nothing.
  bool is_shut_down() const noexcept { return is_shut_down_; }

  /// Serves requests until a shutdown is requested (the request that asked for it is answered in
  /// full first), waiting at most `poll_interval` between tests of the request (signal actions
  /// run meanwhile). A SignalError or an interrupt ends the loop quietly, another ordinary
  /// failure with the error "Exception encountered.  Tearing down all topologies ..." and its
  /// trace; either way all topologies are then torn down and the failure is not passed on. Always
  /// clears the request and marks the loop ended last. Throws what tearing down throws, and an
  /// ExitRequest.
  void serve_forever(std::chrono::duration<double> poll_interval = std::chrono::milliseconds(500),
                     const ServeLoopHooks& hooks = {});

 private:
  void add(const std::string& name, const ServedName& served);

  varnit::XmlRpcServer server_;
  std::vector<std::string> names_;
  bool shutdown_requested_ = false;
  bool is_shut_down_ = false;
};

}  // namespace wispen::bringup_broker
