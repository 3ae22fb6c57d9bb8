// Helpers for the tests of the RPC server and of what is served on it: a server run in a forked
// child, and raw HTTP exchanges that show exactly what goes over the wire.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "varnit/core/deadline.h"
#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/net/rpc/rpc_secret.h"
#include "varnit/net/rpc/xmlrpc_server.h"
#include "varnit/process/fork.h"

namespace varnit::testing {

/// A connection to 127.0.0.1:`port`. Throws OsError when it cannot be made.
inline UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw OsError("connect failed");
  }
  return fd;
}

/// Everything the peer sends until it closes, or until `limit` passes.
inline std::string read_until_closed(int fd,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string received;
  const Deadline deadline(limit);
  char buffer[65536];
  while (!deadline.passed()) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

/// Sends `request` as it stands and returns the whole reply.
inline std::string exchange(uint16_t port, const std::string& request) {
  UniqueFd fd = connect_to(port);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<size_t>(n);
  }
  return read_until_closed(fd.get());
}

/// A POST of `body` to `path`, with `authorization` as the Authorization header unless empty.
inline std::string post_request(const std::string& path, const std::string& authorization,
                                const std::string& body) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  return request;
}

/// An XML-RPC call document of `method` with the parameters given as XML ("<param>...").
inline std::string call_xml(const std::string& method, const std::string& params = "") {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
         params + "</params></methodCall>";
}

/// The status code of an HTTP reply (0 when there is none).
inline int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.")) return 0;
  return std::stoi(reply.substr(9, 3));
}

/// Connections that stall a server the way any local user could: each one connects and then
/// sends nothing (idle) or a request head that never ends, one byte at each drip() (trickling).
class Stallers {
 public:
  /// Opens `idle` silent and `trickling` trickling connections to 127.0.0.1:`port`, all taken
  /// by the kernel at once (the server may not have accepted them yet).
  void open(uint16_t port, int idle, int trickling) {
    for (int i = 0; i < idle + trickling; ++i) {
      connections_.push_back({connect_to(port), i >= idle, 0});
    }
    drip();
  }
  /// Sends one more byte of a head on every trickling connection.
  void drip() {
    static const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (Connection& c : connections_) {
      if (!c.trickling) continue;
      char byte = c.sent < head.size() ? head[c.sent] : 's';
      if (::send(c.fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
    }
  }
  /// How many the server has answered or closed: anything readable, or an end, or an error.
  int answered_or_closed() const {
    int count = 0;
    for (const Connection& c : connections_) {
      pollfd entry{c.fd.get(), POLLIN, 0};
      if (::poll(&entry, 1, 0) != 0) ++count;
    }
    return count;
  }
  size_t size() const { return connections_.size(); }

 private:
  struct Connection {
    UniqueFd fd;
    bool trickling;
    size_t sent;
  };
  std::vector<Connection> connections_;
};

/// A forked child that listens on a port and announces it over a pipe; ended (SIGTERM, then
/// SIGKILL after 5 s) when the object goes.
class ListeningChild {
 public:
  /// Sends the port to the parent; whether it went.
  using Announce = std::function<bool(uint16_t port)>;

  /// Forks `body`, which calls `announce` once it listens and returns the child's exit code.
  /// Throws OsError ("<what> did not start") when no port comes within 20 s.
  ListeningChild(const std::function<int(const Announce& announce)>& body,
                 const std::string& what) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw OsError("pipe failed");
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    child_ = fork_child(
        [&] {
          read_end.reset();
          return body([&](uint16_t port) {
            if (::write(write_end.get(), &port, sizeof port) != sizeof port) return false;
            write_end.reset();
            return true;
          });
        },
        {.parent_death_signal = SIGKILL});  // gone with a test that crashes
    write_end.reset();
    pollfd entry{read_end.get(), POLLIN, 0};
    if (::poll(&entry, 1, 20000) != 1 ||
        ::read(read_end.get(), &port_, sizeof port_) != sizeof port_) {
      throw OsError(what + " did not start");
    }
  }
  ~ListeningChild() {
    child_.terminate();
    child_.reap_or_kill(std::chrono::seconds(5));
  }
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;

  uint16_t port() const { return port_; }
  ChildProcess& process() { return child_; }

 private:
  uint16_t port_ = 0;
  ChildProcess child_;
};

/// An XML-RPC server run by a forked child until the object goes.
class ServedChild {
 public:
  /// Forks a child that makes a server with `options` (the secret filled in), lets `setup`
  /// register its methods and serves until it is stopped.
  explicit ServedChild(std::function<void(XmlRpcServer&)> setup, XmlRpcServerOptions options = {})
      : secret_(make_rpc_secret()),
        child_(
            [&](const ListeningChild::Announce& announce) {
              options.secret = secret_;
              XmlRpcServer server(options);
              setup(server);
              if (!announce(server.port())) return 1;
              for (;;) server.run_once(std::nullopt);
            },
            "the test server") {}

  uint16_t port() const { return child_.port(); }
  const std::string& secret() const { return secret_; }
  ChildProcess& process() { return child_.process(); }

 private:
  std::string secret_;
  ListeningChild child_;
};

}  // namespace varnit::testing
