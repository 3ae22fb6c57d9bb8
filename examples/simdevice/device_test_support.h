// Shared by the tests of simulated devices: whether a device's port is closed.
#pragma once

#include <chrono>

#include "device_client.h"

namespace simdevice::test_support {

/// Whether nothing listens on 127.0.0.1:`port` any more (a connection is refused).
inline bool refuses_connections(int port) {
  try {
    DeviceConnection connection("127.0.0.1", port, std::chrono::seconds(2));
  } catch (const varnit::ConnectionRefusedError&) {
    return true;
  }
  return false;
}

}  // namespace simdevice::test_support
