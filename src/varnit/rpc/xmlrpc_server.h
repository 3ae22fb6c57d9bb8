// An XML-RPC server over HTTP that serves one request at a time on the calling thread.
//
// It listens on a loopback address (the kernel chooses the port unless one is given) and answers
// at one path only; every other path gets 404. Every request, on any path and with any method,
// must carry the server's secret as HTTP Basic credentials (rpc_secret.h): a request without it
// gets 401 before any of its body is read, and nothing is dispatched, xmlrpc-c's own "system.*"
// methods included. A connection that has not sent its whole request head within the first-byte
// deadline (counted from its accept), or whose head is longer than 4095 bytes, is dropped, and a
// body longer than the size cap gets 413 before it is parsed.
//
// Methods are registered by name; a call of any other name goes to the fallback when one is set.
// A method that fails (in any way, an interrupt included) fails that call only: the caller gets
// an XML-RPC fault whose text is the failure's kind and message. The introspection methods
// (system.listMethods, system.methodSignature, system.methodHelp) are served; system.shutdown
// stays unset.
//
// The server starts no thread. The owner runs its own loop: wait until listening_fd() is readable
// (together with whatever else it waits for), then call handle_ready_connection().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "varnit/deadline.h"
#include "varnit/value.h"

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
  /// How long the server waits for each further part of a request that has begun.
  std::chrono::seconds read_timeout{60};
  /// The longest request body accepted.
  size_t max_request_size = size_t{1} << 20;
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

  /// Takes the connection waiting on the listening socket, if any, waits for its request head (up
  /// to the first-byte deadline; running signal actions meanwhile) and serves its one request.
  /// Returns whether a request was served. Throws what a signal action throws while it waits,
  /// OsError when accepting fails for a reason other than a vanished connection.
  bool handle_ready_connection();
  /// Waits up to `wait` for a connection (running signal actions), then serves it as
  /// handle_ready_connection(). Throws as that and as interruptible_poll().
  bool handle_request(Timeout wait);

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace varnit
