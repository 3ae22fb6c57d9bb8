#include "varnit/process/fork.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/fork_hooks.h"
#include "varnit/core/os_error.h"
#include "varnit/log/shown_text.h"
#include "varnit/process/pidfd.h"
#include "varnit/process/signals.h"

namespace varnit {

namespace {

constexpr int kExitAfterFailure = 1;
constexpr int kExitAfterKeyboardInterrupt = 128 + SIGINT;
constexpr std::chrono::milliseconds kLongestPollStep(50);

// The children this process started and has not reaped yet. A forked child starts with none: the
// list it inherits names its parent's children, not its own. A vector, not a hash set: recording a
// child right after its fork then writes one slot, where a set allocates a node (and a forking
// process pays a copy-on-write fault for every page it writes).
class StartedChildren {
 public:
  void insert(pid_t pid) { mine().push_back(pid); }
  void erase(pid_t pid) {
    std::vector<pid_t>& pids = mine();
    auto found = std::find(pids.begin(), pids.end(), pid);
    if (found == pids.end()) return;
    *found = pids.back();
    pids.pop_back();
  }
  bool contains(pid_t pid) {
    const std::vector<pid_t>& pids = mine();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }

 private:
  std::vector<pid_t>& mine() {
    if (owner_ != ::getpid()) {
      pids_.clear();
      pids_.reserve(kFirstCapacity);
      owner_ = ::getpid();
    }
    return pids_;
  }
  static constexpr size_t kFirstCapacity = 64;
  std::vector<pid_t> pids_;
  pid_t owner_ = -1;
};

StartedChildren& started_children() {
  static StartedChildren children;
  return children;
}

// In a freshly forked child: arms the parent-death signal, then makes sure the parent did not end
// before it was armed (the child was then already handed to another parent, and nothing would
// ever send the signal).
void arm_parent_death_signal(int signo, pid_t parent) {
  if (signo == 0) return;
  if (::prctl(PR_SET_PDEATHSIG, signo) != 0 || ::getppid() != parent) ::_exit(128 + signo);
}

void report_failure(std::exception_ptr failure) {
  std::string kind = kind_name(failure);
  std::string message = message_of(failure);
  write_shown(stderr, kind + (message.empty() ? "" : ": " + message) + "\n");
}

// Runs in the child: the exit code of `body`, with every way out of it turned into one.
int run_child_body(const std::function<int()>& body, const ForkOptions& options) {
  try {
    reinit_signals_after_fork(options.keep_signal_handling);
    return body();
  } catch (const ExitRequest& request) {
    return request.code;
  } catch (const KeyboardInterrupt&) {
    report_failure(std::current_exception());
    return kExitAfterKeyboardInterrupt;
  } catch (...) {
    report_failure(std::current_exception());
    return kExitAfterFailure;
  }
}

[[noreturn]] void run_child_and_exit(const std::function<int()>& body, const ForkOptions& options,
                                     pid_t parent) {
  arm_parent_death_signal(options.parent_death_signal, parent);
  int code = run_child_body(body, options);
  // _exit() skips stdio and log buffers: flush what the child wrote.
  try {
    run_before_fork_hooks();
  } catch (...) {
    std::fflush(nullptr);
  }
  ::_exit(code);
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)), reaped_(false) {
  started_children().insert(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    let_go();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = std::exchange(other.reaped_, true);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { let_go(); }

void ChildProcess::let_go() noexcept {
  try {
    try_reap();
  } catch (...) {
    // Nothing to do about a failing waitpid in a destructor; the child is left as it is.
  }
}

bool ChildProcess::reap(int flags) {
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, flags);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  if (result == pid_) {
    status_ = status;
  } else if (errno != ECHILD) {
    raise_os_error("waitpid(" + std::to_string(pid_) + ")");
  }
  // ECHILD: reaped elsewhere; the pid is no longer ours, and its status is lost.
  reaped_ = true;
  started_children().erase(pid_);
  pidfd_.reset();
  return true;
}

bool ChildProcess::wait(Timeout timeout, WaitSite& site) {
  const Deadline deadline(timeout);
  const auto began = wait_clock().now();
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(1);
  while (!try_reap()) {
    if (deadline.passed()) return false;
    // Measured from this wait's own start, not each step's.
    if (wait_outlasted_interrupts(began)) throw KeyboardInterrupt{};
    if (pidfd_.valid()) {
      std::vector<pollfd> ended{pollfd{pidfd_.get(), POLLIN, 0}};
      interruptible_poll_at(site, ended, deadline.remaining());
    } else {
      interruptible_sleep_at(site, deadline.at_most(backoff));
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kLongestPollStep);
    }
  }
  return true;
}

std::optional<int> ChildProcess::exit_code() const noexcept {
  if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return std::nullopt;
}

std::optional<int> ChildProcess::term_signal() const noexcept {
  if (status_ && WIFSIGNALED(*status_)) return WTERMSIG(*status_);
  return std::nullopt;
}

bool ChildProcess::send_signal(int signo) {
  // Reaping first means an ended child is never signalled; while unreaped its pid cannot be reused,
  // and the pidfd pins the very process even against a reaper elsewhere.
  if (try_reap()) return false;
  if (pidfd_.valid()) return send_signal_through_pidfd(pidfd_.get(), signo);
  if (::kill(pid_, signo) == 0) return true;
  if (errno == ESRCH) return false;
  raise_os_error("kill(" + std::to_string(pid_) + ")");
}

QuietWaitEnd ChildProcess::wait_quietly(std::chrono::nanoseconds limit, bool until_interrupt,
                                        WaitSite& site) noexcept {
  try {
    const Deadline deadline(limit);
    const auto began = wait_clock().now();
    while (!try_reap()) {
      if (deadline.passed()) return QuietWaitEnd::kTimedOut;
      if (wait_outlasted_interrupts(began)) return QuietWaitEnd::kGivenUp;
      std::array<pollfd, 1> ended{pollfd{pidfd_.get(), POLLIN, 0}};
      // Without a pidfd the steps alone pace the wait.
      std::span<pollfd> watched(ended.data(), pidfd_.valid() ? 1 : 0);
      switch (wait_for(site, watched, deadline.at_most(kLongestPollStep),
                       {.run_actions = false, .until_interrupt = until_interrupt})) {
        case WaitEnd::kInterrupted:
          return QuietWaitEnd::kInterrupted;
        case WaitEnd::kGivenUp:
          if (!try_reap()) return QuietWaitEnd::kGivenUp;
          return QuietWaitEnd::kReaped;
        case WaitEnd::kReady:
        case WaitEnd::kTimedOut:
          break;
      }
    }
  } catch (...) {
    // waitpid failed: the wait cannot go on.
    return QuietWaitEnd::kTimedOut;
  }
  return QuietWaitEnd::kReaped;
}

void ChildProcess::reap_or_kill(std::chrono::nanoseconds grace) noexcept {
  try {
    if (wait_quietly(grace) == QuietWaitEnd::kReaped) return;
    send_signal(SIGKILL);
    reap(0);
  } catch (...) {
    // A failing kill or waitpid leaves nothing more that clean-up could do.
  }
}

bool started_by_this_process(pid_t pid) noexcept { return started_children().contains(pid); }

void end_children(const std::vector<ChildProcess*>& children,
                  std::chrono::nanoseconds grace) noexcept {
  end_each_child(
      [&children](const auto& act) {
        for (ChildProcess* child : children) act(*child);
      },
      grace);
}

ChildProcess fork_child(std::function<int()> body, ForkOptions options) {
  ignore_sigpipe();
  run_before_fork_hooks();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    if (err == EAGAIN || err == ENOMEM) throw ForkRefusedError(os_error_text("fork", err));
    raise_os_error("fork", err);
  }
  if (pid == 0) run_child_and_exit(body, options, parent);
  return ChildProcess(pid);
}

}  // namespace varnit
