// The orchestrator's life cycle, scenario by scenario: each runs in a forked child (it installs
// signal handlers, closes the loop) and is judged by its transcript.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <optional>
#include <stdexcept>

#include "varnit/process/event_loop.h"
#include "varnit/process/signals.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/bringup_worker_base.h"
#include "wispen/bringup_bases/scenario_test_support.h"
#include "wispen/support/exceptions.h"

namespace wispen {
namespace {

using namespace std::chrono_literals;
using test_support::cause_chain;
using test_support::note;
using test_support::run_scenario;
using test_support::transcribe_bases_log;

// Waits on an asio timer; notes a cancellation and lets it end the coroutine.
asio::awaitable<void> wait_for(std::chrono::milliseconds duration) {
  // The timer runs on the executor of the awaiting coroutine, so its completion resumes on the
  // same loop that the orchestrator drives.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  try {
    // With use_awaitable a failed wait is thrown as std::system_error, and a cancelled timer ends
    // that way too. Expiry simply returns, which leaves no note in the transcript.
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
    note("plug-in: cancelled");
    // Rethrowing lets the cancellation unwind the step that awaits this wait. If it were
    // swallowed, the step would carry on and the transcript would go on to "launched" or "torn
    // down".
    throw;
  }
}

// An orchestrator whose coroutines run the steps a scenario gives (the base's when none).
class Scripted : public BringUpWorkerBase {
 public:
  using Step = asio::awaitable<void> (*)(Scripted&);

  // The two notes bracket the step. A step that throws or is cancelled skips the closing one, so
  // "plug-in: launched" in a transcript proves that the step ran to its end.
  asio::awaitable<void> _launch_topology() override {
    note("plug-in: launch");
    // Not a conditional expression: g++ 12 destroys its awaitable twice.
    if (launch) {
      co_await launch(*this);
    } else {
      // The base's coroutine is what a plug-in without an override gets. The transcripts expect it
      // to fail with NotImplementedError.
      co_await BringUpWorkerBase::_launch_topology();
    }
    note("plug-in: launched");
  }
  // Mirrors the launch: "torn down" is noted only when the step returns normally, and the choice
  // between script and base is made anew at each call.
  asio::awaitable<void> _tear_down_topology() override {
    note("plug-in: teardown");
    if (teardown) {
      co_await teardown(*this);
    } else {
      co_await BringUpWorkerBase::_tear_down_topology();
    }
    note("plug-in: torn down");
  }

  // A teardown override that fails before the base's when `teardown_refusal` is set.
  using BringUpWorkerBase::tear_down_topology;
  // This override would hide the base's other overload, so the using-declaration above keeps the
  // call without an argument available to the scenarios.
  void tear_down_topology(bool raise_stored_exception) override {
    // Throws outside any coroutine, before the base has logged or closed anything. A refusal
    // therefore tests the failure of the operation itself, where a failing teardown step tests the
    // failure of the coroutine.
    if (teardown_refusal) throw varnit::InvalidValueError(*teardown_refusal);
    BringUpWorkerBase::tear_down_topology(raise_stored_exception);
  }

