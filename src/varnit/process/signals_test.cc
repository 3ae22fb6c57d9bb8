#include "varnit/process/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "varnit/core/error.h"
#include "varnit/log/log_handlers.h"
#include "varnit/process/fork.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/scripted_wait_clock.h"

namespace varnit {
namespace {

using namespace std::chrono_literals;
using testing::expect_no_children_left;
using testing::RaisedBy;
using testing::reap;
using testing::signal_later;

class SignalsTest : public testing::ProcessTest {
 protected:
  static std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
  }
};

TEST_F(SignalsTest, SigintDuringSleepSurfacesAsKeyboardInterruptAtTheCallSite) {
  install_signal_recorder(SIGINT);
  pid_t helper = signal_later(SIGINT, 50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(interruptible_sleep(60s), KeyboardInterrupt);
  EXPECT_LT(since(start), 30s);
  reap(helper);
}

// A request to end the run surfaces where and as Control-C does, carrying its signal; the other
// signals recorded meanwhile are no interrupt.
TEST_F(SignalsTest, ARequestToEndRecordedAsAnInterruptSurfacesAsOneCarryingItsSignal) {
  install_signal_recorder(SIGUSR2);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_FALSE(interrupt_pending());
  check_signals();
  for (int signo : {SIGTERM, SIGHUP}) {
    EXPECT_FALSE(is_interrupt_signal(signo));
    record_as_interrupt(signo);
    EXPECT_TRUE(is_interrupt_signal(signo));
    pid_t helper = signal_later(signo, 50ms);
    try {
      interruptible_sleep(60s);
      ADD_FAILURE() << "the sleep ran to its end";
    } catch (const KeyboardInterrupt& interrupt) {
      EXPECT_EQ(interrupt.signo, signo);
      EXPECT_EQ(message_of(std::current_exception()), signal_name(signo));
    }
    reap(helper);
    forget_run_interrupts();  // each turn is a run of its own: its first interrupt comes next
    ASSERT_EQ(::kill(::getpid(), signo), 0);
    EXPECT_TRUE(interrupt_pending());
    // A reset child neither has it recorded nor treats it as an interrupt: it takes the default.
    ChildProcess child = fork_child([signo] {
      if (interrupt_pending() || is_interrupt_signal(signo)) return 1;
      ::kill(::getpid(), signo);
      interruptible_sleep(60s);
      return 0;
    });
    {
      SignalActionsHeld held("the check below");  // this process's own interrupt waits for it
      ASSERT_TRUE(child.wait());
    }
    EXPECT_EQ(child.term_signal(), signo);
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
    // An action of its own ends it.
    set_signal_action(signo, [](int) {});
    EXPECT_FALSE(is_interrupt_signal(signo));
  }
  EXPECT_TRUE(is_interrupt_signal(SIGINT));
  EXPECT_EQ(message_of(std::make_exception_ptr(KeyboardInterrupt{})), "");
}

TEST_F(SignalsTest, RecordedSignalRunsItsActionOnceAtTheNextSafePoint) {
  install_signal_recorder(SIGINT);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // delivered before kill returns; only recorded
  EXPECT_TRUE(signals_pending());
  pollfd wakeup{signal_wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wakeup, 1, 0), 1);
  EXPECT_THROW(check_signals(), KeyboardInterrupt);
  EXPECT_NO_THROW(check_signals());
  EXPECT_EQ(::poll(&wakeup, 1, 0), 0);  // the wake-up byte was drained
}

TEST_F(SignalsTest, ThrowingActionSurfacesFromPoll) {
  install_signal_recorder(SIGUSR1);
  set_signal_action(SIGUSR1, [](int signo) { throw RaisedBy{signo}; });
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<pollfd> fds{{ends[0], POLLIN, 0}};
  pid_t helper = signal_later(SIGUSR1, 30ms);
  try {
    interruptible_poll(fds, std::nullopt);
    ADD_FAILURE() << "poll returned without the signal's failure";
  } catch (const RaisedBy& raised) {
    EXPECT_EQ(raised.signo, SIGUSR1);
  }
  reap(helper);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(SignalsTest, ActionThatReturnsLetsTheSleepRunItsFullLength) {
  int calls = 0;
  install_signal_recorder(SIGUSR1);
  set_signal_action(SIGUSR1, [&calls](int) { ++calls; });
  testing::ScriptedWaitClock clock;
  clock.at(20ms, [] { ::raise(SIGUSR1); });
  interruptible_sleep(300s);
  EXPECT_EQ(clock.elapsed(), 300s);
  EXPECT_EQ(calls, 1);
}

TEST_F(SignalsTest, PollReportsReadyDescriptorsOrTheTimeout) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<pollfd> fds{{ends[0], POLLIN, POLLERR}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(interruptible_poll(fds, 30ms), 0);
  EXPECT_GE(since(start), 30ms);
  EXPECT_EQ(fds[0].revents, 0);

  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_EQ(interruptible_poll(fds, std::nullopt), 1);
  EXPECT_EQ(fds[0].revents, POLLIN);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(SignalsTest, SignalsLeftAfterAThrowingActionStayPendingAndKeepThePipeReadable) {
  int later_calls = 0;
  install_signal_recorder(SIGUSR1);
  install_signal_recorder(SIGUSR2);
  set_signal_action(SIGUSR1, [](int signo) { throw RaisedBy{signo}; });
  set_signal_action(SIGUSR2, [&later_calls](int) { ++later_calls; });
  ::kill(::getpid(), SIGUSR2);
  ::kill(::getpid(), SIGUSR1);
  EXPECT_THROW(check_signals(), RaisedBy);  // SIGUSR1 comes first by number
  EXPECT_EQ(later_calls, 0);
  EXPECT_TRUE(signals_pending());
  pollfd wakeup{signal_wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wakeup, 1, 0), 1);
  check_signals();
  EXPECT_EQ(later_calls, 1);
}

// Taking the recorded interrupts forgets every one of them, SIGINT and those recorded as
// interrupts alike, without running an action; any other recorded signal stays for its safe point.
TEST_F(SignalsTest, TakingTheRecordedInterruptsLeavesTheOtherSignalsRecorded) {
  int other_calls = 0;
  install_signal_recorder(SIGINT);
  record_as_interrupt(SIGTERM);
  install_signal_recorder(SIGUSR1);
  set_signal_action(SIGUSR1, [&other_calls](int) { ++other_calls; });
  EXPECT_EQ(take_recorded_interrupts(), std::nullopt);

  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGUSR1);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(take_recorded_interrupts(), SIGINT);  // the lowest-numbered one
  EXPECT_FALSE(interrupt_pending());
  EXPECT_TRUE(signal_recorded(SIGUSR1));
  EXPECT_NO_THROW(check_signals());
  EXPECT_EQ(other_calls, 1);

  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(take_recorded_interrupts(), SIGTERM);
  EXPECT_FALSE(signals_pending());
  EXPECT_NO_THROW(interruptible_sleep(1ms));  // nothing is left to go off
}

// Under a hold a signal neither cuts a wait short nor runs its action; once the last hold ends it
// is handled at the next safe point, as if it had just come.
TEST_F(SignalsTest, AHeldSignalWaitsForTheEndOfTheLastHold) {
  install_signal_recorder(SIGINT);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<pollfd> fds{{ends[0], POLLIN, 0}};
  {
    SignalActionsHeld outer("the outer work");
    {
      SignalActionsHeld inner("the inner work");
      pid_t helper = signal_later(SIGINT, 20ms);
      auto start = std::chrono::steady_clock::now();
      EXPECT_NO_THROW(interruptible_poll(fds, 150ms));
      EXPECT_GE(since(start), 150ms);  // the signal did not end the wait
      reap(helper);
      EXPECT_NO_THROW(check_signals());
    }
    EXPECT_NO_THROW(check_signals());  // still held by the outer hold
    EXPECT_TRUE(signal_recorded(SIGINT));
  }
  pollfd wakeup{signal_wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wakeup, 1, 0), 1);  // a poll loop notices it
  EXPECT_THROW(interruptible_poll(fds, 60s), KeyboardInterrupt);
  EXPECT_FALSE(signals_pending());
  ::close(ends[0]);
  ::close(ends[1]);
}

