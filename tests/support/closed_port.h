// A port of 127.0.0.1 that nothing listens on, for tests of a refused connection.
#pragma once

#include <sys/socket.h>

#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/net/loopback_port.h"

namespace wispen_test {

/// A port on 127.0.0.1 that was free a moment ago and that nothing listens on now. Throws
/// varnit::OsError when no socket can be bound.
inline int closed_loopback_port() {
  varnit::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) varnit::raise_os_error("cannot open a socket");
  return varnit::bind_loopback_port(probe.get());  // closed with the socket, never listened on
}

}  // namespace wispen_test
