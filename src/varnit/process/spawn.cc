#include "varnit/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/process/signals.h"

namespace varnit {

ChildProcess spawn_process(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty()) throw InvalidValueError("cannot start a process without a program name");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string failure = "cannot start '" + argv[0] + "'";

  // The child reports a failed exec on this pipe; a successful exec closes it empty.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) raise_os_error(failure);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // The fork helper flushes what the parent buffered first: the child shares the standard streams.
  ChildProcess child = fork_child(
      [&args, &write_end] {
        reset_signals_for_exec();
        ::execvp(args[0], args.data());
        int err = errno;
        ssize_t written = ::write(write_end.get(), &err, sizeof err);
        (void)written;
        return 127;
      },
      ForkOptions{.parent_death_signal = options.parent_death_signal});
  write_end.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    child.reap_or_kill(std::chrono::seconds(5));
    raise_os_error(failure, err);
  }
  return child;
}

}  // namespace varnit
