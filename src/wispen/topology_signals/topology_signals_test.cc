/*
 * Tests the signal decision end to end in forked children, because routing, registry and exit
 * hooks belong to the whole process. Each scenario registers fake workers, raises real signals and
 * writes what happens to a transcript, which the parent compares once the child has ended. Log
 * records and warnings go to the same transcript, so the comparison also fixes their order
 * relative to the outcomes. Workers are held by shared pointers inside the scenario; dropping one
 * empties its registry slot.
 */
#include "wispen/topology_signals/topology_signals.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <asio.hpp>
#include <csignal>
#include <functional>
#include <string>

#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/testbed.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/support/bringup_globals.h"
#include "wispen/worker/worker.h"

namespace wispen::topology_signals {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using varnit::testing::note;
using varnit::testing::run_transcribed;
using varnit::testing::ScenarioEnd;
using varnit::testing::transcript_fd;

// Writes each record's message, up to its first line break (literal or not), with a prefix.
class TranscriptHandler : public varnit::Handler {
 public:
  explicit TranscriptHandler(std::string prefix) : prefix_(std::move(prefix)) {}
  void emit(const varnit::LogRecord& record) override {
    std::string_view message = record.message;
    // An absent break is npos, the largest value, so the minimum is the earlier break, or the
    // whole message when there is none. Cutting there drops the stack and worker list that follow
    // a console heading, which would differ between runs.
    message = message.substr(0, std::min(message.find("\\n"), message.find('\n')));
    note(prefix_ + std::string(message));
  }

 private:
  std::string prefix_;
};

// Runs `body` in a forked child (see run_transcribed) with the module's log (debug) and the
// warnings in the transcript.
ScenarioEnd run_scenario(const std::function<void()>& body) {
  // The logging setup happens inside the child, so the test process keeps its own levels and
  // handlers.
  return run_transcribed([&] {
    varnit::Logger& logger = varnit::get_logger(kTopologySignalsLogger);
    // The decisions are logged at debug level and would be missing from the transcript at a higher
    // one.
    logger.set_level(varnit::kDebug);
    logger.add_handler(std::make_shared<TranscriptHandler>("log: "));
    varnit::enable_warnings_to_log();
    varnit::get_logger(varnit::kWarningsLoggerName)
        .add_handler(std::make_shared<TranscriptHandler>("warning: "));
    body();
  });
}

// A bring-up worker as the handlers see it; notes its teardowns.
class FakeInstance : public utils::BringUpInstance {
 public:
  FakeInstance(std::string name, bool shutting_down, bool teardown_fails = false)
      : name_(std::move(name)), shutting_down_(shutting_down), teardown_fails_(teardown_fails) {}
  bool shutting_down() const override { return shutting_down_; }
  void tear_down_topology() override {
    note("teardown " + name_);
    // Set before the possible throw, so a worker whose teardown failed also counts as shutting
    // down.
    shutting_down_ = true;
    if (teardown_fails_) throw varnit::InvalidValueError("teardown of " + name_ + " failed");
  }
  void set_shutting_down(bool value) { shutting_down_ = value; }

