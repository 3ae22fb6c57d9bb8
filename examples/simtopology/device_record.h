// The record of the devices a simulated topology launched: one line "<name> <pid> <port>" per
// device, appended as each device comes up, so that whoever looks after the run (a user, a test)
// can tell which processes and ports belong to it even when the launch did not finish.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wispen_examples {

/// One launched device as recorded.
struct RecordedDevice {
  std::string name;
  pid_t pid = 0;
  int port = 0;

  bool operator==(const RecordedDevice&) const = default;
};

/// Appends `device` to the record `file` (made when absent) and flushes it. Throws OsError naming
/// the file when it cannot be written.
void record_device(const std::filesystem::path& file, const RecordedDevice& device);

/// The devices recorded in `file`, in order; none when the file does not exist. Throws OsError
/// when it cannot be read, InvalidValueError naming the file and line for a malformed line.
std::vector<RecordedDevice> read_device_record(const std::filesystem::path& file);

}  // namespace wispen_examples