  // Steps are plain function pointers and cannot capture, so a step reaches the orchestrator
  // through its Scripted& parameter. Null selects the base's coroutine.
  Step launch = nullptr;
  Step teardown = nullptr;
  // An engaged optional holding "" still refuses, with an empty message; only nullopt lets the
  // base's teardown run.
  std::optional<std::string> teardown_refusal;
};

// The co_return makes this a coroutine that completes without suspending.
asio::awaitable<void> succeed(Scripted&) { co_return; }

// Fails with an exception of the library's own kind, which is stored as it is.
asio::awaitable<void> fail_invalid(Scripted&) {
  throw varnit::InvalidValueError("no such image");
  // Never reached, but needed: a co_ keyword is what makes the function a coroutine. Without it
  // the throw would happen when the step is called, not when its awaitable is awaited.
  co_return;
}

// Fails with an exception from outside the library's hierarchy, to show how the life cycle wraps a
// foreign type: the transcript expects std::runtime_error('plain failure').
asio::awaitable<void> fail_plain(Scripted&) {
  throw std::runtime_error("plain failure");
  co_return;
}

// An empty message exercises the log formats that have no text to show.
asio::awaitable<void> fail_empty(Scripted&) {
  throw varnit::InvalidValueError("");
  co_return;
}

// Its message differs from those of the launch failures, so a cause chain shows which of the two
// came last.
asio::awaitable<void> fail_teardown(Scripted&) {
  throw varnit::InvalidValueError("teardown failed");
  co_return;
}

// Reports a failure without throwing. The step ends normally, so the life cycle can notice the
// failure only by looking at what is stored.
asio::awaitable<void> store_and_return(Scripted& self) {
  self._store_exception(std::make_exception_ptr(varnit::InvalidValueError("stored by plug-in")));
  co_return;
}

// Stores the failure it is handling, then lets it go on: the life cycle stores it once more.
asio::awaitable<void> store_and_rethrow(Scripted& self) {
  try {
    throw varnit::InvalidValueError("seen twice");
  } catch (...) {
    // The pointer refers to the exception being handled, and the bare throw below lets that same
    // one continue. The life cycle thus meets the same failure twice, not two alike.
    self._store_exception(std::current_exception());
    throw;
  }
  co_return;
}

// The signal is a template parameter because a Step cannot capture. Each instantiation, such as
// signal_then_wait<SIGTERM>, is a separate function with the required signature.
template <int Signal>
asio::awaitable<void> signal_then_wait(Scripted&) {
  ::raise(Signal);
  // The wait is far longer than the test needs. It is meant to be cut short by the cancellation;
  // an undelivered one would show as a 30 s delay and a missing "cancelled" line.
  co_await wait_for(30s);
}

// Sends itself SIGTERM, then waits a moment, long enough for the signal's decision.
asio::awaitable<void> sigterm_then_pause(Scripted&) {
  ::raise(SIGTERM);
  // Here the wait is expected to run out: during a teardown SIGTERM only warns, so the step must
  // resume and finish.
  co_await wait_for(50ms);
}

// Sends itself SIGTERM and ignores the cancellation that follows.
asio::awaitable<void> sigterm_ignoring_cancellation(Scripted&) {
  // Must come before the raise, so that the cancellation finds the coroutine already deaf to it.
  // The state also covers the wait_for awaited below, which is why no "plug-in: cancelled" is
  // expected.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  ::raise(SIGTERM);
  // Outlasts the 100 ms cancellation_wait by far, so the life cycle has to give up on the
  // coroutine instead of seeing it end.
  co_await wait_for(30s);
}

// Builds an orchestrator from two steps, where null means the base's coroutine. The arguments
// default to an unnamed, ordinary run; scenarios override single fields by designated
// initializers.
std::shared_ptr<Scripted> make_scripted(Scripted::Step launch, Scripted::Step teardown,
                                        BringUpWorkerArgs args = {}) {
  auto made = make_bringup_worker<Scripted>(args);
  made->launch = launch;
  made->teardown = teardown;
  // Bounds how long a cancelled coroutine may take to end. It is short so that the scenario
  // ignoring its cancellation stays quick, and it appears in that scenario's warning as "0.1 s".
  made->cancellation_wait = 100ms;
  return made;
}

// Runs `operation` and notes how it ended.
template <typename Operation>
void note_outcome(const char* name, Operation operation) {
  // Catching everything turns an exception into a transcript line and lets the scenario continue,
  // so one transcript can cover several calls.
  try {
    operation();
    note(std::string(name) + ": returned");
  } catch (...) {
    // The chain is written newest first, each cause after " <- ": "BringupWorkerException <- B <-
    // A" means that B was raised on top of A.
    note(std::string(name) + ": raised " + cause_chain(std::current_exception()));
  }
}

// Each line gets a newline, the last one included, so joined pieces can be concatenated with one
// another and with literal text. An empty list gives an empty string.
std::string join(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) text += std::string(line) + "\n";
  return text;
}

class LifeCycleTest : public test_support::BringUpTest {};

