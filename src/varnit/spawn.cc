/*
 * Starts a program, looked up through PATH, with the parent's environment and returns its pid in a
 * ChildProcess; signals the parent ignores or blocks are reset, since the child would otherwise
 * inherit that state.
 */
#include "varnit/spawn.h"

#include <signal.h>
#include <spawn.h>

#include <csignal>

#include "varnit/error.h"
#include "varnit/fork_hooks.h"
#include "varnit/os_error.h"

extern char** environ;

namespace varnit {

namespace {

// posix_spawn attributes that give the child default signal actions and an empty signal mask.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigfillset(&defaults);
    // The actions of these two signals cannot be changed, so the set leaves them out.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Without these flags the spawn ignores both sets stored above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

ChildProcess spawn_process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw InvalidValueError("cannot start a process without a program name");
  // Borrows the strings of argv, which outlive the call; {"ls", "-l"} gives three pointers, the
  // last null to end the list.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child shares the standard streams: what the parent buffered goes out first.
  run_before_fork_hooks();
  SpawnAttributes attributes;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], nullptr, attributes.get(), args.data(), environ);
  // posix_spawnp returns its error number rather than setting errno, so rc is passed on.
  if (rc != 0) raise_os_error("cannot start '" + argv[0] + "'", rc);
  return ChildProcess(pid);
}

}  // namespace varnit
