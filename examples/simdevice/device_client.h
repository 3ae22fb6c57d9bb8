// The client side of a simulated device's command protocol (see command_session.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"

namespace simdevice {

/// A command the device answered with an error; the message says which and why.
class DeviceCommandError : public varnit::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "DeviceCommandError"; }
};

/// One connection to a device's command port. Every wait runs signal actions (an interrupt ends
/// it) and is bounded.
class DeviceConnection {
 public:
  /// Connects to `host` (a name or an address) on `port` within `timeout`; replies are awaited
  /// up to `reply_timeout` each. Throws ConnectionRefusedError when nothing listens there,
  /// TimeoutError, OsError for any other failure; each names the address.
  DeviceConnection(const std::string& host, int port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::chrono::milliseconds reply_timeout = std::chrono::seconds(60));

  /// "host:port", as messages name the device.
  const std::string& address() const { return address_; }

  /// Sends the one-line `command` and returns the lines of its reply. Throws DeviceCommandError
  /// for an error reply, TimeoutError when no reply comes in time, OsError when the connection
  /// fails or the reply is malformed.
  std::vector<std::string> command(std::string_view command);

  /// Sends the file at `path` as the image `name` ("load image") and returns the reply lines.
  /// Throws InvalidValueError, before anything is sent, for a name or a size the device refuses;
  /// OsError when the file cannot be read; otherwise as command().
  std::vector<std::string> load_image(std::string_view name, const std::filesystem::path& path);

 private:
  void send_all(std::string_view data);
  std::string read_line(const std::string& command);
  std::vector<std::string> read_reply(const std::string& command);

  varnit::UniqueFd fd_;
  std::string address_;
  std::chrono::milliseconds reply_timeout_;
  std::string received_;
};

}  // namespace simdevice