// Walks through the whole successful cycle with debug lines included: handlers are installed
// before the plug-in's launch starts, and the server is asked to stop after the topology is down.
TEST_F(LifeCycleTest, LaunchAndTeardownThatSucceed) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(succeed, succeed);
    transcribe_bases_log();
    // Holding the loop keeps it alive after its teardown, so it can still be asked whether it is
    // closed, and a new loop cannot be mistaken for it by reusing its address.
    std::shared_ptr<varnit::EventLoop> loop = made->event_loop;
    note_outcome("launch", [&] { made->launch_topology(); });
    if (made->launch_topology_task && made->launch_topology_task->done) note("launch task: done");
    if (varnit::has_signal_recorder(SIGTERM)) note("signal handlers: installed");
    note_outcome("teardown", [&] { made->tear_down_topology(); });
    if (made->shutting_down() && loop->is_closed()) note("shutting down, loop closed");
    // Once the orchestrator's loop is closed, asking for an event loop must give a fresh one.
    if (varnit::get_event_loop() != loop) note("next loop: a new one");
    // A repeated teardown must be harmless: the expected lines hold no second "Tearing down
    // topology...", only another stop request.
    note_outcome("teardown again", [&] { made->tear_down_topology(); });
  });
  EXPECT_EQ(transcript,
            join({"INFO: Launching topology...", "DEBUG: Installing signal handlers...",
                  "plug-in: launch", "plug-in: launched", "INFO: Topology has been launched.",
                  "launch: returned", "launch task: done", "signal handlers: installed",
                  "INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
                  "INFO: Topology has been torn down.", "server: stop requested",
                  "teardown: returned", "shutting down, loop closed", "next loop: a new one",
                  "server: stop requested", "teardown again: returned", "descendants: none"}));
}

// Checks that a failed launch tears down by itself and then raises one user exception whose cause
// is the newest stored failure, older ones following as causes.
TEST_F(LifeCycleTest, FailedLaunchesAreTornDownAndRaisedAsTheUserExceptionOfTheNewestFailure) {
  struct Case {
    const char* name;
    Scripted::Step launch;
    Scripted::Step teardown;
    std::string transcript;
  };
  // Take the fourth case: the launch stores std::runtime_error('plain failure'), then the teardown
  // stores InvalidValueError('teardown failed') on top. The chain reads BringupWorkerException,
  // teardown failure, plain failure. In the first case the step returns, so "launched" appears,
  // but "Topology has been launched." does not.
  const Case cases[] = {
      {"the plug-in stores a failure and returns: nothing more of the launch runs",
       store_and_return, succeed,
       join({"plug-in: launch",
             "ERROR: The following exception was stored : InvalidValueError('stored by plug-in')",
             "plug-in: launched", "INFO: Tearing down topology...", "plug-in: teardown",
             "plug-in: torn down", "INFO: Topology has been torn down.", "server: stop requested",
             "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError('stored by plug-in')"})},
      {"the launch raises", fail_invalid, succeed,
       join({"plug-in: launch",
             "ERROR: The following exception was stored : InvalidValueError('no such image')",
             "INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
             "INFO: Topology has been torn down.", "server: stop requested",
             "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError('no such image')"})},
      {"a plug-in overriding neither coroutine: the teardown's failure on top", nullptr, nullptr,
       join({"plug-in: launch", "ERROR: The following exception was stored : NotImplementedError()",
             "INFO: Tearing down topology...", "plug-in: teardown",
             "ERROR: The following exception was stored : NotImplementedError()",
             "server: stop requested", "server: stop requested",
             "launch: raised BringupWorkerException <- NotImplementedError() <- "
             "NotImplementedError()"})},
      {"a plain std::exception is wrapped, keeping kind and message, and chained", fail_plain,
       fail_teardown,
       join({"plug-in: launch",
             "ERROR: The following exception was stored : std::runtime_error('plain failure')",
             "INFO: Tearing down topology...", "plug-in: teardown",
             "ERROR: The following exception was stored : InvalidValueError('teardown failed')",
             "server: stop requested", "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError('teardown failed') <- "
             "std::runtime_error('plain failure')"})},
      {"a failure stored by the plug-in and again by the launch is stored once, logged twice",
       store_and_rethrow, succeed,
       join({"plug-in: launch",
             "ERROR: The following exception was stored : InvalidValueError('seen twice')",
             "ERROR: The following exception was stored : InvalidValueError('seen twice')",
             "INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
             "INFO: Topology has been torn down.", "server: stop requested",
             "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError('seen twice')"})},
  };
  for (const Case& c : cases) {
    std::string transcript = run_scenario([&c] {
      auto made = make_scripted(c.launch, c.teardown);
      transcribe_bases_log();
      // Drops the debug lines, such as "Installing signal handlers...", which the first test
      // already covers.
      bases_logger().set_level(varnit::kInfo);
      note_outcome("launch", [&] { made->launch_topology(); });
      // Raising must also clear the stored failure. No expected transcript holds this note, so a
      // leftover would fail the case.
      if (made->_loop_stored_exception) note("still stored");
      // The teardown ran once: a second one only asks the server to stop.
      note_outcome("teardown", [&] { made->tear_down_topology(); });
    });
    // Adds what the cases share: the opening log line, then the explicit second teardown, which
    // contributes one more stop request and returns without raising the launch's failure again.
    std::string expected = "INFO: Launching topology...\n" + c.transcript +
                           "server: stop requested\nteardown: returned\ndescendants: none\n";
    EXPECT_EQ(transcript, expected) << c.name;
  }
}

