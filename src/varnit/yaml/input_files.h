// The input files of a run (test bed, clean files, logical test bed), read through one reader:
// whatever kind of file a path names (a plain file, a pipe, a FIFO, a device, a link to one), it is
// read once, within kMaxInputFileBytes, waiting on what gives nothing yet as an interrupt can end.
//
// While an InputFilesReadOnce lives, each path is read once: every later load of it, and the copy
// the run keeps, get the bytes of that one read, so that a pipe gives its content to all of them
// and a file changed meanwhile cannot leave a copy unlike what was loaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "varnit/core/bounds.h"

namespace varnit {

/// How long a read waits on a pipe, FIFO or device that gives nothing before it says so.
inline constexpr std::chrono::seconds kInputWaitNoticeAfter{1};

/// The whole content of the file `path` (links followed), read to its end. A file that is not a
/// plain one is opened without blocking and waited on through interruptible_poll: it throws what a
/// recorded signal's action throws (KeyboardInterrupt), and after kInputWaitNoticeAfter with
/// nothing read a warning names the file. Throws InvalidValueError naming the file and `bound`
/// as soon as it holds more than `bound` bytes (a plain file: before anything is read), OsError
/// "cannot read '<path>': <reason>" when it cannot be opened or read or is a directory.
std::string read_input_file(const std::string& path, size_t bound = kMaxInputFileBytes);

/// The content of the input file `path`: read by read_input_file, or, while an InputFilesReadOnce
/// lives and it read `path` before, the bytes of that read. Throws as read_input_file.
std::shared_ptr<const std::string> input_file_bytes(const std::string& path);

/// While one lives, input_file_bytes reads each path once and keeps its bytes (the innermost one
/// living keeps them). For a run, which loads some files more than once and keeps copies of them.
class InputFilesReadOnce {
 public:
  InputFilesReadOnce();
  ~InputFilesReadOnce();
  InputFilesReadOnce(const InputFilesReadOnce&) = delete;
  InputFilesReadOnce& operator=(const InputFilesReadOnce&) = delete;

  /// The bytes kept for `path` (read now when not read before). Throws as read_input_file.
  std::shared_ptr<const std::string> bytes(const std::string& path);

 private:
  std::map<std::string, std::shared_ptr<const std::string>> kept_;
};

}  // namespace varnit
