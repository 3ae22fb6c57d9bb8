/*
 * Forks real children and checks what the parent learns about them: exit code, killing signal, and
 * whether the handle has reaped them. A child works on a copy of the test's memory, so its doings
 * reach the test through pipes and its wait status. Some tests first poll the pidfd, which tells
 * that the child has ended without reaping it, so that the call under test does the reaping.
 * Signal recorders and actions belong to the whole process, so the order of installing, sending
 * and clearing them matters.
 */
#include "varnit/process/fork.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "fork_hook.h"
#include "varnit/core/error.h"
#include "varnit/core/fork_hooks.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"

namespace varnit {
namespace {

using namespace std::chrono_literals;
using testing::blocked_forever;
using testing::expect_no_children_left;
using testing::read_all;
using testing::reap;
using testing::signal_later;

// The zero timeout makes this a question, not a wait. A hang-up or an error on `fd` counts as
// readable too, since poll reports those unasked.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

using ForkTest = testing::ProcessTest;

TEST_F(ForkTest, EveryWayOutOfTheBodyBecomesAnExitCode) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int exit_code;
    std::string stderr_text;
  };
  // A failure prints its kind, then a colon and the message if there is one; KeyboardInterrupt has
  // none, so its kind stands alone. Its code is 128 + SIGINT, 128 + 2 = 130.
  const Case cases[] = {
      {"returns", [] { return 5; }, 5, ""},
      {"exit request", []() -> int { throw ExitRequest{3}; }, 3, ""},
      {"project failure", []() -> int { throw InvalidValueError("boom"); }, 1,
       "InvalidValueError: boom\n"},
      {"standard failure", []() -> int { throw std::runtime_error("plain"); }, 1,
       "std::runtime_error: plain\n"},
      {"keyboard interrupt", []() -> int { throw KeyboardInterrupt{}; }, 130,
       "KeyboardInterrupt\n"},
      {"anything else", []() -> int { throw 42; }, 1, "UnknownException\n"},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ChildProcess child = fork_child([&] {
      ::dup2(ends[1], STDERR_FILENO);
      return c.body();
    });
    ::close(ends[1]);
    // End-of-file comes once the child has exited, and only because this process closed its own
    // write end just before; with that end open the read would not finish.
    EXPECT_EQ(read_all(ends[0]), c.stderr_text) << c.name;
    ::close(ends[0]);
    ASSERT_TRUE(child.wait()) << c.name;
    EXPECT_EQ(child.exit_code(), c.exit_code) << c.name;
    EXPECT_EQ(child.term_signal(), std::nullopt) << c.name;
  }
}

TEST_F(ForkTest, HandleFollowsTheChildUntilItIsReaped) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ChildProcess child = fork_child([&] {
    ::close(ends[1]);
    read_all(ends[0]);  // ends when the parent closes its write end
    return 0;
  });
  ::close(ends[0]);
  EXPECT_GT(child.pid(), 0);
  EXPECT_TRUE(child.is_alive());
  ASSERT_GE(child.poll_fd(), 0);
  EXPECT_FALSE(readable(child.poll_fd()));
  // A wait that times out returns false and leaves the child unreaped, so the handle can be waited
  // on again below.
  EXPECT_FALSE(child.wait(20ms));
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(child.exit_code(), std::nullopt);

  ::close(ends[1]);
  EXPECT_TRUE(child.wait());
  EXPECT_TRUE(child.reaped());
  EXPECT_FALSE(child.is_alive());
  EXPECT_EQ(child.exit_code(), 0);
}

