// Helpers for the tests that fork or handle signals: deliver a signal from another process, reap
// raw children, a fixture that leaves signal handling as it found it and checks that a test left
// no child behind, and scenarios run in a forked child that writes a transcript.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varnit/process/fork.h"
#include "varnit/process/signals.h"

namespace varnit::testing {

/// Waits for signals until one ends the process: the body of a child that is to be ended from
/// outside. Typed as a body for the fork helper (never returns).
[[noreturn]] inline int blocked_forever() {
  for (;;) ::pause();
}

/// Forks a helper that sends `signo` to this process after `delay`; returns its pid.
inline pid_t signal_later(int signo, std::chrono::milliseconds delay) {
  pid_t parent = ::getpid();
  pid_t helper = ::fork();
  if (helper == 0) {
    std::this_thread::sleep_for(delay);  // the helper is single-threaded too
    ::kill(parent, signo);
    ::_exit(0);
  }
  return helper;
}

/// Everything that can be read from `fd` until the end of input.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

/// Waits for a raw child without regard to signals; returns its wait status.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

/// What a test's signal handler throws: the signal it was called for.
struct RaisedBy {
  int signo;
};

/// Expects that this process has no child left, reaped or not.
inline void expect_no_children_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

/// The fixture of tests that fork or handle signals: the signals they handle get their default
/// action back afterwards, or the handler another party (such as a sanitizer) had installed.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], nullptr, &saved_[i]);
    forget_run_interrupts();  // each test is a run of its own
  }
  void TearDown() override {
    for (size_t i = 0; i < kSignals.size(); ++i) {
      restore_default(kSignals[i]);
      set_signal_action(kSignals[i], nullptr);
      const struct sigaction& before = saved_[i];
      bool had_handler = (before.sa_flags & SA_SIGINFO) ||
                         (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN);
      if (had_handler) ::sigaction(kSignals[i], &before, nullptr);
    }
    EXPECT_FALSE(signals_pending());
    expect_no_children_left();
  }

 private:
  static constexpr std::array<int, 7> kSignals{SIGINT,  SIGTERM, SIGHUP, SIGUSR1,
                                               SIGUSR2, SIGBUS,  SIGPIPE};
  std::array<struct sigaction, kSignals.size()> saved_{};
};

/// Makes this process a child subreaper for its lifetime, then gives back the setting it found.
class ScopedSubreaper {
 public:
  ScopedSubreaper() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &before_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, before_); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;

 private:
  int before_ = 0;
};

/// Makes `signo` an interrupt for its lifetime, as the program does with SIGTERM and SIGHUP; then
/// gives it its default action back.
class ScopedInterruptSignal {
 public:
  explicit ScopedInterruptSignal(int signo) : signo_(signo) { record_as_interrupt(signo); }
  ~ScopedInterruptSignal() {
    set_signal_action(signo_, nullptr);
    restore_default(signo_);
  }
  ScopedInterruptSignal(const ScopedInterruptSignal&) = delete;
  ScopedInterruptSignal& operator=(const ScopedInterruptSignal&) = delete;

 private:
  int signo_;
};

/// Reads exactly `count` pids from `fd` (as a child wrote them); fewer when it closes early.
inline std::vector<pid_t> read_pids(int fd, size_t count) {
  std::vector<pid_t> pids;
  pid_t pid;
  while (pids.size() < count && ::read(fd, &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) {
    pids.push_back(pid);
  }
  return pids;
}

/// Forks a go-between child that starts a process with `start` (which returns its pid) and ends
/// at once; returns that pid (-1 when none came), an orphan adopted by this process, which is a
/// subreaper meanwhile. The caller reaps it.
inline pid_t start_orphan(const std::function<pid_t()>& start) {
  ScopedSubreaper subreaper;
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ChildProcess middle = fork_child([&start, &ends] {
    pid_t pid = start();
    return ::write(ends[1], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) ? 0 : 1;
  });
  ::close(ends[1]);
  std::vector<pid_t> pids = read_pids(ends[0], 1);
  ::close(ends[0]);
  middle.reap_or_kill(std::chrono::seconds(60));
  return pids.empty() ? -1 : pids[0];
}

/// The transcript pipe of a scenario that run_transcribed runs (in its child); -1 elsewhere.
inline int transcript_fd = -1;

/// Adds `line` and a line break to the scenario's transcript.
inline void note(std::string_view line) {
  std::string text = std::string(line) + "\n";
  ssize_t written = ::write(transcript_fd, text.data(), text.size());
  (void)written;  // a short write shows as a transcript that differs
}

/// How a scenario that run_transcribed ran ended, and what it wrote.
struct ScenarioEnd {
  pid_t pid;
  std::optional<int> exit_code;
  std::string transcript;
};

/// Runs `body` in a forked child that writes its transcript (through `note`) to a pipe. The child
/// leads a session of its own, so it has no controlling terminal and a console never waits for
/// input. Reads the transcript to its end and waits up to 60 s for the child; expects it reaped.
inline ScenarioEnd run_transcribed(const std::function<void()>& body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  ChildProcess child = fork_child([&] {
    ::close(ends[0]);
    transcript_fd = ends[1];
    ::setsid();
    body();
    return 0;
  });
  ::close(ends[1]);
  std::string transcript = read_all(ends[0]);
  ::close(ends[0]);
  EXPECT_TRUE(child.wait(std::chrono::seconds(60)));
  return ScenarioEnd{child.pid(), child.exit_code(), transcript};
}

/// Waits until `done()` holds or `timeout` passes; whether it holds.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// Whether process `pid` is gone: reaped, or never there.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

/// A process's state letter and its parent's pid, as /proc/<pid>/stat gives them.
struct ProcessStat {
  char state;
  pid_t parent;
};

/// The state and parent in `process_dir`/stat (`process_dir` a /proc entry); std::nullopt when it
/// cannot be read or parsed (a process may end while it is read).
inline std::optional<ProcessStat> read_process_stat(const std::filesystem::path& process_dir) {
  int fd = ::open((process_dir / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat = read_all(fd);  // "" for a directory (such as /proc/net/stat)
  ::close(fd);
  size_t end_of_name = stat.rfind(')');  // the name may hold blanks and parentheses
  if (end_of_name == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + end_of_name + 1, " %c %d", &state, &parent) != 2) {
    return std::nullopt;
  }
  return ProcessStat{state, parent};
}

/// Whether process `pid` has ended: gone, or a zombie whose parent has yet to reap it.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::optional<ProcessStat> stat = read_process_stat("/proc/" + std::to_string(pid));
  return stat && stat->state == 'Z';
}

}  // namespace varnit::testing
