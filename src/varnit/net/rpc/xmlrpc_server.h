// An XML-RPC server over HTTP that serves every connection at once on the calling thread.
//
// It listens on a loopback address (the kernel chooses the port unless one is given) and answers
// at one path only; every other path gets 404. Every request, on any path and with any method,
// must carry the server's secret as HTTP Basic credentials (rpc_secret.h): a request without it
// gets 401 before any of its body is read, and nothing is dispatched, xmlrpc-c's own "system.*"
// methods included. A body declared longer than the size cap gets 413 before any of it is read.
//
// Connections are accepted and read without blocking, side by side, so a client that connects
// and then sends nothing, or trickles its request, delays nobody else: a request is handed to the
// registry only once its head and body are complete. A connection that has not sent its whole
// request head within the first-byte deadline (counted from its accept) is closed unanswered.
// One request per connection. A reply longer than the cap on replies is not sent: the call gets a
// fault that names the cap.
//
// Methods are registered by name; a call of any other name goes to the fallback when one is set.
// A method that fails (in any way, an interrupt included) fails that call only: the caller gets
// an XML-RPC fault whose text is the failure's kind and message. The introspection methods
// (system.listMethods, system.methodSignature, system.methodHelp) are served; xmlrpc-c's other
// system methods (system.multicall, system.shutdown, ...) are answered as unregistered names are,
// and system.listMethods lists the introspection methods and the registered ones only.
//
// The server starts no thread. The owner runs its own loop around run_once().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "varnit/core/deadline.h"
#include "varnit/core/value.h"
#include "varnit/net/rpc/xmlrpc_value.h"

namespace varnit {

struct XmlRpcServerOptions {
  /// The address to listen on.
  std::string host = "127.0.0.1";
  /// The port to listen on; 0 lets the kernel choose a free one.
  uint16_t port = 0;
  /// The only path that answers calls.
  std::string path = "/RPC2";
  /// The secret every request must carry (at least 16 characters).
  std::string secret;
  /// How long a new connection may take to send its whole request head before it is dropped.
  std::chrono::milliseconds first_byte_deadline{10000};
  /// How long a connection may stay silent once its head has arrived.
  std::chrono::seconds read_timeout{60};
  /// The longest request body accepted.
  size_t max_request_size = size_t{1} << 20;
  /// The longest reply sent: a longer one is answered with a fault naming this bound instead (and
  /// logged at error level), since no client of ours would take it.
  size_t max_reply_size = kXmlRpcSizeLimit;
};

/// A served method: takes the call's parameters in order, returns the reply.
using RpcMethod = std::function<Value(const List& params)>;
/// Answers a call of a name that no method is registered under.
using RpcFallback = std::function<Value(const std::string& name, const List& params)>;

class XmlRpcServer {
 public:
  /// Listens at once (the socket is close-on-exec). Throws InvalidValueError for a secret shorter
  /// than 16 characters or a host that is not an IPv4 address, OsError when the socket cannot be
  /// made, bound or listened on or the HTTP server cannot be made.
  explicit XmlRpcServer(XmlRpcServerOptions options);
  ~XmlRpcServer();
  XmlRpcServer(const XmlRpcServer&) = delete;
  XmlRpcServer& operator=(const XmlRpcServer&) = delete;

  /// The port the server listens on. Throws nothing.
  uint16_t port() const noexcept { return port_; }
  /// The listening socket, readable when a connection waits. Throws nothing.
  int listening_fd() const noexcept;

  /// Serves `method` under `name`, with `help` for system.methodHelp. Throws InvalidValueError
  /// for an empty name or one that begins with "system.".
  void add_method(const std::string& name, RpcMethod method, const std::string& help = "");
  /// Answers every call of an unregistered name with `fallback`. Throws nothing.
  void set_fallback(RpcFallback fallback);

  /// Waits up to `wait` for activity on the listening socket or any connection (running signal
  /// actions meanwhile), then moves every connection on as far as it can without blocking:
  /// accepts, reads heads and bodies, serves each request that is complete, writes replies, and
  /// closes connections whose head is overdue. Throws what a signal action throws, OsError when
  /// waiting fails.
  void run_once(Timeout wait);
  /// Writes out the replies already made, for at most `limit`, without serving further requests
  /// or running signal actions; for an owner about to stop serving. Throws nothing.
  void finish_replies(std::chrono::milliseconds limit = std::chrono::seconds(2)) noexcept;
  /// The connections open now (accepted and not yet closed). Throws nothing.
  size_t open_connections() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace varnit
