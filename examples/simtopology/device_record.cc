/*
 * Keeps the launched devices as plain text, one per line. Fields are split at whitespace and
 * nothing is quoted, so a name must not contain any.
 */
#include "device_record.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "varnit/core/error.h"

namespace wispen_examples {

namespace fs = std::filesystem;

void record_device(const fs::path& file, const RecordedDevice& device) {
  std::ofstream out(file, std::ios::app);
  out << device.name << ' ' << device.pid << ' ' << device.port << '\n';
  // Flushed before the test so that a failed write shows here and not in the destructor, which
  // reports nothing.
  out.flush();
  if (!out) throw varnit::OsError(fmt::format("cannot write the device record {}", file.string()));
}

std::vector<RecordedDevice> read_device_record(const fs::path& file) {
  std::vector<RecordedDevice> devices;
  if (!fs::exists(file)) return devices;
  std::ifstream in(file);
  if (!in) throw varnit::OsError(fmt::format("cannot read the device record {}", file.string()));
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    RecordedDevice device;
    std::string extra;
    // A fourth field, a blank line or a port outside 1 to 65535 fails the whole read: "sim-r1 4242
    // 5000 x" is refused because of the "x".
    if (!(fields >> device.name >> device.pid >> device.port) || (fields >> extra) ||
        device.pid <= 0 || device.port <= 0 || device.port > 65535) {
      throw varnit::InvalidValueError(fmt::format("{}:{}: expected '<name> <pid> <port>', got '{}'",
                                                  file.string(), number, line));
    }
    devices.push_back(device);
  }
  return devices;
}

}  // namespace wispen_examples
