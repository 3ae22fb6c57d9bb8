// Preloaded into a program under test: with $WISPEN_TEST_HOLD_REPORT_WRITE naming a directory,
// the process that writes a results.yaml, once its content is written and before it is renamed
// into place, creates "writing" there (holding its process id) and holds the rename until "go"
// appears there (at most a minute), so that a test acts while the report is being written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rename_hook.h"

namespace {

const char* hold_directory = nullptr;  // the environment's own text, set before main

std::string in_hold_directory(const char* name) { return std::string(hold_directory) + "/" + name; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void hold_report_rename(const char* to) {
  const char* name = std::strrchr(to, '/');
  if (std::strcmp(name ? name + 1 : to, "results.yaml") != 0) return;
  int fd = ::open(in_hold_directory("writing").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
  }
  for (int waited = 0; waited < 6000 && !exists(in_hold_directory("go")); ++waited) ::usleep(10000);
}

__attribute__((constructor)) void install_report_hold() {
  const char* hold = std::getenv("WISPEN_TEST_HOLD_REPORT_WRITE");
  if (hold == nullptr || *hold == '\0') return;
  hold_directory = hold;
  wispen_test::set_rename_hook(hold_report_rename);
}

}  // namespace