 private:
  std::string name_;
  bool shutting_down_;
  bool teardown_fails_;
};

// Registers one fake per state: 'a' active, 's' shutting down, 'g' gone (an empty slot). The
// returned objects keep the slots that are not gone alive.
std::vector<std::shared_ptr<FakeInstance>> register_instances(std::string_view states) {
  std::vector<std::shared_ptr<FakeInstance>> alive;
  for (size_t i = 0; i < states.size(); ++i) {
    // Names follow the slot positions: "sa" gives "#0", shutting down, and "#1", active.
    auto instance = std::make_shared<FakeInstance>(fmt::format("#{}", i), states[i] == 's');
    utils::register_bringup_instance(instance);
    // A 'g' worker loses its only owner at the end of this iteration, while its weak pointer stays
    // in the registry as an expired slot.
    if (states[i] != 'g') alive.push_back(instance);
  }
  return alive;
}

// Decides a recorded `signum` at a safe point and notes the outcome.
void deliver_and_note(int signum) {
  ::raise(signum);
  try {
    // raise() returns after the handler has recorded the signal, so the decision happens here and
    // not inside the handler.
    varnit::check_signals();
    note(fmt::format("{}: went on", get_signame(signum)));
  } catch (const SignalError& error) {
    note(fmt::format("{}: raised {} {}", get_signame(signum), error.signum(), error.what()));
  } catch (...) {
    // Names any other failure by its kind, so that a wrong exception shows up as a transcript
    // difference instead of ending the child.
    note(fmt::format("{}: raised {}", get_signame(signum),
                     varnit::kind_name(std::current_exception())));
  }
}

using TopologySignalsTest = varnit::testing::ProcessTest;

TEST_F(TopologySignalsTest, HandlerDecidesByTheRegisteredWorkersInOrder) {
  struct Case {
    const char* name;
    std::string states;
    std::vector<int> signals;
    std::string transcript;  // "{pid}" stands for the scenario's process id
  };
  // The states string gives one letter per slot, in registry order. Log lines carry the signal
  // number (on Linux 2 for SIGINT, 12 for SIGUSR2, 15 for SIGTERM), while the outcome lines carry
  // the name.
  const Case cases[] = {
      {"no workers: every routed signal is swallowed", "",
       std::vector<int>(std::begin(kRoutedSignals), std::end(kRoutedSignals)),
       "SIGUSR2: went on\nSIGHUP: went on\nSIGINT: went on\nSIGQUIT: went on\nSIGABRT: went on\n"
       "SIGPIPE: went on\nSIGTERM: went on\nSIGBUS: went on\nSIGSYS: went on\nSIGTRAP: went on\n"},
      {"two workers: the debugger once for each",
       "aa",
       {SIGQUIT},
       "log: Received SIGQUIT : entering debugger\n"
       "log: Debugger entered : process {pid} stopped.\n"
       "log: Received SIGQUIT : entering debugger\n"
       "log: Debugger entered : process {pid} stopped.\n"
       "SIGQUIT: went on\n"},
      {"first shutting down: a warning, then the second raises",
       "sa",
       {SIGTERM},
       "warning: UserWarning: Ignoring received 15 signal -- shutting down already\n"
       "log: Received 15 signal\n"
       "SIGTERM: raised 15 SIGNAL RECEIVED: SIGTERM\n"},
      {"all shutting down: one warning each, but SIGUSR2 still raises",
       "ss",
       {SIGTERM, SIGUSR2},
       "warning: UserWarning: Ignoring received 15 signal -- shutting down already\n"
       "warning: UserWarning: Ignoring received 15 signal -- shutting down already\n"
       "SIGTERM: went on\n"
       "log: Received exit signal due to async exception (SIGUSR2)\n"
       "SIGUSR2: raised 12 SIGNAL RECEIVED: SIGUSR2\n"},
      {"empty slots are skipped",
       "gag",
       {SIGINT},
       "log: Received 2 signal\nSIGINT: raised 2 SIGNAL RECEIVED: SIGINT\n"},
      {"only empty slots: even SIGUSR2 is swallowed", "g", {SIGUSR2}, "SIGUSR2: went on\n"},
  };
  for (const Case& c : cases) {
    ScenarioEnd end = run_scenario([&c] {
      load_topology_signals_module();
      // The result must be held to the end of the scenario; discarding it would empty the slots
      // and every signal would be swallowed.
      auto alive = register_instances(c.states);
      install_signal_handlers();
      for (int signum : c.signals) deliver_and_note(signum);
    });
    EXPECT_EQ(end.exit_code, 0) << c.name;
    std::string expected = c.transcript;
    // The process id is known only after the run. Each pass replaces the five characters of
    // "{pid}" with digits, so the search runs out of matches and the loop ends.
    for (size_t at; (at = expected.find("{pid}")) != std::string::npos;) {
      expected.replace(at, 5, std::to_string(end.pid));
    }
    EXPECT_EQ(end.transcript, expected) << c.name;
  }
}

TEST_F(TopologySignalsTest, InstalledHandlersTurnSignalsIntoSignalErrorAtRuntimeWaits) {
  ScenarioEnd end = run_scenario([] {
    load_topology_signals_module();
    auto workers = register_instances("a");
    install_signal_handlers();
    install_signal_handlers();  // again: the same routing

    // Control-C in a wait: SignalError, not KeyboardInterrupt.
    pid_t helper = varnit::testing::signal_later(SIGINT, 20ms);
    try {
      // The minute is only an upper bound: the signal comes after about 20 ms, and the exception
      // must cut the sleep short.
      varnit::interruptible_sleep(60s);
      note("sleep: ended");
    } catch (const SignalError& error) {
      note(fmt::format("sleep: {}", error.what()));
    }
    // Collects the helper process before the second half, so it is not left behind as a zombie.
    varnit::testing::reap(helper);

    // Shutting down: the wait goes on to its end.
    workers[0]->set_shutting_down(true);
    ::raise(SIGTERM);
    // SIGTERM is already recorded when the sleep starts. Its decision only warns, because the
    // worker is shutting down, and so the sleep must finish normally.
    varnit::interruptible_sleep(1ms);
    note("sleep: ended");
  });
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.transcript,
            "log: Received 2 signal\n"
            "sleep: SIGNAL RECEIVED: SIGINT\n"
            "warning: UserWarning: Ignoring received 15 signal -- shutting down already\n"
            "sleep: ended\n");
}

