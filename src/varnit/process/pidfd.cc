/*
 * Wraps the two pidfd system calls, called by number and compiled in only where the system headers
 * define them.
 */
#include "varnit/process/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "varnit/core/os_error.h"

namespace varnit {

UniqueFd open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  // pidfd fds are always close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  // Reached when the call fails or is not compiled in; errno is not turned into an exception here.
  return UniqueFd();
}

bool send_signal_through_pidfd(int pidfd, int signo) {
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0) return true;
  if (errno == ESRCH) return false;
  raise_os_error("pidfd_send_signal");
#else
  (void)pidfd;
  (void)signo;
  raise_os_error("pidfd_send_signal", ENOSYS);
#endif
}

}  // namespace varnit
