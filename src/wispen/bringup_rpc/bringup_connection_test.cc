/*
 * Tests both waits without real delays by passing in sleeps that only count or record. In the port
 * test the sleep also plays the worker: it writes the shared integer or marks the worker as gone
 * after a chosen number of calls. The connection tests use a real server, once in a child that
 * fails its first probes and once on a port whose server has been destroyed. Warnings and log
 * records are captured by the fixture and counted.
 */
#include "wispen/bringup_rpc/bringup_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/log/warnings.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/rpc_test_support.h"
#include "wispen/bringup_rpc/bringup_rpc.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {
namespace {

using Seconds = std::chrono::duration<double>;

// Captures the warnings and the broker logger's records while a test runs.
class BringUpConnectionTest : public varnit::testing::ProcessTest {
 protected:
  void SetUp() override {
    // Sends warnings through a logger, so that a capture handler can collect them like other
    // records.
    varnit::enable_warnings_to_log();
    varnit::get_logger(varnit::kWarningsLoggerName).add_handler(warnings_);
    varnit::get_logger(kBringUpRpcLogger).add_handler(log_);
    // The "is connected on port" message is logged at debug level and would be dropped at a higher
    // one.
    varnit::get_logger(kBringUpRpcLogger).set_level(varnit::kDebug);
  }
  void TearDown() override {
    varnit::reset_warning_settings();
    ProcessTest::TearDown();
  }
  // Counts messages, not occurrences: a message holding the text twice adds one.
  size_t logged_containing(const std::string& text) const {
    size_t count = 0;
    for (const std::string& message : log_->messages())
      count += message.find(text) != std::string::npos;
    return count;
  }

