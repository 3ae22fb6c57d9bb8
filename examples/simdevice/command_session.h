// The command protocol of a simulated device, for one connection: bytes in, replies out.
//
// A command is one line (ended by LF or CR LF, at most 4096 bytes) of words separated by blanks.
// A reply is "OK <n>" followed by n lines, or the single line "ERROR <message>":
//
//   show version                     "simdevice <name> version <version>"
//   show config | show flash         one line per entry: "<name> <size>", or "<name>/" for a
//                                    directory
//   show interfaces                  "<name> <up|down>" for each network interface it sees
//   erase config | erase flash       empties config/ or flash/
//   load image <name> <size>         followed by exactly <size> raw bytes; stores them as
//                                    flash/<name>; answers "<name> <size>"
//   verify image <name> <digest|n>   checks flash/<name> against a SHA-256 digest or a byte count
//   quit                             answers, then the device closes the connection
//
// Image names are plain file names (see image_name.h). When the bytes that follow a command
// cannot be known (a malformed load, an over-long line), the session answers with an error and
// ends the connection rather than read image data as commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_state.h"

namespace simdevice {

/// The version the device reports.
inline constexpr std::string_view kVersion = "1.0";
/// The longest command line, and the largest image, the device takes.
inline constexpr size_t kLongestLine = 4096;
inline constexpr std::uintmax_t kLargestImage = std::uintmax_t{1} << 30;

class CommandSession {
 public:
  /// A session acting on `state`, which must outlive it.
  explicit CommandSession(DeviceState& state) : state_(state) {}

  /// Takes bytes received from the client; their replies wait in output(). Ignores what comes
  /// after the session finished. Throws nothing: a failing command is an ERROR reply.
  void feed(std::string_view data);
  /// The replies not yet sent. Throws nothing.
  std::string& output() { return output_; }
  /// Whether the connection ends once output() is sent. Throws nothing.
  bool finished() const { return finished_; }

 private:
  void handle_line(std::string_view line);
  void start_load(const std::vector<std::string_view>& words);
  void receive(std::string_view& data);
  void reply(const std::vector<std::string>& lines);
  void refuse(std::string_view message);

  DeviceState& state_;
  std::string output_;
  std::string partial_line_;
  bool finished_ = false;

  // The image being received: its name, the bytes still due, where they go (none when they are
  // read only to be dropped) and the failure to answer with once they are in.
  std::optional<std::string> loading_;
  std::uintmax_t bytes_due_ = 0;
  std::optional<DeviceState::ImageUpload> upload_;
  std::string load_failure_;
};

}  // namespace simdevice