TEST_F(ForkTest, SignalsReachOnlyAChildThatHasNotEnded) {
  ChildProcess running = fork_child(blocked_forever);
  EXPECT_TRUE(running.terminate());
  ASSERT_TRUE(running.wait());
  EXPECT_EQ(running.term_signal(), SIGTERM);
  EXPECT_EQ(running.exit_code(), std::nullopt);
  EXPECT_FALSE(running.terminate());  // reaped by us
  EXPECT_FALSE(running.kill());

  ChildProcess ended = fork_child([] { return 0; });
  pollfd gone{ended.poll_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&gone, 1, 10000), 1);  // ended, not reaped yet
  EXPECT_FALSE(ended.terminate());
  EXPECT_TRUE(ended.reaped());
  EXPECT_EQ(ended.exit_code(), 0);

  ChildProcess reaped_elsewhere = fork_child([] { return 0; });
  reap(reaped_elsewhere.pid());
  // The waitpid inside kill() fails with ECHILD here, which the handle takes as reaped with an
  // unknown status, so no signal goes to a pid that may be in use again.
  EXPECT_FALSE(reaped_elsewhere.kill());
  EXPECT_TRUE(reaped_elsewhere.reaped());
  EXPECT_EQ(reaped_elsewhere.exit_code(), std::nullopt);  // status went to the other reaper
}

TEST_F(ForkTest, WaitIsInterruptibleAndReapOrKillCleansUp) {
  // Has to come before the helper's signal: without a recorder, SIGINT's default action would end
  // the test process itself.
  install_signal_recorder(SIGINT);
  ChildProcess child = fork_child(blocked_forever);
  pid_t helper = signal_later(SIGINT, 50ms);
  EXPECT_THROW(child.wait(), KeyboardInterrupt);
  reap(helper);
  EXPECT_TRUE(child.is_alive());
  // The interrupted wait left the child running. It ignores the 20ms grace, so it gets SIGKILL and
  // is then reaped by a blocking waitpid.
  child.reap_or_kill(20ms);
  EXPECT_TRUE(child.reaped());
  EXPECT_EQ(child.term_signal(), SIGKILL);

  ChildProcess finishing = fork_child([] {
    interruptible_sleep(50ms);
    return 4;
  });
  // The grace is an upper limit: the call returns when the child ends after about 50ms, and exit
  // code 4 shows that it was not killed.
  finishing.reap_or_kill(60s);  // ends well within its grace
  EXPECT_EQ(finishing.exit_code(), 4);
}

// The one quiet wait: no signal action runs in it, whatever arrives; only an interrupt ends it
// early, and only when asked to.
TEST_F(ForkTest, AQuietWaitRunsNoActionAndEndsEarlyOnlyOnAnInterruptWhenAsked) {
  struct Row {
    const char* name;
    bool child_ends;  // after 50 ms
    int sent;         // at 50 ms, 0: none
    bool until_interrupt;
    QuietWaitEnd ends;
  };
  const Row rows[] = {
      {"the child ends", true, 0, false, QuietWaitEnd::kReaped},
      {"the limit passes", false, 0, true, QuietWaitEnd::kTimedOut},
      {"an interrupt is held", false, SIGINT, false, QuietWaitEnd::kTimedOut},
      {"an interrupt ends it", false, SIGINT, true, QuietWaitEnd::kInterrupted},
      {"another signal is held", false, SIGUSR1, true, QuietWaitEnd::kTimedOut},
  };
  install_signal_recorder(SIGINT);
  install_signal_recorder(SIGUSR1);
  int actions = 0;
  set_signal_action(SIGUSR1, [&actions](int) { ++actions; });
  for (const Row& row : rows) {
    ChildProcess child = row.child_ends ? fork_child([] {
      std::this_thread::sleep_for(50ms);
      return 0;
    })
                                        : fork_child(blocked_forever);
    pid_t helper = row.sent ? signal_later(row.sent, 50ms) : -1;
    auto start = std::chrono::steady_clock::now();
    // Signals arrive at 50ms and the limit is 400ms, so a wait that takes less than 350ms was
    // ended by its event, and one of 400ms or more ran to its limit.
    EXPECT_EQ(child.wait_quietly(400ms, row.until_interrupt), row.ends) << row.name;
    auto waited = std::chrono::steady_clock::now() - start;
    if (row.ends == QuietWaitEnd::kTimedOut) {
      EXPECT_GE(waited, 400ms) << row.name;
    } else {
      EXPECT_LT(waited, 350ms) << row.name;
    }
    if (helper > 0) reap(helper);
    EXPECT_EQ(signal_recorded(row.sent), row.sent != 0) << row.name << ": not kept for later";
    EXPECT_EQ(actions, 0) << row.name;
    // Clears what the row left recorded, or it would leak into the next one: a held SIGINT would
    // end an `until_interrupt` wait at once. Interrupts go first because check_signals() would
    // throw for them; SIGUSR1 is then used up by an empty action, so that `actions` stays 0.
    take_recorded_interrupts();
    set_signal_action(SIGUSR1, [](int) {});
    check_signals();
    set_signal_action(SIGUSR1, [&actions](int) { ++actions; });
    child.reap_or_kill();
  }
}