  // Built with the fixture, before SetUp adds handlers and changes the level, so they meet both
  // loggers as they were.
  varnit::test_support::ScopedLoggerState broker_logger_{kBringUpRpcLogger};
  varnit::test_support::ScopedLoggerState warnings_logger_{varnit::kWarningsLoggerName};
  std::shared_ptr<varnit::CaptureHandler> warnings_ = std::make_shared<varnit::CaptureHandler>();
  std::shared_ptr<varnit::CaptureHandler> log_ = std::make_shared<varnit::CaptureHandler>();
};

TEST_F(BringUpConnectionTest, PortWaitCountsItsPollsAndStopsForADeadWorker) {
  enum class Outcome { kPort, kServerNotStarted, kFailedToCreate };
  struct Case {
    const char* name;
    bool debug;
    int publish_after;  // sleeps before the worker writes `published` (-1: never)
    int published;
    int die_after;  // sleeps before the worker is gone (-1: never)
    Outcome outcome;
    int sleeps;
    size_t warnings;
  };
  // Warnings start at attempt 6 and each comes before its sleep: 7 sleeps give 2 and 30 sleeps
  // give 25. Where the worker publishes and ends during the same sleep, the port is read before
  // the worker is checked, so the published value decides the outcome, be it a port or the failure
  // code 1.
  const std::vector<Case> cases = {
      {"port at the third poll", false, 2, 40001, -1, Outcome::kPort, 2, 0},
      {"port at the eighth poll", false, 7, 40001, -1, Outcome::kPort, 7, 2},
      {"never a port", false, -1, 0, -1, Outcome::kServerNotStarted, 30, 25},
      {"orchestrator failed", false, 3, 1, -1, Outcome::kFailedToCreate, 3, 0},
      {"orchestrator failed, then worker ended", false, 1, 1, 1, Outcome::kFailedToCreate, 1, 0},
      {"worker ended at once", false, -1, 0, 0, Outcome::kServerNotStarted, 0, 0},
      {"worker ended after its port", false, 4, 40002, 4, Outcome::kPort, 4, 0},
      {"debug: no limit, no warnings", true, 45, 40003, -1, Outcome::kPort, 45, 0},
      {"debug: worker ended", true, -1, 0, 40, Outcome::kServerNotStarted, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_->clear();
    log_->clear();
    varnit::SharedInt32 port(REQUEST_KERNEL_TO_ALLOCATE_PORT);
    int sleeps = 0;
    // Zero means that the worker is already gone before the first sleep, so the wait must fail
    // without sleeping.
    bool alive = c.die_after != 0;
    PortWait wait{.port = &port,
                  .worker_alive = [&] { return alive; },
                  .worker_end = [] { return std::string("ended with exit code 1"); },
                  .debug = c.debug,
                  .sleep =
                      [&](Seconds seconds) {
                        EXPECT_EQ(seconds.count(), 1.0);
                        ++sleeps;
                        if (sleeps == c.publish_after) port.set(c.published);
                        if (sleeps == c.die_after) alive = false;
                        // Debug mode has no limit of its own, so a broken wait would hang the
                        // test. The bound is far above the 45 sleeps of the longest case.
                        if (sleeps > 1000) throw varnit::KeyboardInterrupt{};  // a runaway wait
                      }};
    switch (c.outcome) {
      case Outcome::kPort:
        EXPECT_EQ(wait_for_port(wait), c.published);
        break;
      case Outcome::kServerNotStarted:
        EXPECT_THROW(wait_for_port(wait), exceptions::ServerNotStarted);
        break;
      case Outcome::kFailedToCreate:
        EXPECT_THROW(wait_for_port(wait), exceptions::FailedToCreateBringupWorker);
        break;
    }
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(warnings_->entries().size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(warnings_->messages().front(),
                "UserWarning: Attempt 6 out of 30 to launch bringup worker server");
    }
    // The message belongs to the attempt limit alone. A worker that ended also gives
    // ServerNotStarted, but with another log text, so this count tells the two apart.
    EXPECT_EQ(logged_containing("could not start after 30 attempts."),
              std::string(c.name) == "never a port" ? 1u : 0u);
  }
}

TEST_F(BringUpConnectionTest, ConnectRetriesUntilTheProbeAnswers) {
  // The probe fails twice (as a server still starting up would), then answers.
  varnit::testing::ServedChild worker([](varnit::XmlRpcServer& server) {
    // The handler keeps its own shared counter, which outlives this setup function. Calls 1 and 2
    // throw and call 3 returns true.
    auto calls = std::make_shared<int>(0);
    server.add_method("test_connection", [calls](const varnit::List&) {
      if (++*calls < 3) throw varnit::OsError("not yet");
      return varnit::Value(true);
    });
  });
  std::vector<double> sleeps;
  varnit::XmlRpcClient client =
      connect_to_worker({.host = LOCALHOST,
                         .port = worker.port(),
                         .secret = worker.secret(),
                         .pid = 4242,
                         .broker_text = "<broker>"},
                        [&](Seconds seconds) { sleeps.push_back(seconds.count()); });
  // Two failed probes mean two sleeps, and success on the third attempt adds none. That is below
  // the sixth attempt, so no warning is due.
  EXPECT_EQ(sleeps, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(warnings_->entries().empty());
  EXPECT_EQ(logged_containing("<broker> is connected on port " + std::to_string(worker.port())),
            1u);
  // The client handed back still works after the retries.
  EXPECT_EQ(client.call("test_connection"), varnit::Value(true));
}

TEST_F(BringUpConnectionTest, ConnectGivesUpAfterFiftyAttempts) {
  uint16_t port = 0;
  {
    // A short-lived server supplies a port number that was free to bind; the inner scope destroys
    // it before the connection is tried.
    varnit::XmlRpcServer gone({.secret = varnit::make_rpc_secret()});
    port = gone.port();  // nothing listens there once it is gone
  }
  // Counting in place of sleeping spares the test the 25 seconds that 50 pauses of 0.5 s would
  // take.
  int sleeps = 0;
  try {
    connect_to_worker(
        {.host = LOCALHOST, .port = port, .secret = "s", .pid = 4242, .broker_text = "<broker>"},
        [&](Seconds) { ++sleeps; });
    ADD_FAILURE() << "connected";
  } catch (const exceptions::NoConnectionError& error) {
    EXPECT_EQ(error.port(), port);
    EXPECT_EQ(error.pid(), 4242);
  }
  // The last failure is followed by a sleep as well, so sleeps equal attempts.
  EXPECT_EQ(sleeps, 50);
  // Attempts 6 to 50 each warn, which makes 45.
  ASSERT_EQ(warnings_->entries().size(), 45u);
  EXPECT_EQ(warnings_->messages().front(),
            "UserWarning: Attempt 6 out of 50 <broker> could not connect on port " +
                std::to_string(port) + ".Trying to reconnect in 0.5 sec...");
  // The final error is logged once, after the loop, and not for each attempt.
  EXPECT_EQ(logged_containing("<broker> could not connect to Server (host: 127.0.0.1, port: " +
                              std::to_string(port) + ")"),
            1u);
}

}  // namespace
}  // namespace wispen::bringup_broker
