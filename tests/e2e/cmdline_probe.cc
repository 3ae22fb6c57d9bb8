// A library whose initialiser records the command line the process shows at that moment
// (/proc/self/cmdline, the words ended by NULs) in the file named by $WISPEN_CMDLINE_PROBE_FILE.
// Preloaded into a program, it tells what a process list shows of the program while the
// program's libraries are initialised, before its main function runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void record_command_line() {
  const char* target = std::getenv("WISPEN_CMDLINE_PROBE_FILE");
  if (target == nullptr) return;
  std::string line;
  int in = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(in, buffer, sizeof buffer)) > 0) line.append(buffer, got);
  ::close(in);
  // Whole or not at all: the test reads the file as soon as it appears.
  std::string partial = std::string(target) + ".partial";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return;
  bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  if (std::fclose(out) == 0 && written) std::rename(partial.c_str(), target);
}

}  // namespace