// Entering the orchestrator or running in job-runner mode adds error lines for each failure, and
// one for the cause of the user exception, without changing what is raised.
TEST_F(LifeCycleTest, FailuresAreAlsoLoggedWhenEnteredOrInJobRunnerMode) {
  struct Case {
    const char* name;
    bool entered;
    bool plindo;
    Scripted::Step launch;
    Scripted::Step teardown;
    // nullopt leaves the teardown alone, text makes it refuse with that message, and "" makes it
    // refuse without one.
    std::optional<std::string> teardown_refusal;
    std::string transcript;  // after "plug-in: launch"
  };
  // The wordings differ by source. A failing teardown coroutine logs "due to exception : " even
  // when the text is empty, whereas a failing operation logs "due to an exception : " with text
  // and "due to an exception." without. A refused operation also never reaches the base's
  // teardown, so its cases show one stop request instead of two.
  const Case cases[] = {
      {"entered: the launch's failure, then the user exception's cause", true, false, fail_invalid,
       succeed, std::nullopt,
       join({"ERROR: launch_topology failed due to an exception : no such image",
             "ERROR: The following exception was stored : InvalidValueError('no such image')",
             "INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
             "INFO: Topology has been torn down.", "server: stop requested", "ERROR: no such image",
             "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError('no such image')"})},
      {"job-runner mode, failures without text", false, true, fail_empty, fail_empty, std::nullopt,
       join({"ERROR: launch_topology failed due to an exception.",
             "ERROR: The following exception was stored : InvalidValueError()",
             "INFO: Tearing down topology...", "plug-in: teardown",
             "ERROR: tear_down_topology failed due to exception : ",
             "ERROR: The following exception was stored : InvalidValueError()",
             "server: stop requested", "ERROR: ", "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError() <- "
             "InvalidValueError()"})},
      {"entered: the teardown operation itself fails", true, false, fail_invalid, succeed,
       "teardown refused",
       join({"ERROR: launch_topology failed due to an exception : no such image",
             "ERROR: The following exception was stored : InvalidValueError('no such image')",
             "ERROR: tear_down_topology failed due to an exception : teardown refused",
             "ERROR: The following exception was stored : InvalidValueError('teardown refused')",
             "ERROR: teardown refused", "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError('teardown refused') <- "
             "InvalidValueError('no such image')"})},
      {"job-runner mode: the teardown operation fails without text", false, true, fail_invalid,
       succeed, "",
       join({"ERROR: launch_topology failed due to an exception : no such image",
             "ERROR: The following exception was stored : InvalidValueError('no such image')",
             "ERROR: tear_down_topology failed due to an exception.",
             "ERROR: The following exception was stored : InvalidValueError()",
             "ERROR: ", "server: stop requested",
             "launch: raised BringupWorkerException <- InvalidValueError() <- "
             "InvalidValueError('no such image')"})},
  };
  for (const Case& c : cases) {
    std::string transcript = run_scenario([&c] {
      auto made = make_scripted(c.launch, c.teardown, {.topology_name = "lab", .plindo = c.plindo});
      // Set directly because the scenario calls launch_topology itself instead of entering the
      // orchestrator.
      made->called_as_context_mgr = c.entered;
      made->teardown_refusal = c.teardown_refusal;
      transcribe_bases_log();
      bases_logger().set_level(varnit::kInfo);
      note_outcome("launch", [&] { made->launch_topology(); });
    });
    EXPECT_EQ(transcript, "INFO: Launching topology...\nplug-in: launch\n" + c.transcript +
                              "descendants: none\n")
        << c.name;
  }
}

