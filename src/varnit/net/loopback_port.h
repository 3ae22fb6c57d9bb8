// Ports on 127.0.0.1 that the kernel chooses.
#pragma once

#include <optional>

namespace varnit {

/// Binds `socket` (an IPv4 stream socket) to a kernel-chosen port on 127.0.0.1, listening with
/// `backlog` when one is given; the port. Throws OsError with the system's reason when it cannot.
int bind_loopback_port(int socket, std::optional<int> backlog = std::nullopt);

}  // namespace varnit
