#include "varnit/net/loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "varnit/core/os_error.h"

namespace varnit {

int bind_loopback_port(int socket, std::optional<int> backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    raise_os_error("cannot bind a port on 127.0.0.1");
  }
  if (backlog && ::listen(socket, *backlog) != 0) {
    raise_os_error("cannot listen on a port of 127.0.0.1");
  }
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    raise_os_error("cannot read the bound port on 127.0.0.1");
  }
  return ntohs(address.sin_port);
}

}  // namespace varnit
