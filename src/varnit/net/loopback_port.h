// Ports on 127.0.0.1 that the kernel chooses.
#pragma once

#include <optional>

namespace varnit {

/// Binds `socket` (an IPv4 stream socket) to a kernel-chosen port on 127.0.0.1, listening with
/// `backlog` when one is given; the port. Throws OsError with the system's reason when it cannot.
int bind_loopback_port(int socket, std::optional<int> backlog = std::nullopt);

/// A port on 127.0.0.1 that was free a moment ago and that nothing listens on now. Throws OsError
/// when no socket can be bound.
int closed_loopback_port();

}  // namespace varnit