TEST_F(LifeCycleTest, ALaunchWhileATopologyIsUpIsRefusedAndLeavesItUp) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(succeed, succeed, {.topology_name = "lab"});
    // Launched before the log is transcribed, so the first launch contributes only the plug-in's
    // two notes.
    made->launch_topology();
    transcribe_bases_log();
    bases_logger().set_level(varnit::kInfo);
    // note_outcome is not used here because the message contains the topology's name, which has to
    // be replaced before the text can be compared. The refusal is also expected to be a plain
    // Error, not wrapped in BringupWorkerException.
    try {
      made->launch_topology();
      note("second launch: returned");
    } catch (const varnit::Error& e) {
      std::string message = e.message();
      std::string name = made->topology_name.as_text();
      // If the name is absent, the message stays as it is and the comparison with "<topology>"
      // fails, so a message that omits the name is caught.
      if (size_t at = message.find(name); at != std::string::npos) {
        message.replace(at, name.size(), "<topology>");
      }
      note(fmt::format("second launch: raised {}('{}')", e.kind(), message));
    }
    // Unlike a failed launch, a refused one must not trigger the automatic teardown; the explicit
    // one below still has a topology to take down.
    if (!made->shutting_down() && !made->event_loop->is_closed()) note("still up");
    note_outcome("teardown", [&] { made->tear_down_topology(); });
  });
  EXPECT_EQ(transcript,
            join({"plug-in: launch", "plug-in: launched",
                  "second launch: raised Error('Topology <topology> is up: it must be torn down "
                  "before another one is launched.')",
                  "still up", "INFO: Tearing down topology...", "plug-in: teardown",
                  "plug-in: torn down", "INFO: Topology has been torn down.",
                  "server: stop requested", "teardown: returned", "descendants: none"}));
}

// The order of the transcript matters: the coroutine is cancelled and ends first, then the signal
// is logged and stored, then the termination failure is stored on top of it, and only then does
// the teardown run.
TEST_F(LifeCycleTest, SigtermDuringTheLaunchIsChainedAndTheTopologyTornDownOnce) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(signal_then_wait<SIGTERM>, succeed);
    transcribe_bases_log();
    note_outcome("launch", [&] { made->launch_topology(); });
  });
  EXPECT_EQ(
      transcript,
      join({"INFO: Launching topology...", "DEBUG: Installing signal handlers...",
            "plug-in: launch", "plug-in: cancelled", "INFO: Received : SIGNAL RECEIVED: SIGTERM",
            "DEBUG: Traceback (most recent call last):",
            "ERROR: The following exception was stored : SignalError('SIGNAL RECEIVED: "
            "SIGTERM')",
            "ERROR: The following exception was stored : TopologyTerminatedDueToSignal('The "
            "topology was terminated due to a signal.')",
            "INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
            "INFO: Topology has been torn down.", "server: stop requested",
            "server: stop requested",
            "launch: raised BringupWorkerException <- TopologyTerminatedDueToSignal('The "
            "topology was terminated due to a signal.') <- SignalError('SIGNAL RECEIVED: "
            "SIGTERM')",
            "descendants: none"}));
}

TEST_F(LifeCycleTest, TheSignalIsAlsoTheContextOfTheTerminationFailure) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(signal_then_wait<SIGHUP>, succeed);
    try {
      made->launch_topology();
    } catch (const exceptions::BringupWorkerException& e) {
      varnit::Error* terminated = error_in(e.cause());
      // The termination failure must name the signal both as its explicit cause and as its
      // context. If either check fails nothing is noted, and the missing "context:" line fails the
      // comparison.
      if (terminated && terminated->cause() == terminated->context()) {
        note("context: " + cause_chain(terminated->context()));
      }
    }
  });
  EXPECT_EQ(transcript,
            "plug-in: launch\nplug-in: cancelled\nplug-in: teardown\nplug-in: torn down\n"
            "server: stop requested\nserver: stop requested\n"
            "context: SignalError('SIGNAL RECEIVED: SIGHUP')\ndescendants: none\n");
}