// What a held wait does with the run's interrupts, on a clock the test moves: one count for the
// whole run, whichever step took the interrupts before the hold began. The first interrupt is let
// wait (said at once), up to the bound; the run's second ends the wait at once when it comes
// during the hold and after the grace when it came before; other signals are held uncounted.
struct HeldArrivals {
  const char* name;
  int taken_before;               // interrupts an earlier step of the run took
  bool after_interrupt;           // the hold settles what an interrupt already taken cut short
  std::vector<int> sent;          // during the hold, in order, 30 ms apart
  std::chrono::seconds wait;      // the wait's own time-out
  bool wait_ends;                 // with KeyboardInterrupt
  std::chrono::milliseconds at;   // the time the wait ended (or timed out) at
  std::vector<std::string> said;  // by the signals logger, in order
};

void PrintTo(const HeldArrivals& row, std::ostream* os) { *os << row.name; }

class HeldWait : public SignalsTest, public ::testing::WithParamInterface<HeldArrivals> {
 protected:
  void SetUp() override {
    get_logger("varnit.signals").propagate = false;
    get_logger("varnit.signals").add_handler(capture_);
    install_signal_recorder(SIGINT);
    record_as_interrupt(SIGTERM);
    record_as_interrupt(SIGHUP);
    install_signal_recorder(SIGUSR1);
    set_signal_action(SIGUSR1, [](int signo) { throw RaisedBy{signo}; });
    set_wait_policy({.bound = 30s, .grace = 2s});
  }
  void TearDown() override {
    set_wait_policy({});
    take_recorded_interrupts();
    if (signal_recorded(SIGUSR1)) {
      EXPECT_THROW(check_signals(), RaisedBy);
    }
    SignalsTest::TearDown();
  }