TEST_F(ForkTest, ChildKeepsOrResetsSignalHandling) {
  install_signal_recorder(SIGUSR1);
  set_signal_action(SIGUSR1, [](int) { throw ExitRequest{7}; });
  for (bool keep : {true, false}) {
    ChildProcess child = fork_child(
        [] {
          ::kill(::getpid(), SIGUSR1);
          // With handling kept, the signal is already recorded, its action runs in this sleep, and
          // the ExitRequest it throws leaves the body as exit code 7. With default handling the
          // child has died in the kill() above.
          interruptible_sleep(60s);
          return 0;
        },
        {.keep_signal_handling = keep});
    ASSERT_TRUE(child.wait());
    if (keep) {
      EXPECT_EQ(child.exit_code(), 7);
    } else {
      EXPECT_EQ(child.term_signal(), SIGUSR1);
    }
  }
}

TEST_F(ForkTest, ChildKeepsOrForgetsSignalsRecordedInTheParent) {
  install_signal_recorder(SIGINT);
  ::kill(::getpid(), SIGINT);  // recorded, not handled yet
  for (bool keep : {true, false}) {
    ChildProcess child = fork_child(
        [] {
          // A kept SIGINT makes this throw KeyboardInterrupt, which ends the child with 130; a
          // child that starts with nothing recorded goes on to return 0.
          check_signals();
          return 0;
        },
        {.keep_signal_handling = keep});
    child.reap_or_kill(60s);  // wait() would act on this process's recorded SIGINT
    EXPECT_EQ(child.exit_code(), keep ? 130 : 0) << keep;
  }
  // The children drained their own wake-up pipes, not this process's.
  EXPECT_TRUE(readable(signal_wakeup_fd()));
  EXPECT_THROW(check_signals(), KeyboardInterrupt);
}

TEST_F(ForkTest, AParentDeathSignalEndsTheChildWithItsParent) {
  for (int signo : {SIGKILL, SIGTERM, 0}) {
    pid_t pid = testing::start_orphan([signo] {
      // The go-between ends once the child runs its body, with the signal armed.
      int ready[2];
      if (::pipe(ready) != 0) return -1;
      ChildProcess child = fork_child(
          [&ready] {
            ::close(ready[0]);
            ::close(ready[1]);
            return blocked_forever();
          },
          {.parent_death_signal = signo});
      ::close(ready[1]);
      // The child arms its death signal before it runs the body, and the body closes the last
      // write end. End-of-file here therefore proves that the signal is armed, and the go-between
      // may end.
      read_all(ready[0]);
      return child.pid();
    });
    ASSERT_GT(pid, 0);
    // The handle needs a child of this process, so the orphan must have been handed over to it;
    // otherwise waitpid would give ECHILD and term_signal() would stay empty.
    ChildProcess orphan(pid);
    if (signo == 0) {
      EXPECT_TRUE(orphan.is_alive());  // outlives its parent
      orphan.kill();
    }
    ASSERT_TRUE(orphan.wait(60s));
    EXPECT_EQ(orphan.term_signal(), signo == 0 ? SIGKILL : signo);
  }
}