// The launch must not hang on a plug-in that refuses to stop. After the 0.1 s wait it goes on as
// for any signal: both failures are stored, the teardown runs and the user exception is raised.
TEST_F(LifeCycleTest, ACoroutineIgnoringItsCancellationIsAbandonedWithAWarning) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(sigterm_ignoring_cancellation, succeed);
    transcribe_bases_log();
    // Leaves warnings and errors only, so the abandonment warning stands out and the usual info
    // lines are absent from the expected text.
    bases_logger().set_level(varnit::kWarning);
    note_outcome("launch", [&] { made->launch_topology(); });
    // Read after the launch has raised: the task object stays on the orchestrator and records how
    // its coroutine ended.
    if (made->launch_topology_task->abandoned) note("launch task: abandoned");
  });
  EXPECT_EQ(transcript,
            join({"plug-in: launch",
                  "WARNING: _launch_topology did not end within 0.1 s of its cancellation after a "
                  "signal; it is abandoned.",
                  "ERROR: The following exception was stored : SignalError('SIGNAL RECEIVED: "
                  "SIGTERM')",
                  "ERROR: The following exception was stored : TopologyTerminatedDueToSignal('The "
                  "topology was terminated due to a signal.')",
                  "plug-in: teardown", "plug-in: torn down", "server: stop requested",
                  "server: stop requested",
                  "launch: raised BringupWorkerException <- TopologyTerminatedDueToSignal('The "
                  "topology was terminated due to a signal.') <- SignalError('SIGNAL RECEIVED: "
                  "SIGTERM')",
                  "launch task: abandoned", "descendants: none"}));
}

// Interactive mode changes only the logging. Both runs raise the same chain of termination failure
// over SignalError.
TEST_F(LifeCycleTest, SigintInInteractiveModeIsStoredWithoutErrorLines) {
  for (bool interactive : {true, false}) {
    std::string transcript = run_scenario([interactive] {
      auto made = make_scripted(signal_then_wait<SIGINT>, succeed, {.interactive = interactive});
      transcribe_bases_log();
      bases_logger().set_level(varnit::kInfo);
      note_outcome("launch", [&] { made->launch_topology(); });
    });
    // The only difference between the two runs: interactive mode hides both "was stored" lines,
    // while the info line naming the signal stays.
    std::string stored_lines =
        interactive ? ""
                    : "ERROR: The following exception was stored : SignalError('SIGNAL RECEIVED: "
                      "SIGINT')\n"
                      "ERROR: The following exception was stored : "
                      "TopologyTerminatedDueToSignal('The topology was terminated due to a "
                      "signal.')\n";
    EXPECT_EQ(transcript,
              join({"INFO: Launching topology...", "plug-in: launch", "plug-in: cancelled",
                    "INFO: Received : SIGNAL RECEIVED: SIGINT"}) +
                  stored_lines +
                  join({"INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
                        "INFO: Topology has been torn down.", "server: stop requested",
                        "server: stop requested",
                        "launch: raised BringupWorkerException <- "
                        "TopologyTerminatedDueToSignal('The topology was terminated due to a "
                        "signal.') <- SignalError('SIGNAL RECEIVED: SIGINT')",
                        "descendants: none"}))
        << "interactive " << interactive;
  }
}

// The same kind of event has opposite effects here: SIGUSR2 aborts the teardown, while SIGTERM
// asks for what is already under way and so only warns.
TEST_F(LifeCycleTest, SignalsDuringTheTeardown) {
  struct Case {
    const char* name;
    Scripted::Step teardown;
    std::string transcript;
  };
  // For SIGUSR2 the chain holds SignalError directly, without the TopologyTerminatedDueToSignal
  // link that a signal during a launch adds. For SIGTERM the warning falls between "teardown" and
  // "torn down", which shows that the step was still running when the signal was handled.
  const Case cases[] = {
      {"SIGUSR2 interrupts it: the coroutine is cancelled before the loop closes",
       signal_then_wait<SIGUSR2>,
       join({"plug-in: teardown", "plug-in: cancelled",
             "ERROR: The following exception was stored : SignalError('SIGNAL RECEIVED: SIGUSR2')",
             "server: stop requested", "loop closed",
             "teardown: raised BringupWorkerException <- SignalError('SIGNAL RECEIVED: "
             "SIGUSR2')"})},
      {"SIGTERM is only warned about", sigterm_then_pause,
       join({"plug-in: teardown",
             "WARNING: UserWarning: Ignoring received 15 signal -- shutting down already",
             "plug-in: torn down", "INFO: Topology has been torn down.", "server: stop requested",
             "loop closed", "teardown: returned"})},
  };
  for (const Case& c : cases) {
    std::string transcript = run_scenario([&c] {
      auto made = make_scripted(succeed, c.teardown);
      // Done before the log is transcribed, so the expected text starts with just the launch's two
      // plug-in notes.
      made->launch_topology();
      transcribe_bases_log();
      bases_logger().set_level(varnit::kInfo);
      // The loop is closed before the stored failure is raised.
      std::shared_ptr<varnit::EventLoop> loop = made->event_loop;
      note_outcome("teardown", [&] {
        // The loop is checked inside the operation, on both ways out, so "loop closed" lands
        // before the outcome line. The rethrow then lets note_outcome report the failure.
        try {
          made->tear_down_topology();
        } catch (...) {
          if (loop->is_closed()) note("loop closed");
          throw;
        }
        if (loop->is_closed()) note("loop closed");
      });
    });
    EXPECT_EQ(transcript, "plug-in: launch\nplug-in: launched\nINFO: Tearing down topology...\n" +
                              c.transcript + "descendants: none\n")
        << c.name;
  }
}

