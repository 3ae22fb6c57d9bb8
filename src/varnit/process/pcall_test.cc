/*
 * Runs pcall() with real forked children and checks the failures it throws, the task logs it names
 * and that no child outlives it. What a child changes in memory never reaches the parent, so tasks
 * that must report something write it to a pipe, which the test reads after the call or while the
 * task still runs. Handlers added to the kPcallLogger logger see the debug line that pcall() logs
 * after each fork, which lets two tests throw or raise a signal between the fork and the wait.
 */
#include "varnit/process/pcall.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"

namespace varnit {
namespace {

using namespace std::chrono_literals;
using testing::blocked_forever;
using ::testing::HasSubstr;
using testing::RaisedBy;

// A pipe the tasks write their lines to.
class Lines {
 public:
  Lines() { EXPECT_EQ(::pipe(ends_), 0); }
  ~Lines() {
    close_writer();
    ::close(ends_[0]);
  }
  void write(const std::string& line) const {
    // Text and newline go out in one write: a pipe takes a short write whole, so lines from tasks
    // running at once do not mix.
    std::string text = line + "\n";
    ssize_t written = ::write(ends_[1], text.data(), text.size());
    (void)written;
  }
  // Everything written; call once every writer has ended.
  std::string read() {
    // The read ends only when no write end is left open, and this process holds one itself.
    close_writer();
    return testing::read_all(ends_[0]);
  }
  // The next line, while writers may still be running ("" at the end of input).
  std::string read_line() const {
    // Reads byte by byte, so nothing after the newline is taken from the pipe and lost to a later
    // read.
    std::string line;
    char byte;
    while (::read(ends_[0], &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
  }

 private:
  void close_writer() {
    // The -1 left behind makes a second call do nothing, as when the destructor runs after read().
    if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
  }
  int ends_[2];
};

class PcallTest : public testing::ProcessTest {
 protected:
  test_support::ScopedTaskLog task_log_state;
  test_support::TempDir dir;
};

TEST_F(PcallTest, RunsEveryTaskInAChildOfItsOwnInTheCallersGroupBoundToTheCallersLife) {
  Lines lines;
  std::vector<PcallTask> tasks;
  for (const char* name : {"R1", "R2", "R3"}) {
    // The name is captured by value because the tasks run only after this loop has ended.
    tasks.push_back({name, [&lines, name] {
                       int death_signal = 0;
                       ::prctl(PR_GET_PDEATHSIG, &death_signal);
                       lines.write(
                           fmt::format("{} {} {} {}", name, ::getpid(), ::getpgrp(), death_signal));
                     }});
  }
  pcall(std::move(tasks), {.timeout = 30});
  std::set<std::string> pids;
  std::string text = lines.read();
  for (const char* name : {"R1", "R2", "R3"}) {
    // The children may write in any order, so each line is looked up by its name.
    size_t at = text.find(std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << name;
    int pid = 0, group = 0, death_signal = 0;
    // Skips the two-letter name and its space: in "R2 4711 4700 9" the scan starts at 4711 and
    // gives pid 4711, group 4700 and signal 9.
    ASSERT_EQ(std::sscanf(text.c_str() + at + 3, "%d %d %d", &pid, &group, &death_signal), 3);
    EXPECT_NE(pid, ::getpid()) << name;
    EXPECT_EQ(group, ::getpgrp()) << name;
    EXPECT_EQ(death_signal, SIGKILL) << name;
    pids.insert(std::to_string(pid));
  }
  EXPECT_EQ(pids.size(), 3u);
  // An empty task list returns before anything is forked.
  EXPECT_NO_THROW(pcall({}));
}

TEST_F(PcallTest, AFailureNamesEachFailedTaskWithHowItEndedAndItsTaskLog) {
  TaskLogHandler& tasklog = *managed_handlers.tasklog;
  test_support::ScopedLoggerState logger_state(kPcallLogger);
  get_logger(kPcallLogger).add_handler(managed_handlers.tasklog);
  tasklog.changeFile((dir.path() / "Wispen.log").string());
  tasklog.enableForked();
  tasklog.forked_log_pattern = "{parent}_DeviceLaunch_:pid-{pid}";

  std::vector<PcallTask> tasks{
      {"R1", [] {}},
      {"R2", [] { throw InvalidValueError("R2 would not boot"); }},
      {"R3", [] { throw ExitRequest{3}; }},
      {"R4",
       [] {
         ::kill(::getpid(), SIGTERM);
         // Keeps the task from returning, which would count as success, should the signal not have
         // ended it yet.
         blocked_forever();
       }},
  };
  try {
    pcall(std::move(tasks), {.timeout = 30});
    FAIL() << "no failure";
  } catch (const PcallError& error) {
    EXPECT_FALSE(error.timed_out());
    // R1 returned normally and is left out; the rest keep task order, so R2, R3 and R4 are at 0, 1
    // and 2.
    ASSERT_EQ(error.failures().size(), 3u);
    const PcallTaskFailure& r2 = error.failures()[0];
    const PcallTaskFailure& r3 = error.failures()[1];
    const PcallTaskFailure& r4 = error.failures()[2];
    // The pattern's {parent} becomes the stem of the caller's log: Wispen.log with pid 4711 gives
    // Wispen_DeviceLaunch_:pid-4711.log.
    std::string log_of_r2 = (dir.path() / fmt::format("Wispen_DeviceLaunch_:pid-{}.log", r2.pid));
    EXPECT_EQ(r2.task_log, log_of_r2);
    EXPECT_EQ(error.message(),
              fmt::format("3 of 4 tasks of the parallel call failed:\n"
                          "  R2 (pid {}): exited with code 1; task log: {}\n"
                          "  R3 (pid {}): exited with code 3; task log: {}\n"
                          "  R4 (pid {}): killed by signal SIGTERM; task log: {}",
                          r2.pid, log_of_r2, r3.pid, r3.task_log, r4.pid, r4.task_log));
    EXPECT_EQ(r3.exit_code, 3);
    EXPECT_EQ(r4.signal, SIGTERM);
    // The child logged its failure with the trace in its own task log.
    std::string logged = test_support::read_file(log_of_r2);
    EXPECT_THAT(logged, HasSubstr("Parallel task 'R2' failed"));
    EXPECT_THAT(logged, HasSubstr("InvalidValueError: R2 would not boot"));
  }

  tasklog.disableForked();  // without forked logging the children share the caller's file
  try {
    pcall({{"R5", [] { throw InvalidValueError("no"); }}});
    FAIL() << "no failure";
  } catch (const PcallError& error) {
    EXPECT_EQ(error.failures().at(0).task_log, (dir.path() / "Wispen.log").string());
  }
  // With the file closed the handler has no path to give, and describe() prints "none" for an
  // empty one.
  tasklog.closeFile();
  try {
    pcall({{"R6", [] { throw InvalidValueError("no"); }}});
    FAIL() << "no failure";
  } catch (const PcallError& error) {
    EXPECT_THAT(error.message(), HasSubstr("; task log: none"));
  }
}

TEST_F(PcallTest, TheTimeOutEndsEveryTaskStillRunningEvenOneThatIgnoresSigterm) {
  std::vector<PcallTask> tasks{
      {"quick", [] {}},
      {"stuck", [] { blocked_forever(); }},
      {"stubborn",
       [] {
         ::signal(SIGTERM, SIG_IGN);
         // SIGTERM does nothing to this task, so it ends only by the SIGKILL that follows the 50
         // ms grace period.
         blocked_forever();
       }},
  };
  try {
    pcall(std::move(tasks), {.timeout = 0.2, .grace = 50ms});
    FAIL() << "no time-out";
  } catch (const PcallError& error) {
    EXPECT_TRUE(error.timed_out());
    // The quick task had been reaped with code 0 before the time-out, so it is no failure although
    // the call as a whole timed out.
    ASSERT_EQ(error.failures().size(), 2u);
    EXPECT_EQ(error.failures()[0].name, "stuck");
    EXPECT_EQ(error.failures()[1].name, "stubborn");
    EXPECT_THAT(error.message(),
                HasSubstr("Parallel call timed out after 0.2 seconds: 2 of 3 tasks did not "
                          "succeed:\n  stuck (pid "));
    EXPECT_THAT(error.message(), HasSubstr("): still running at the time-out, ended; task log: "));
  }
  // The fixture checks that no child is left, reaped or not.
}

TEST_F(PcallTest, ASignalDecisionAtTheWaitEndsAndReapsEveryChildAndPassesThrough) {
  install_signal_recorder(SIGINT);
  install_signal_recorder(SIGUSR2);
  set_signal_action(SIGUSR2, [](int signo) { throw RaisedBy{signo}; });
  // SIGINT has a recorder but no action set here and must surface as KeyboardInterrupt; SIGUSR2
  // must surface as whatever its action throws.
  for (int signo : {SIGINT, SIGUSR2}) {
    pid_t helper = testing::signal_later(signo, 100ms);
    std::vector<PcallTask> tasks{{"R1", [] { blocked_forever(); }},
                                 {"R2", [] { blocked_forever(); }}};
    bool passed_through = false;
    try {
      pcall(std::move(tasks), {.timeout = 60, .grace = 1s});
    } catch (const KeyboardInterrupt&) {
      passed_through = signo == SIGINT;
    } catch (const RaisedBy& raised) {
      passed_through = raised.signo == SIGUSR2;
    }
    EXPECT_TRUE(passed_through) << signo;
    // The helper is a child of this process too and has to be reaped before the check that none
    // are left.
    testing::reap(helper);
    testing::expect_no_children_left();
  }
}

TEST_F(PcallTest, AFailureRightAfterAForkStillEndsThatChild) {
  // Logging the new child's pid fails with something the log handlers do not contain.
  struct Refused {};
  class RefusingHandler : public Handler {
    void emit(const LogRecord&) override { throw Refused{}; }
  };
  test_support::ScopedLoggerState logger_state(kPcallLogger);
  // The pid is logged at debug level; at a higher level the handler would not be called and
  // nothing would throw.
  get_logger(kPcallLogger).set_level(kDebug);
  get_logger(kPcallLogger).add_handler(std::make_shared<RefusingHandler>());
  EXPECT_THROW(pcall({{"R1", [] { blocked_forever(); }}}, {.timeout = 30, .grace = 50ms}), Refused);
  // The fixture checks that the child was ended and reaped.
}

TEST_F(PcallTest, ASignalRecordedWhileTheTasksRanIsDecidedEvenWhenAllHaveEnded) {
  install_signal_recorder(SIGUSR2);
  set_signal_action(SIGUSR2, [](int signo) { throw RaisedBy{signo}; });
  // The signal arrives, and the only task ends, before the call starts waiting (as when a
  // Control-C to the whole group ends the children too).
  class SignalAfterTheTaskEnded : public Handler {
    void emit(const LogRecord&) override {
      ::raise(SIGUSR2);
      // WNOWAIT waits for the task to end but leaves it unreaped, so pcall() can still collect its
      // exit status.
      siginfo_t ended{};
      ::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT);
    }
  };
  test_support::ScopedLoggerState logger_state(kPcallLogger);
  get_logger(kPcallLogger).set_level(kDebug);
  get_logger(kPcallLogger).add_handler(std::make_shared<SignalAfterTheTaskEnded>());
  // Were the signal not decided first, the call would return normally for the successful task and
  // throw PcallError for the one exiting with 3.
  for (bool task_fails : {false, true}) {
    try {
      pcall({{"R1", [task_fails] {
                if (task_fails) throw ExitRequest{3};
              }}});
      ADD_FAILURE() << "the call went on past the signal; task fails: " << task_fails;
    } catch (const RaisedBy& raised) {
      EXPECT_EQ(raised.signo, SIGUSR2);
    }
  }
}

TEST_F(PcallTest, ChildrenDieWithTheCaller) {
  // Orphans come to this process, which can then see how they ended and reap them.
  struct Subreaper {
    Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  Lines lines;
  ChildProcess caller = fork_child([&lines] {
    pcall({{"R1", [&lines] {
              lines.write(std::to_string(::getpid()));
              blocked_forever();
            }}});
    return 0;
  });
  // Wait for the task's pid, then kill its caller without a chance to clean up.
  std::string task_pid = lines.read_line();
  ASSERT_FALSE(task_pid.empty());
  caller.kill();
  ASSERT_TRUE(caller.wait(60s));
  ChildProcess orphan(std::stoi(task_pid));  // ours since its caller was reaped
  EXPECT_TRUE(orphan.wait(60s)) << "the task outlived its caller";
  // Nothing in this test signals the task itself; the SIGKILL comes from the parent-death signal
  // pcall() asks for at the fork.
  EXPECT_EQ(orphan.term_signal(), SIGKILL);
  orphan.reap_or_kill();
}

TEST_F(PcallTest, RefusesBadTimeOutsAndAProcessWithMoreThanOneThread) {
  // Zero and -1 fail the check for a positive value, NaN and infinity the one for a finite value.
  for (double timeout : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
    try {
      pcall({{"R1", [] {}}}, {.timeout = timeout});
      ADD_FAILURE() << timeout;
    } catch (const InvalidValueError& error) {
      EXPECT_THAT(error.message(), HasSubstr("timeout must be a positive number of seconds"));
    }
  }

  std::promise<void> stop;
  // Blocks on the future so that the thread is still alive when pcall() counts: this one and the
  // main thread make 2.
  std::thread other([done = stop.get_future()] { done.wait(); });
  try {
    pcall({{"R1", [] {}}});
    ADD_FAILURE() << "forked with two threads";
  } catch (const Error& error) {
    EXPECT_THAT(error.message(), HasSubstr("runs 2 threads"));
  }
  // Must come before the join, which would otherwise wait forever for a blocked thread.
  stop.set_value();
  other.join();
  // The fixture checks that nothing was forked.
}

}  // namespace
}  // namespace varnit