TEST_F(TopologySignalsTest, TheDocumentedLoopWatcherDecidesOnTheLoopAndLeavesTheRuntimePipe) {
  ScenarioEnd end = run_scenario([] {
    load_topology_signals_module();
    auto workers = register_instances("a");
    install_signal_handlers();
    std::exception_ptr failure;
    {
      // The scope destroys the loop and its descriptor before the runtime's own pipe is examined
      // below.
      asio::io_context loop;
      // release() gives up ownership, leaving the asio object as the only one to close the
      // duplicate.
      asio::posix::stream_descriptor watch(loop, dup_signal_wakeup_fd().release());
      // A named std::function lets the completion handler start the next wait. It is captured by
      // reference and so has to outlive loop.run().
      std::function<void()> arm = [&] {
        // This waits for readiness and reads nothing; decide_recorded_signals() empties the pipe.
        watch.async_wait(asio::posix::descriptor_base::wait_read, [&](std::error_code ec) {
          if (ec) return;
          failure = decide_recorded_signals();
          note(fmt::format("watcher: {}", failure ? "a failure" : "nothing to raise"));
          // Re-armed only when nothing was raised. After a failure no wait is pending, so the loop
          // runs out of work and run() returns.
          if (!failure) arm();
        });
      };
      arm();
      // The console's signal first (decided without a failure), then SIGTERM.
      asio::post(loop, [] { ::raise(SIGUSR1); });
      // The delay lets the watcher decide SIGUSR1 and re-arm first, so the two signals give two
      // separate watcher calls.
      asio::steady_timer later(loop, 10ms);
      later.async_wait([](std::error_code) { ::raise(SIGTERM); });
      loop.run();
    }
    try {
      std::rethrow_exception(failure);
    } catch (const SignalError& error) {
      note(fmt::format("loop ended with {}", error.what()));
    }
    // The loop's descriptor object closed only its duplicate.
    ::raise(SIGHUP);
    try {
      std::vector<pollfd> wakeup{{varnit::signal_wakeup_fd(), POLLIN, 0}};
      // A zero timeout only looks. The result 1 shows that the runtime's descriptor is still open
      // and that SIGHUP's byte arrived in it; nothing is consumed, so the sleep below still
      // decides the signal.
      note(fmt::format("runtime pipe ready: {}", ::poll(wakeup.data(), 1, 0)));
      varnit::interruptible_sleep(60s);
    } catch (const SignalError& error) {
      note(fmt::format("sleep: {}", error.what()));
    }
  });
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.transcript,
            "log: Signal recieved : entering wispen shell.\n"
            "watcher: nothing to raise\n"
            "log: Received 15 signal\n"
            "watcher: a failure\n"
            "loop ended with SIGNAL RECEIVED: SIGTERM\n"
            "runtime pipe ready: 1\n"
            "log: Received 1 signal\n"
            "sleep: SIGNAL RECEIVED: SIGHUP\n");
}

// A cleaner that tells the test it runs, then waits (at a safe point) until the test lets it end.
class WaitingCleaner : public BaseCleaner {
 public:
  WaitingCleaner(int ready_fd, int go_fd)
      : BaseCleaner(varnit::Map{}), ready_(ready_fd), go_(go_fd) {}
  void clean(const CleanArguments&) override {
    if (::write(ready_, "r", 1) != 1) throw varnit::OsError("cannot say ready");
    std::vector<pollfd> go{{go_, POLLIN, 0}};
    // There is no time limit, and a result of 0 means the descriptor is not ready, so the wait
    // starts again. Signals are decided inside this call, which is where the worker opens its
    // console.
    while (varnit::interruptible_poll(go, std::nullopt) == 0) {
    }
    note("clean: done");
  }
  std::string class_name() const override { return "WaitingCleaner"; }

 private:
  // Borrowed descriptors: the cleaner does not close them.
  int ready_, go_;
};

struct NotingQueue : OutcomeQueue {
  void put(const CleanOutcome& outcome) override {
    note(fmt::format("outcome {}: {}", outcome.device_name, outcome.error ? "failed" : "passed"));
  }
};