TEST_F(LifeCycleTest, HelpModeLaunchesAndTearsDownNothing) {
  // Set before the scenario is forked, so the child starts with this command line.
  command_line({"wispen", "-help"});
  std::string transcript = run_scenario([] {
    auto made = make_scripted(succeed, succeed);
    transcribe_bases_log();
    note_outcome("launch", [&] { made->launch_topology(); });
    if (!varnit::has_signal_recorder(SIGTERM)) note("signal handlers: not installed");
    note_outcome("teardown", [&] { made->tear_down_topology(); });
    // The loop stays open and the orchestrator is not shutting down, because nothing was launched.
    // The teardown call still asks the server to stop.
    if (!made->event_loop->is_closed() && !made->shutting_down()) note("loop open");
  });
  EXPECT_EQ(transcript,
            join({"launch: returned", "signal handlers: not installed", "server: stop requested",
                  "teardown: returned", "loop open", "descendants: none"}));
}

// skip_teardown is set in both runs, but only with plindo does it leave the topology up; otherwise
// the teardown proceeds as usual.
TEST_F(LifeCycleTest, SkipTeardownCountsOnlyInJobRunnerMode) {
  for (bool plindo : {true, false}) {
    std::string transcript = run_scenario([plindo] {
      auto made = make_scripted(succeed, succeed,
                                {.topology_name = "lab", .plindo = plindo, .skip_teardown = true});
      made->launch_topology();
      transcribe_bases_log();
      bases_logger().set_level(varnit::kInfo);
      note_outcome("teardown", [&] { made->tear_down_topology(); });
      if (!made->shutting_down() && !made->event_loop->is_closed()) note("loop open");
      // Not shutting down: a later signal still raises for this object.
      ::raise(SIGTERM);
      // The signal raised just above surfaces at this check. With the topology still up it becomes
      // a SignalError; after a real teardown it is reduced to a warning and the check returns.
      note_outcome("signal", [] { varnit::check_signals(); });
    });
    std::string expected =
        plindo ? join({"WARNING: Topology is not being torn down.  It is now the user's "
                       "responsibility to tear it down manually.",
                       "server: stop requested", "teardown: returned", "loop open",
                       "signal: raised SignalError('SIGNAL RECEIVED: SIGTERM')"})
               : join({"INFO: Tearing down topology...", "plug-in: teardown", "plug-in: torn down",
                       "INFO: Topology has been torn down.", "server: stop requested",
                       "teardown: returned",
                       "WARNING: UserWarning: Ignoring received 15 signal -- shutting down "
                       "already",
                       "signal: returned"});
    EXPECT_EQ(transcript, "plug-in: launch\nplug-in: launched\n" + expected + "descendants: none\n")
        << "plindo " << plindo;
  }
}

