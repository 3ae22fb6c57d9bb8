#include "varnit/process/post_mortem.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "varnit/log/shown_text.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/process/spawn.h"

namespace varnit {

// The child waits until this process has allowed it to trace us (ptrace restrictions forbid a
// child tracing its parent otherwise).
void attach_gdb(int input, int output) noexcept {
  int go[2];
  if (pipe(go) != 0) {
    std::perror("cannot start gdb");
    return;
  }
  std::string target = std::to_string(getpid());
  try {
    ChildProcess gdb = fork_child([&go, &target, input, output] {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 1) return 127;
      // gdb talks where the user is, such as a console's terminal while the output goes to a file.
      if (input >= 0) ::dup2(input, STDIN_FILENO);
      if (output >= 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
      }
      reset_signals_for_exec();
      execlp("gdb", "gdb", "-q", "-p", target.c_str(), static_cast<char*>(nullptr));
      std::perror("cannot run gdb");
      return 127;
    });
    ::close(go[0]);
    prctl(PR_SET_PTRACER, gdb.pid(), 0, 0, 0);
    if (::write(go[1], "g", 1) != 1) std::perror("cannot start gdb");
    ::close(go[1]);
    gdb.reap_or_kill(std::chrono::hours(24 * 365));
  } catch (const std::exception& e) {
    ::close(go[0]);
    ::close(go[1]);
    write_shown(stderr, std::string("cannot start gdb: ") + e.what() + "\n");
  }
}

void post_mortem(std::string_view trace, std::FILE* input) {
  write_shown(stderr, trace);
  if (trace.empty() || trace.back() != '\n') std::fputc('\n', stderr);
  if (!input || !isatty(fileno(input))) return;
  std::fprintf(stderr, "Attach gdb to process %d before going on? [y/N] ", getpid());
  std::fflush(stderr);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, input) == nullptr) return;
  if (answer[0] == 'y' || answer[0] == 'Y') attach_gdb();
}

}  // namespace varnit