  test_support::ScopedLoggerState kept_{"varnit.signals"};
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_P(HeldWait, EndsAsTheRunsInterruptsSay) {
  const HeldArrivals& row = GetParam();
  for (int i = 0; i < row.taken_before; ++i) {
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
  }
  testing::ScriptedWaitClock clock;
  for (size_t i = 0; i < row.sent.size(); ++i) {
    clock.at(std::chrono::milliseconds(30 * (i + 1)), [signo = row.sent[i]] { ::raise(signo); });
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<pollfd> fds{{ends[0], POLLIN, 0}};
  bool ended = false;
  {
    SignalActionsHeld held("the file to be written", row.after_interrupt);
    try {
      interruptible_poll(fds, row.wait);
    } catch (const KeyboardInterrupt&) {
      ended = true;
    }
  }
  EXPECT_EQ(ended, row.wait_ends);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()), row.at);
  EXPECT_EQ(capture_->messages(), row.said);
  ::close(ends[0]);
  ::close(ends[1]);
}

const char* const kLetFinish =
    "Interrupted while waiting for the file to be written; it is let finish first (interrupt "
    "again to stop waiting).";
const char* const kNoLongerWaiting =
    "Interrupted again while waiting for the file to be written; no longer waiting.";
const char* const kWaitingFirst =
    "Interrupted: waiting for the file to be written first, at most 30 s (interrupt again to "
    "stop waiting).";
const char* const kPastTheBound =
    "Interrupted while waiting for the file to be written, which has gone on for more than 30 s; "
    "no longer waiting.";
const char* const kPastTheGrace =
    "Interrupted twice: no longer waiting for the file to be written, which did not finish within "
    "2 s.";