// Passing false turns raising off but not the rest: the failure is logged and stored, the server
// is asked to stop and the loop is closed.
TEST_F(LifeCycleTest, ATeardownWithoutRaisingKeepsItsFailureStored) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(succeed, fail_teardown);
    made->called_as_context_mgr = true;  // failures are logged too
    made->launch_topology();
    transcribe_bases_log();
    bases_logger().set_level(varnit::kInfo);
    note_outcome("teardown", [&] { made->tear_down_topology(false); });
    if (made->event_loop->is_closed()) note("loop closed");
    // Here the failure must still be present, whereas a raising call clears it. A caller that
    // passes false has to look at the stored exception to learn of the failure.
    note("stored: " + cause_chain(made->_loop_stored_exception));
  });
  EXPECT_EQ(transcript,
            join({"plug-in: launch", "plug-in: launched", "INFO: Tearing down topology...",
                  "plug-in: teardown",
                  "ERROR: tear_down_topology failed due to exception : teardown failed",
                  "ERROR: The following exception was stored : InvalidValueError('teardown "
                  "failed')",
                  "server: stop requested", "teardown: returned", "loop closed",
                  "stored: InvalidValueError('teardown failed')", "descendants: none"}));
}

// An orchestrator serves one cycle. Its loop is closed by the teardown, so a second launch fails
// before the plug-in's coroutine starts: no second "plug-in: launch" appears, and no second
// teardown runs.
TEST_F(LifeCycleTest, ALaunchAfterTheTeardownFailsOnTheClosedLoop) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(succeed, succeed);
    made->launch_topology();
    made->tear_down_topology();
    transcribe_bases_log();
    bases_logger().set_level(varnit::kInfo);
    note_outcome("launch", [&] { made->launch_topology(); });
  });
  EXPECT_EQ(transcript,
            join({"plug-in: launch", "plug-in: launched", "plug-in: teardown", "plug-in: torn down",
                  "server: stop requested", "INFO: Launching topology...",
                  "ERROR: The following exception was stored : EventLoopError('Event loop is "
                  "closed')",
                  "server: stop requested", "server: stop requested",
                  "launch: raised BringupWorkerException <- EventLoopError('Event loop is "
                  "closed')",
                  "descendants: none"}));
}

// ExitRequest is not an ordinary failure: it asks the process to end with a code, and the life
// cycle lets it through unwrapped.
asio::awaitable<void> exit_request(Scripted&) {
  throw varnit::ExitRequest{4};
  co_return;
}

// Leaves an ordinary failure stored before asking to exit, which sets the two against each other.
asio::awaitable<void> store_then_exit_request(Scripted& self) {
  self._store_exception(std::make_exception_ptr(varnit::InvalidValueError("stored first")));
  throw varnit::ExitRequest{5};
  co_return;
}

// An exit request leaves the launch as it is, with no teardown, unless a failure is already
// stored. In that case the teardown runs and the stored failure is raised instead.
TEST_F(LifeCycleTest, InterruptsPassThroughUnlessAStoredFailureIsRaisedInTheirPlace) {
  std::string transcript = run_scenario([] {
    auto made = make_scripted(exit_request, succeed);
    // Something has to be stored first, since the next step checks what happens when an exit
    // request would be chained onto it: it is raised at once.
    made->_store_exception(std::make_exception_ptr(varnit::InvalidValueError("earlier")));
    // Only a failure of the ordinary kind is chained onto a stored one.
    note_outcome("store an exit request",
                 [&] { made->_store_exception(std::make_exception_ptr(varnit::ExitRequest{3})); });
    // Clears "earlier"; otherwise the first launch would start with a stored failure and raise
    // that instead of exit request 4.
    made->_loop_stored_exception = nullptr;
    try {
      made->launch_topology();
    } catch (const varnit::ExitRequest& request) {
      note("launch: exit request " + std::to_string(request.code));
    }
    if (!made->shutting_down()) note("not torn down");
    // The same orchestrator can launch again because the exit request left its loop open and no
    // topology up.
    made->launch = store_then_exit_request;
    note_outcome("launch", [&] { made->launch_topology(); });
  });
  // Code 5 appears nowhere: the second launch raises 'stored first' in its place, after tearing
  // down. Without a transcribed log only the notes of the plug-in, the server and the scenario are
  // present.
  EXPECT_EQ(transcript,
            join({"store an exit request: raised ExitRequest('3')", "plug-in: launch",
                  "launch: exit request 4", "not torn down", "plug-in: launch", "plug-in: teardown",
                  "plug-in: torn down", "server: stop requested", "server: stop requested",
                  "launch: raised BringupWorkerException <- "
                  "InvalidValueError('stored first')",
                  "descendants: none"}));
}

}  // namespace
}  // namespace wispen
