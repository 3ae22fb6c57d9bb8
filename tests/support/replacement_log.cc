// Preloaded into a program under test: with $WISPEN_TEST_REPLACEMENT_LOG naming a file, every
// process of the run appends one line to it per step of a file written whole, in the order they
// happen: "sync-file <path>" (a file synced: the temporary file, before its rename), "rename <new
// name>", "sync-dir <path>" (a directory synced), so that a test sees which files went through
// the whole-file writer and in which order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "rename_hook.h"

namespace {

const char* log_path = nullptr;  // the environment's own text, set before main

void append(const std::string& step, const std::string& path) {
  std::string line = step + " " + path + "\n";
  int fd = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());  // one write: lines of processes do not mix
  ::close(fd);
}

int log_sync(int fd) {
  char path[PATH_MAX];
  ssize_t length =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  struct stat status {};
  if (length > 0 && ::fstat(fd, &status) == 0) {
    append(S_ISDIR(status.st_mode) ? "sync-dir" : "sync-file",
           std::string(path, static_cast<size_t>(length)));
  }
  return 0;
}

int log_rename(const char* to) {
  append("rename", to);
  return 0;
}

__attribute__((constructor)) void install_replacement_log() {
  const char* log = std::getenv("WISPEN_TEST_REPLACEMENT_LOG");
  if (log == nullptr || *log == '\0') return;
  log_path = log;
  wispen_test::set_fsync_hook(log_sync);
  wispen_test::set_rename_hook(log_rename);
}

}  // namespace