TEST_F(ForkTest, DestructorDoesNotWaitButReapsAnEndedChild) {
  pid_t running_pid;
  {
    ChildProcess running = fork_child(blocked_forever);
    running_pid = running.pid();
  }
  // A result of 0 means that the child exists and has not ended; a reaped one would give -1.
  EXPECT_EQ(::waitpid(running_pid, nullptr, WNOHANG), 0);  // left running, still ours
  ::kill(running_pid, SIGKILL);
  reap(running_pid);

  pid_t ended_pid;
  {
    ChildProcess ended = fork_child([] { return 0; });
    ended_pid = ended.pid();
    pollfd gone{ended.poll_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&gone, 1, 10000), 1);
  }
  errno = 0;
  // ECHILD shows that the destructor has already reaped this child: an unreaped one would return
  // its pid here.
  EXPECT_EQ(::waitpid(ended_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ForkTest, MovedHandleOwnsTheChild) {
  ChildProcess first = fork_child(blocked_forever);
  pid_t pid = first.pid();
  ChildProcess second(std::move(first));
  EXPECT_EQ(first.pid(), -1);
  // A moved-from handle counts as reaped, so the call returns before it uses the pid. This matters
  // because kill(-1, ...) would signal every process the caller may signal.
  EXPECT_FALSE(first.kill());
  ChildProcess third;
  third = std::move(second);
  EXPECT_EQ(third.pid(), pid);
  EXPECT_TRUE(third.kill());
  ASSERT_TRUE(third.wait());
  EXPECT_EQ(third.term_signal(), SIGKILL);
}

TEST_F(ForkTest, HooksAndStdioAreFlushedBeforeForkAndBeforeTheChildExits) {
  // Hooks cannot be taken back: registered once, so that a repeated run counts one run per fork.
  static int hook_runs = 0;
  [[maybe_unused]] static bool registered = (add_before_fork_hook([] { ++hook_runs; }), true);
  int runs_before = hook_runs;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FILE* stream = ::fdopen(ends[1], "w");
  ASSERT_NE(stream, nullptr);
  // With full buffering and 4096 bytes of room, both short strings stay in memory until something
  // flushes them, so the pipe shows whether the flushes happened.
  std::setvbuf(stream, nullptr, _IOFBF, 4096);
  std::fputs("parent;", stream);  // buffered: must not be written twice
  ChildProcess child = fork_child([&] {
    std::fputs("child;", stream);  // buffered: must not be lost by _exit
    return 0;
  });
  ASSERT_TRUE(child.wait());
  // Closes the last write end, without which read_all would wait forever. Text still buffered in
  // this process would also come out here, after the child's.
  std::fclose(stream);
  EXPECT_EQ(read_all(ends[0]), "parent;child;");
  ::close(ends[0]);
  // The child runs the hooks again before it exits, but counts in its own copy of `hook_runs`;
  // this process sees only the run before the fork.
  EXPECT_EQ(hook_runs - runs_before, 1);
}

// A fork the kernel refuses for want of processes or memory is told apart from other failures:
// it may succeed later.
TEST_F(ForkTest, ARefusedForkIsToldApartFromOtherFailures) {
  // Static, so that the hook below can read it without a capture.
  static int refusal = 0;
  struct Case {
    int err;
    bool refused;
  };
  for (const Case& c : {Case{EAGAIN, true}, Case{ENOMEM, true}, Case{ENOSYS, false}}) {
    refusal = c.err;
    wispen_test::set_fork_hook([]() -> pid_t {
      errno = refusal;
      return -1;
    });
    try {
      fork_child([] { return 0; });
      // Does not return from the test, as FAIL() would, so the hook is still removed below.
      ADD_FAILURE() << "the failed fork went unnoticed";
    } catch (const ForkRefusedError& e) {
      EXPECT_TRUE(c.refused) << e.what();
    } catch (const OsError& e) {
      EXPECT_FALSE(c.refused) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.err)), std::string::npos) << e.what();
    }
    wispen_test::set_fork_hook(nullptr);
  }
  // With the hook gone, a real fork has to work again after the failed ones.
  ChildProcess child = fork_child([] { return 4; });
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(child.exit_code(), 4);
}

}  // namespace
}  // namespace varnit
