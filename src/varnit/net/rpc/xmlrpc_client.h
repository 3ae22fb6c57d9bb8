// An XML-RPC client for a local server of xmlrpc_server.h: one POST per call, with the server's
// secret as HTTP Basic credentials (never in the address), straight to the server (never through a
// proxy), and no time limit of its own.
//
// The failures of a call are told apart: a fault reply (the server ran the call and it failed),
// an HTTP status other than 200 or a reply that is not XML-RPC (a protocol error), and the
// connection failing (refused, reset, or closed before the reply was complete). An interrupt
// (SIGINT, or a signal recorded as one: varnit/process/signals.h) ends a waiting call with
// KeyboardInterrupt; other signals stay recorded for the caller's next safe point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "varnit/core/error.h"
#include "varnit/core/value.h"

namespace varnit {

class CurlHandle;

/// A fault reply: the server ran the call, and it failed.
class XmlRpcFault : public Error {
 public:
  XmlRpcFault(int code, std::string fault_string);
  const char* kind() const noexcept override { return "XmlRpcFault"; }
  int code() const noexcept { return code_; }
  /// The fault's own text, as the server sent it.
  const std::string& fault_string() const noexcept { return fault_string_; }

 private:
  int code_;
  std::string fault_string_;
};

/// A reply that is not an XML-RPC answer: an HTTP status other than 200, or a malformed body.
class XmlRpcProtocolError : public Error {
 public:
  /// `status` is the HTTP status (200 for a malformed body).
  XmlRpcProtocolError(long status, const std::string& message);
  const char* kind() const noexcept override { return "XmlRpcProtocolError"; }
  long status() const noexcept { return status_; }

 private:
  long status_;
};

struct XmlRpcClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string path = "/RPC2";
  /// The server's secret.
  std::string secret;
};

/// What a caller is told while a call waits for its reply.
struct WaitNotice {
  std::chrono::milliseconds every{std::chrono::minutes(1)};
  /// Called with n = 1, 2, ... each time another `every` passes without the reply; must not
  /// throw (what it throws is dropped).
  std::function<void(int)> still_waiting;
};

class XmlRpcClient {
 public:
  /// A client of the server at `options`; nothing is sent yet. Throws nothing but
  /// std::bad_alloc.
  explicit XmlRpcClient(XmlRpcClientOptions options);

  /// "http://host:port/path": the address calls go to (it holds no secret).
  std::string url() const;

  /// Calls `method` with `params` and waits, without a time limit, for the reply. Throws
  /// XmlRpcFault for a fault reply; XmlRpcProtocolError for an HTTP status other than 200 or a
  /// malformed reply; ConnectionRefusedError, ConnectionResetError or ConnectionClosedError (each
  /// a ConnectionError) when the connection fails; KeyboardInterrupt when an interrupt arrives
  /// meanwhile; WrongTypeError or InvalidValueError for a parameter that cannot be sent; OsError
  /// for any other failure.
  Value call(const std::string& method, const List& params = {}) const;
  /// As call(), telling `notice` each time another of its intervals passes without the reply
  /// (at most about once a second).
  Value call(const std::string& method, const List& params, const WaitNotice& notice) const;

 private:
  XmlRpcClientOptions options_;
  // One transfer handle for every call (copies of the client share it): making a handle costs
  // more than a local call itself. Each call still has a connection of its own.
  mutable std::shared_ptr<CurlHandle> curl_;
};

}  // namespace varnit
