// Helpers for the tests that fork or handle signals: deliver a signal from another process, reap
// raw children, and a fixture that leaves signal handling as it found it and checks that a test
// left no child behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "varnit/signals.h"

namespace varnit::testing {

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
  static constexpr std::array<int, 5> kSignals{SIGINT, SIGUSR1, SIGUSR2, SIGBUS, SIGPIPE};
  std::array<struct sigaction, kSignals.size()> saved_{};
};

}  // namespace varnit::testing
