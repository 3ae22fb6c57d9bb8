/*
 * Sends each fork() to the hook while one is set, otherwise to system_fork().
 */
#include "fork_hook.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

namespace {

pid_t (*fork_hook)() = nullptr;

}  // namespace

namespace wispen_test {

void set_fork_hook(pid_t (*hook)()) noexcept { fork_hook = hook; }

pid_t system_fork() noexcept {
  using Fork = pid_t (*)();
  // RTLD_NEXT looks past the fork() defined below, which would otherwise call back here without
  // end.
  static Fork next = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next();
}

}  // namespace wispen_test

extern "C" pid_t fork() {
  if (fork_hook) return fork_hook();
  return wispen_test::system_fork();
}
