// The device's serving loop: one connection at a time, each with its own command session.
#pragma once

#include <chrono>

#include "device_state.h"

namespace simdevice {

/// Serves connections accepted on `listener`, one after another, until `stop_fd` becomes readable
/// (the device's signal descriptor); a partial image is dropped then. A connection that sends
/// nothing for `idle_timeout` is closed, so it cannot hold the device. Throws std::system_error
/// when polling or accepting fails.
void serve_commands(int listener, int stop_fd, DeviceState& state,
                    std::chrono::milliseconds idle_timeout);

}  // namespace simdevice