TEST_F(TopologySignalsTest, SigusrOneOpensTheConsoleAndLeavesACleanWorkerRunning) {
  ScenarioEnd end = run_scenario([] {
    load_topology_signals_module();
    // One active and one stopping worker. SIGUSR1 does not walk the registry, so neither state may
    // change the outcome: the console opens once.
    auto workers = register_instances("as");

    // In the loading process: without a foreground terminal the diagnostics go to the log.
    ::raise(SIGUSR1);
    varnit::check_signals();
    note("main: went on");

    // "ready" carries a byte from the worker to this process, and "go" one in the other direction.
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw varnit::OsError("pipe");
    WispenWorker worker(WispenWorkerArgs{
        .cleaner = std::make_shared<WaitingCleaner>(ready[1], go[0]),
        .device = varnit::Device::create("R1", varnit::Value::map({}), varnit::Map{}),
        .queue = std::make_shared<NotingQueue>(),
    });
    worker.start();
    char byte;
    // Blocks until the cleaner is running, so the signal below cannot arrive before the worker has
    // reached clean().
    if (::read(ready[0], &byte, 1) != 1) throw varnit::OsError("the worker never got ready");
    worker.process().send_signal(SIGUSR1);
    // Sent after the signal, so the cleaner is still waiting when SIGUSR1 is sent and cannot
    // finish beforehand.
    if (::write(go[1], "g", 1) != 1) throw varnit::OsError("cannot let the worker go");
    worker.process().reap_or_kill(60s);
    // A worker killed by the signal would have no exit code and would show as -1 with a signal
    // number other than 0.
    note(fmt::format("worker: exit code {}, signal {}", worker.process().exit_code().value_or(-1),
                     worker.process().term_signal().value_or(0)));
  });
  EXPECT_EQ(end.exit_code, 0);
  std::string console = "log: Signal recieved : entering wispen shell.\n";
  // The console line appears twice, once from the loading process and once from the worker, which
  // then finishes its clean and reports a pass.
  EXPECT_EQ(end.transcript, console + "main: went on\n" + console +
                                "clean: done\n"
                                "outcome R1: passed\n"
                                "worker: exit code 0, signal 0\n");
}

TEST_F(TopologySignalsTest, ExitHookTearsDownEachWorkerOnceAndStopsAtAFailure) {
  struct Case {
    const char* name;
    int installs;
    bool first_fails;
    std::string transcript_start;
  };
  const Case cases[] = {
      {"installed twice: the second run finds every worker shutting down", 2, false,
       "log: In _exit_handler.\nteardown #0\nteardown #3\nlog: In _exit_handler.\n"},
      {"a failing teardown ends the walk", 1, true,
       "log: In _exit_handler.\nteardown #0\nException ignored in exit hook _exit_handler:\n"},
      {"never installed", 0, false, ""},
  };
  for (const Case& c : cases) {
    ScenarioEnd end = run_scenario([&c] {
      load_topology_signals_module();
      ::dup2(transcript_fd, STDERR_FILENO);
      static std::vector<std::shared_ptr<FakeInstance>> alive;  // must outlive the exit hooks
      // The four slots are "#0" active, "#1" stopping, "#2" gone and "#3" active, so a complete
      // walk tears down "#0" and then "#3".
      alive = {std::make_shared<FakeInstance>("#0", false, c.first_fails),
               std::make_shared<FakeInstance>("#1", true)};
      for (const auto& instance : alive) utils::register_bringup_instance(instance);
      utils::register_bringup_instance(std::make_shared<FakeInstance>("#2", false));  // gone
      alive.push_back(std::make_shared<FakeInstance>("#3", false));
      utils::register_bringup_instance(alive.back());
      // Exit hooks and static destructors run in reverse order of registration and construction.
      // The hooks are registered after the static vector exists, so they run while its workers are
      // still alive.
      for (int i = 0; i < c.installs; ++i) _install_exit_handler();
      // std::exit() runs the registered hooks, which _exit() would skip.
      std::exit(0);
    });
    // The code stays 0 even when a teardown fails, because the hook reports the failure and lets
    // the exit go on.
    EXPECT_EQ(end.exit_code, 0) << c.name;
    // Only the start is compared here, since the trace of a failing teardown contains frames that
    // depend on the build.
    EXPECT_EQ(end.transcript.substr(0, c.transcript_start.size()), c.transcript_start) << c.name;
    if (c.first_fails) {
      EXPECT_THAT(end.transcript, HasSubstr("\nInvalidValueError: teardown of #0 failed\n"));
      EXPECT_THAT(end.transcript, Not(HasSubstr("teardown #3")));
    } else {
      // Without a failure the whole transcript must match, which rules out a second teardown in
      // the second run.
      EXPECT_EQ(end.transcript, c.transcript_start) << c.name;
    }
  }
}

}  // namespace
}  // namespace wispen::topology_signals
