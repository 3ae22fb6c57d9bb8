// Control-C and a bring-up: the hold, a teardown under way, and a second interrupt.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "closed_port.h"
#include "varnit/core/unique_fd.h"
#include "wispen/bringup_broker/broker_test_support.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {
namespace {

using std::chrono::milliseconds;
using varnit::Value;

class BrokerInterrupt : public testing::BrokerTest {};

struct Delivery {
  milliseconds at;
  pid_t to;
  int signo = SIGINT;
};

// A helper process that sends each signal (SIGINT unless said) to its target at its time (from
// now); returns its pid.
pid_t interrupt_later(std::vector<Delivery> deliveries) {
  pid_t helper = ::fork();
  if (helper == 0) {
    auto start = std::chrono::steady_clock::now();
    for (const Delivery& delivery : deliveries) {
      std::this_thread::sleep_until(start + delivery.at);
      ::kill(delivery.to, delivery.signo);
    }
    ::_exit(0);
  }
  return helper;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(BrokerInterrupt, ControlCEndsTheHoldAndTheTopologyIsTornDownOnce) {
  // Control-C at the terminal reaches the whole process group (both processes); a SIGINT sent to
  // the main process alone reaches only it.
  for (bool whole_group : {true, false}) {
    varnit::forget_run_interrupts();  // each turn is a run of its own
    SCOPED_TRACE(whole_group ? "process group" : "main process only");
    auto broker = make({{"devices", Value::list({"R1"})}, {"interactive", true}});
    broker->enter();
    broker->pre_teardown_settling_time = std::chrono::seconds(0);
    std::vector<Delivery> deliveries{{milliseconds(300), ::getpid()}};
    if (whole_group) deliveries.push_back({milliseconds(300), broker->_svr_process->pid()});
    pid_t helper = interrupt_later(deliveries);
    ::testing::internal::CaptureStdout();
    bool result = broker->exit(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    varnit::testing::reap(helper);
    EXPECT_FALSE(result);
    EXPECT_EQ(out, "*** Press Control-C to take down the testbed.\n");
    std::vector<std::string> done = records();
    EXPECT_EQ(count(done, "teardown"), 1u);
    EXPECT_EQ(count(done, "torn down"), 1u);
    // Reached by the Control-C, the worker tore down itself and says so by its exit code.
    EXPECT_EQ(broker->_svr_process->exit_code(), whole_group ? 128 + SIGINT : 0);
    std::remove((std::string(std::getenv("WISPEN_TEST_RECORD_FILE"))).c_str());
  }
}

TEST_F(BrokerInterrupt, AWorkerThatEndsDuringTheHoldEndsItAsAFailedTeardown) {
  auto broker = make({{"devices", Value::list({"R1"})}, {"interactive", true}});
  broker->enter();
  broker->pre_teardown_settling_time = std::chrono::seconds(0);
  // The worker is killed at the first step of the hold; a hold that missed its end is ended by a
  // Control-C of its own after 50 steps.
  int hold_steps = 0;
  broker->wait_for_worker = [&](varnit::ChildProcess& worker,
                                std::chrono::duration<double> seconds) {
    if (seconds != broker->hold_step) return worker.wait(std::chrono::nanoseconds(0));  // pause
    if (++hold_steps == 1) worker.kill();
    if (hold_steps > 50) throw varnit::KeyboardInterrupt();
    return worker.wait(milliseconds(100));
  };
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(broker->exit(nullptr), exceptions::BringupWorkerException);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_LE(hold_steps, 50);
  EXPECT_EQ(out, "*** Press Control-C to take down the testbed.\n");
  EXPECT_EQ(logged("was killed by signal 9 (SIGKILL) during the hold", varnit::kError), 1u);
  EXPECT_EQ(count(records(), "teardown"), 0u);
}

TEST_F(BrokerInterrupt, AnInteractiveRunWithoutLogicalDevicesIsNotHeld) {
  auto broker = make({{"interactive", true}});
  broker->enter();
  sleeps.clear();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sleeps, std::vector<double>{5.0});  // the pause, and no step of a hold
  EXPECT_TRUE(broker->_svr_process->reaped());
}

TEST_F(BrokerInterrupt, ControlCDuringTheLaunchEndsItAndExitStillEndsWell) {
  // Reaching the worker too, Control-C ends its launch and it tears down and ends on its own;
  // reaching only this process, the worker finishes its launch and is torn down the usual way.
  for (bool whole_group : {true, false}) {
    varnit::forget_run_interrupts();  // each turn is a run of its own
    SCOPED_TRACE(whole_group ? "process group" : "main process only");
    // The worker stays busy after the interrupt, so the broker's call ends with the interrupt
    // rather than with the worker's answer.
    auto broker = make({{"devices", Value::list({"R1"})},
                        {"launch", "slow"},
                        {"launch_ms", 4000},
                        {"teardown", "slow"},
                        {"teardown_ms", 1500}});
    broker->pre_teardown_settling_time = std::chrono::seconds(0);
    // Control-C once the worker serves and launches.
    broker->_start_server();
    broker->bringup_worker = broker->_connect();
    std::vector<Delivery> deliveries{{milliseconds(300), ::getpid()}};
    if (whole_group) deliveries.push_back({milliseconds(300), broker->_svr_process->pid()});
    pid_t helper = interrupt_later(deliveries);
    EXPECT_THROW(broker->launch_topology(), varnit::KeyboardInterrupt);
    varnit::testing::reap(helper);
    EXPECT_FALSE(broker->exit(nullptr));
    EXPECT_EQ(logged("", varnit::kError), 0u);
    EXPECT_EQ(count(records(), "torn down"), 1u);
    EXPECT_EQ(broker->_svr_process->exit_code(), 0);
    std::remove((std::string(std::getenv("WISPEN_TEST_RECORD_FILE"))).c_str());
  }
}

TEST_F(BrokerInterrupt, AWorkerTearingDownAfterAControlCDuringTheCleanIsNoFailedTeardown) {
  // The Control-C reached the run's clean step and the worker; the worker is still tearing down
  // when the broker is left, so the broker's first read of its state meets a server that stopped.
  auto broker =
      make({{"devices", Value::list({"R1"})}, {"teardown", "slow"}, {"teardown_ms", 1500}});
  broker->enter();
  broker->pre_teardown_settling_time = std::chrono::seconds(0);
  pid_t helper = interrupt_later({{milliseconds(0), broker->_svr_process->pid()}});
  varnit::testing::reap(helper);
  varnit::interruptible_sleep(milliseconds(300));
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(logged("", varnit::kError), 0u);
  EXPECT_EQ(count(records(), "torn down"), 1u);
  EXPECT_EQ(broker->_svr_process->exit_code(), 128 + SIGINT);
}

TEST_F(BrokerInterrupt, ControlCDuringTheTeardownWaitsForTheWorkerToFinishIt) {
  for (bool whole_group : {true, false}) {
    varnit::forget_run_interrupts();  // each turn is a run of its own
    SCOPED_TRACE(whole_group ? "process group" : "main process only");
    clear_log();
    auto broker =
        make({{"devices", Value::list({"R1"})}, {"teardown", "slow"}, {"teardown_ms", 1500}});
    // A "minute" of the wait's warnings lasts 100 ms here.
    broker->worker_end_warning_interval = milliseconds(100);
    broker->enter();
    std::vector<Delivery> deliveries{{milliseconds(300), ::getpid()}};
    if (whole_group) deliveries.push_back({milliseconds(300), broker->_svr_process->pid()});
    broker->pre_teardown_settling_time = std::chrono::seconds(0);
    pid_t helper = interrupt_later(deliveries);
    EXPECT_THROW(broker->exit(nullptr), varnit::KeyboardInterrupt);
    varnit::testing::reap(helper);
    // The worker was not stopped, however long it took: it finished its teardown and ended on its
    // own, and the wait said each "minute" that it still waited.
    EXPECT_EQ(broker->_svr_process->exit_code(), 0);
    EXPECT_EQ(count(records(), "torn down"), 1u);
    EXPECT_EQ(logged("", varnit::kError), 0u);
    EXPECT_EQ(logged("still waiting for the bring-up worker to tear down the topology (1 min)",
                     varnit::kWarning),
              1u);
    EXPECT_EQ(logged("still waiting for the bring-up worker to tear down the topology (2 min)",
                     varnit::kWarning),
              1u);
    std::remove((std::string(std::getenv("WISPEN_TEST_RECORD_FILE"))).c_str());
  }
}

TEST_F(BrokerInterrupt, ARunEndingOnAnInterruptIsTornDownAtOnceWithoutPauseOrHold) {
  auto broker = make({{"devices", Value::list({"R1"})}, {"interactive", true}});
  broker->enter();
  sleeps.clear();
  // A hold that should not have started is ended after 20 steps.
  broker->wait_for_worker = [this](varnit::ChildProcess& worker,
                                   std::chrono::duration<double> seconds) {
    sleeps.push_back(seconds.count());
    if (sleeps.size() > 20) throw varnit::KeyboardInterrupt();
    return worker.wait(milliseconds(10));
  };
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(broker->exit(std::make_exception_ptr(varnit::KeyboardInterrupt{SIGTERM})));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sleeps, std::vector<double>{});
  EXPECT_EQ(count(records(), "torn down"), 1u);
  EXPECT_EQ(broker->_svr_process->exit_code(), 0);
  EXPECT_EQ(logged("", varnit::kError), 0u);
}

// After the hold the run waits inside the forwarded teardown: the same contract as every wait for
// a teardown. Without a clock it says each interval that it still waits; a further interrupt
// stops the worker.
TEST_F(BrokerInterrupt, AfterTheHoldTheTeardownIsWaitedForWithAWarningEachInterval) {
  auto broker = make({{"devices", Value::list({"R1"})},
                      {"interactive", true},
                      {"teardown", "slow"},
                      {"teardown_ms", 2500}});
  log_debug();
  broker->worker_end_warning_interval = milliseconds(100);
  broker->enter();
  broker->pre_teardown_settling_time = std::chrono::seconds(0);
  // Control-C to this process alone: the worker tears down as the run asks it to.
  pid_t helper = interrupt_later({{milliseconds(300), ::getpid()}});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(broker->exit(nullptr));
  ::testing::internal::GetCapturedStdout();
  varnit::testing::reap(helper);
  EXPECT_EQ(broker->_svr_process->exit_code(), 0);
  EXPECT_EQ(count(records(), "torn down"), 1u);
  EXPECT_EQ(logged("", varnit::kError), 0u);
  // Said while the forwarded teardown was waited for, before the worker's end was.
  long warning =
      first_logged("still waiting for the bring-up worker to tear down the topology (1 min)");
  EXPECT_GE(warning, 0);
  EXPECT_LT(warning, first_logged("Terminate server invoked on pid"));
}

// While a teardown is waited for, with a hold before it or not, only a further interrupt (a second
// Control-C, or a SIGTERM of the run, which the run takes as one) stops the worker, and says so.
TEST_F(BrokerInterrupt, AFurtherInterruptWhileATeardownIsWaitedForStopsTheWorker) {
  varnit::testing::ScopedInterruptSignal sigterm_interrupts(SIGTERM);  // as the program does
  for (bool held : {false, true}) {
    for (int second : {SIGINT, SIGTERM}) {
      varnit::forget_run_interrupts();  // each turn is a run of its own
      SCOPED_TRACE(std::string(held ? "held, " : "not held, ") + std::to_string(second));
      clear_log();
      varnit::Map kwargs{
          {"devices", Value::list({"R1"})}, {"teardown", "slow"}, {"teardown_ms", 20000}};
      if (held) kwargs.set("interactive", true);
      auto broker = make(kwargs);
      broker->enter();
      broker->pre_teardown_settling_time = std::chrono::seconds(0);
      // Without a hold the first Control-C (at the terminal: the worker gets it too) comes while
      // the teardown is forwarded, and the worker goes on tearing down; with one, it ends the
      // hold, and the second comes while the forwarded teardown is waited for.
      std::vector<Delivery> deliveries{{milliseconds(300), ::getpid()}};
      if (!held) deliveries.push_back({milliseconds(300), broker->_svr_process->pid()});
      deliveries.push_back({milliseconds(held ? 2000 : 700), ::getpid(), second});
      pid_t helper = interrupt_later(deliveries);
      ::testing::internal::CaptureStdout();
      EXPECT_THROW(broker->exit(nullptr), varnit::KeyboardInterrupt);
      ::testing::internal::GetCapturedStdout();
      varnit::testing::reap(helper);
      // Tearing down, the worker ignores SIGTERM: it is killed after the grace period.
      EXPECT_EQ(broker->_svr_process->term_signal(), SIGKILL);
      EXPECT_EQ(count(records(), "torn down"), 0u);
      EXPECT_EQ(logged("Interrupted while waiting for the bringup worker server", varnit::kError),
                1u);
      EXPECT_EQ(logged("did not end after SIGTERM; killing it.", varnit::kError), 1u);
      std::remove((std::string(std::getenv("WISPEN_TEST_RECORD_FILE"))).c_str());
    }
  }
}

// Once the worker is being stopped, yet another Control-C means the user will not wait out the
// grace either: the worker is killed at once, and that Control-C has done all it asks for, so it
// is not left recorded to go off in whatever the run does next.
TEST_F(BrokerInterrupt, AnInterruptInTheGraceAfterSigtermKillsTheWorkerAtOnce) {
  auto broker =
      make({{"devices", Value::list({"R1"})}, {"teardown", "slow"}, {"teardown_ms", 20000}});
  broker->kill_grace = std::chrono::seconds(8);
  broker->enter();
  broker->pre_teardown_settling_time = std::chrono::seconds(0);
  // The first Control-C (at the terminal: the worker gets it too, and goes on tearing down) cuts
  // the forwarded teardown, the second stops the worker, the third comes in the grace.
  pid_t helper = interrupt_later({{milliseconds(300), ::getpid()},
                                  {milliseconds(300), broker->_svr_process->pid()},
                                  {milliseconds(800), ::getpid()},
                                  {milliseconds(2000), ::getpid()}});
  EXPECT_THROW(broker->exit(nullptr), varnit::KeyboardInterrupt);
  varnit::testing::reap(helper);
  EXPECT_EQ(broker->_svr_process->term_signal(), SIGKILL);
  EXPECT_EQ(logged("Interrupted while waiting for the bringup worker server", varnit::kError), 1u);
  EXPECT_EQ(logged("Interrupted again while the bringup worker server", varnit::kError), 1u);
  EXPECT_EQ(logged("did not end after SIGTERM", varnit::kError), 0u) << "the grace was waited out";
  EXPECT_FALSE(varnit::signals_pending());
}

// A teardown request that failed on the connection may never have reached the worker: it is told
// by signal, and tears down and ends on it.
TEST_F(BrokerInterrupt, ATeardownRequestLostOnTheConnectionIsSentBySignal) {
  auto broker = make({{"devices", Value::list({"R1"})}});
  log_debug();
  broker->enter();
  broker->pre_teardown_settling_time = std::chrono::seconds(0);
  // The state exit reads is known already; the teardown request then meets a closed port.
  broker->help();
  broker->interactive();
  broker->logical_devices();
  broker->bringup_worker =
      varnit::XmlRpcClient({.port = static_cast<uint16_t>(wispen_test::closed_loopback_port()),
                            .secret = broker->rpc_secret()});
  // Should the worker never be told, this ends the wait (and the test fails).
  pid_t failsafe = interrupt_later({{milliseconds(30000), ::getpid()}});
  bool result = true;
  try {
    result = broker->exit(nullptr);
  } catch (const varnit::KeyboardInterrupt&) {
    ADD_FAILURE() << "the worker was never told to tear down";
  }
  ::kill(failsafe, SIGKILL);
  varnit::testing::reap(failsafe);
  EXPECT_FALSE(result);
  EXPECT_EQ(count(records(), "torn down"), 1u);
  EXPECT_EQ(broker->_svr_process->exit_code(), 128 + SIGTERM);
  EXPECT_EQ(logged("Reconnect attempt has been refused as expected."), 1u);
  EXPECT_EQ(logged("", varnit::kError), 0u);
}

TEST_F(BrokerInterrupt, AWorkerWhoseMainProcessIsKilledTearsDownAndEnds) {
  // Orphans become this process's children, so the worker can be waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoSubreaperAtEnd {
    ~NoSubreaperAtEnd() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_subreaper_at_end;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t main_process = ::fork();
  if (main_process == 0) {
    ::close(ends[0]);
    auto broker = make({{"devices", Value::list({"R1"})}});
    broker->enter();
    pid_t worker = broker->_svr_process->pid();
    if (::write(ends[1], &worker, sizeof worker) != sizeof worker) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  pid_t worker = 0;
  ASSERT_EQ(::read(ends[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(ends[0]);
  ::kill(main_process, SIGKILL);
  varnit::testing::reap(main_process);
  // The worker tears its topology down and ends on its own (or it is killed, and the test fails).
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(worker, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the worker outlived its main process";
      ::kill(worker, SIGKILL);
      status = varnit::testing::reap(worker);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Its exit code says that it tore down on the SIGTERM its main process's death sent it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_EQ(count(records(), "torn down"), 1u);
}

}  // namespace
}  // namespace wispen::bringup_broker