INSTANTIATE_TEST_SUITE_P(
    Arrivals, HeldWait,
    ::testing::Values(
        HeldArrivals{"OneInterruptWaitsUpToTheBound",
                     0,
                     false,
                     {SIGINT},
                     60s,
                     true,
                     30000ms,
                     {kLetFinish, kPastTheBound}},
        HeldArrivals{
            "OneInterruptLetsTheWorkFinish", 0, false, {SIGINT}, 1s, false, 1000ms, {kLetFinish}},
        HeldArrivals{"ASecondEndsTheWait",
                     0,
                     false,
                     {SIGINT, SIGINT},
                     60s,
                     true,
                     60ms,
                     {kLetFinish, kNoLongerWaiting}},
        HeldArrivals{"ASecondOfAnotherKindEndsIt",
                     0,
                     false,
                     {SIGTERM, SIGINT},
                     60s,
                     true,
                     60ms,
                     {kLetFinish, kNoLongerWaiting}},
        HeldArrivals{"OtherSignalsAreNotCounted",
                     0,
                     false,
                     {SIGUSR1, SIGUSR1, SIGINT},
                     1s,
                     false,
                     1000ms,
                     {kLetFinish}},
        HeldArrivals{"NoInterruptNoBound", 0, false, {SIGUSR1}, 3600s, false, 3600000ms, {}},
        HeldArrivals{"AnInterruptAnEarlierStepTookCounts",
                     1,
                     false,
                     {SIGHUP},
                     60s,
                     true,
                     30ms,
                     {kNoLongerWaiting}},
        HeldArrivals{"AWorkOfItsOwnAfterOneInterruptIsNotBounded",
                     1,
                     false,
                     {},
                     3600s,
                     false,
                     3600000ms,
                     {}},
        HeldArrivals{"SettlingOneMoreEndsIt",
                     1,
                     true,
                     {SIGHUP},
                     60s,
                     true,
                     30ms,
                     {kWaitingFirst, kNoLongerWaiting}},
        HeldArrivals{"SettlingTheBoundEndsIt",
                     1,
                     true,
                     {},
                     60s,
                     true,
                     30000ms,
                     {kWaitingFirst, kPastTheBound}},
        HeldArrivals{
            "AfterTwoTheGraceEndsAnyHold", 2, false, {}, 60s, true, 2000ms, {kPastTheGrace}},
        HeldArrivals{"AfterTwoWhatAnswersWithinTheGraceIsDone", 2, true, {}, 1s, false, 1000ms, {}},
        HeldArrivals{"AfterTwoAFurtherOneEndsItAtOnce",
                     2,
                     false,
                     {SIGTERM},
                     60s,
                     true,
                     30ms,
                     {kNoLongerWaiting}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the run was interrupted twice, every wait, held or not, waits the grace at most, from its
// own start or the second interrupt, whichever is later; a quiet wait gives up instead of
// throwing. Before the second interrupt, no clock cuts a wait that is not held.
TEST_F(SignalsTest, AfterTheRunsSecondInterruptEveryWaitHasTheGraceOnly) {
  install_signal_recorder(SIGINT);
  set_wait_policy({.bound = 30s, .grace = 2s});
  testing::ScriptedWaitClock clock;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<pollfd> fds{{ends[0], POLLIN, 0}};
  EXPECT_EQ(interruptible_poll(fds, 3600s), 0) << "no interrupt: the wait runs its course";
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_THROW(check_signals(), KeyboardInterrupt);
  EXPECT_EQ(interruptible_poll(fds, 3600s), 0) << "one interrupt: still no clock";
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_THROW(check_signals(), KeyboardInterrupt);
  EXPECT_EQ(run_interrupts(), 2);

  const auto before = clock.elapsed();
  EXPECT_THROW(interruptible_poll(fds, 3600s), KeyboardInterrupt);
  EXPECT_EQ(clock.elapsed() - before, 2s);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_EQ(interruptible_poll(fds, 3600s), 1) << "what answers at once is done";
  char byte;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1);

  std::array<pollfd, 1> quiet{pollfd{ends[0], POLLIN, 0}};
  const auto quiet_start = clock.elapsed();
  EXPECT_EQ(wait_for(kUnnamedWaitSite, quiet, 3600s, {.run_actions = false}), WaitEnd::kGivenUp);
  EXPECT_EQ(clock.elapsed() - quiet_start, 2s);
  set_wait_policy({});
  ::close(ends[0]);
  ::close(ends[1]);
}

// Work that never waits asks between its pieces: held, nothing is due until the wait ends.
TEST_F(SignalsTest, ActionsAreDueUnderAHoldOnlyOnceItsWaitHasEnded) {
  install_signal_recorder(SIGINT);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(signal_actions_due());
  {
    SignalActionsHeld held("the archive to be written");
    EXPECT_FALSE(signal_actions_due());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(signal_actions_due());
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
    EXPECT_FALSE(signal_actions_due());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(signal_actions_due());  // the wait stays ended until the hold goes
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
  }
  {
    // One count for the run: a new hold after two interrupts waits for none more.
    SignalActionsHeld held("the archive to be written");
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(signal_actions_due());
    EXPECT_THROW(check_signals(), KeyboardInterrupt);
  }
  forget_run_interrupts();
  {
    SignalActionsHeld held("the archive to be written");  // the hold of a new run waits again
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_FALSE(signal_actions_due());
  }
  EXPECT_THROW(check_signals(), KeyboardInterrupt);
}

TEST_F(SignalsTest, HandlerPreservesErrnoAndNeverBlocksOnAFullPipe) {
  install_signal_recorder(SIGUSR1);
  int capacity = ::fcntl(signal_wakeup_fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  for (int i = 0; i <= capacity; ++i) ::kill(::getpid(), SIGUSR1);  // fills the pipe
  errno = EDOM;
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);  // the handler's write fails with EAGAIN here
  EXPECT_EQ(errno, EDOM);
  check_signals();
  pollfd wakeup{signal_wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wakeup, 1, 0), 0);
}

TEST_F(SignalsTest, RefusesSignalsThatCannotBeDeferredAndNumbersOutOfRange) {
  for (int signo : {SIGSEGV, SIGFPE, SIGILL, SIGKILL, SIGSTOP, 0, -1, NSIG}) {
    EXPECT_THROW(install_signal_recorder(signo), InvalidValueError) << signo;
    EXPECT_FALSE(has_signal_recorder(signo)) << signo;
  }
  EXPECT_THROW(set_signal_action(NSIG, nullptr), InvalidValueError);
  EXPECT_THROW(restore_default(0), InvalidValueError);
}

TEST_F(SignalsTest, SigbusSentWithKillIsRecordedButAKernelFaultIsNot) {
  int calls = 0;
  install_signal_recorder(SIGBUS);
  set_signal_action(SIGBUS, [&calls](int) { ++calls; });
  ::kill(::getpid(), SIGBUS);
  check_signals();
  EXPECT_EQ(calls, 1);

  pid_t child = ::fork();
  if (child == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::alarm(10);  // a deferred fault would re-fault forever; end that with SIGALRM
    // Touching a mapping past the end of its (empty) file makes the kernel raise SIGBUS.
    int file = ::memfd_create("empty", MFD_CLOEXEC);
    auto* page = static_cast<volatile char*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    if (page == MAP_FAILED) ::_exit(2);
    page[0] = 1;
    ::_exit(0);  // reached only if the fault was deferred
  }
  int status = reap(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS) << strsignal(WTERMSIG(status));
}

TEST_F(SignalsTest, SigpipeStaysIgnoredUnlessRecorded) {
  auto disposition = [](int signo) {
    struct sigaction current {};
    ::sigaction(signo, nullptr, &current);
    return current.sa_handler;
  };
  ignore_sigpipe();
  EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
  install_signal_recorder(SIGPIPE);
  ignore_sigpipe();  // must not displace the recorder
  EXPECT_TRUE(has_signal_recorder(SIGPIPE));
  ::kill(::getpid(), SIGPIPE);
  EXPECT_TRUE(signals_pending());
  check_signals();  // no action registered: consumed without effect
  restore_default(SIGPIPE);
  EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
  EXPECT_FALSE(has_signal_recorder(SIGPIPE));

  install_signal_recorder(SIGUSR1);
  restore_default(SIGUSR1);
  EXPECT_EQ(disposition(SIGUSR1), SIG_DFL);
}

TEST_F(SignalsTest, ASignalKeptThroughTheForkResetKeepsItsActionInAResetChild) {
  install_signal_recorder(SIGUSR1);
  install_signal_recorder(SIGUSR2);
  set_signal_action(SIGUSR1, [](int) { throw ExitRequest{7}; });
  set_signal_action(SIGUSR2, [](int) { throw ExitRequest{8}; });
  keep_through_fork_reset(SIGUSR1);
  struct Case {
    int signo;
    std::optional<int> exit_code, term_signal;
  };
  const Case cases[] = {{SIGUSR1, 7, std::nullopt}, {SIGUSR2, std::nullopt, SIGUSR2}};
  for (const Case& c : cases) {
    ChildProcess child = fork_child([signo = c.signo] {
      ::kill(::getpid(), signo);
      interruptible_sleep(60s);
      return 0;
    });
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.exit_code(), c.exit_code) << c.signo;
    EXPECT_EQ(child.term_signal(), c.term_signal) << c.signo;
  }
  keep_through_fork_reset(SIGUSR1, false);
  ChildProcess unkept = fork_child([] {
    ::kill(::getpid(), SIGUSR1);
    interruptible_sleep(60s);
    return 0;
  });
  ASSERT_TRUE(unkept.wait());
  EXPECT_EQ(unkept.term_signal(), SIGUSR1);
}

}  // namespace
}  // namespace varnit
