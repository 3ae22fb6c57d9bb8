/*
 * Tests the RPC server from outside: a forked child runs the real serving loop around a fake
 * orchestrator, and the test talks to it with a client, raw sockets or a signal. The child's state
 * can't be read directly, so the tests learn it through served attributes such as "launches" while
 * the loop runs, and through the child's exit code once it has ended. Only the test of bad name
 * tables builds a server in the test process itself, since it needs no serving loop.
 */
#include "wispen/bringup_rpc/bringup_rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnit/log/log_handlers.h"
#include "varnit/log/logging.h"
#include "varnit/net/rpc/xmlrpc_client.h"
#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/rpc_test_support.h"

namespace wispen::bringup_broker {
namespace {

using BringUpRpcTest = varnit::testing::ProcessTest;

using varnit::List;
using varnit::Value;

// The orchestrator object as far as the RPC sees it: a few operations and attributes.
struct FakeOrchestrator {
  // Changed by set_interactive and read back as an attribute, which shows that calls share one
  // object in the child.
  Value interactive = true;
  int64_t launches = 0;
  int64_t post_mortems = 0;
};

// The table's functions keep references to `o` and `server`, so both must outlive its use;
// `during_launch` is copied into the launch operation.
ServedNames served_names_of(FakeOrchestrator& o, BringUpRpcServer& server,
                            const std::function<void()>& during_launch) {
  return {
      {"launch_topology", served_operation([&o, during_launch](const List&) {
         // Runs before the count goes up, so a launch held here is not yet counted.
         if (during_launch) during_launch();
         ++o.launches;
         return Value();
       })},
      {"open_connections",
       served_attribute([&server] { return Value(int64_t(server.open_connections())); })},
      {"tear_down_topology", served_operation([&server](const List&) {
         // Sets the flag and returns, so the reply to this very call still goes out before the
         // loop ends.
         server.request_shutdown();
         return Value();
       })},
      {"set_interactive", served_operation([&o](const List& params) {
         o.interactive = params.at(0);
         return Value();
       })},
      {"fail", served_operation(
                   [](const List&) -> Value { throw varnit::InvalidValueError("launch failed"); })},
      {"interactive", served_attribute([&o] { return o.interactive; })},
      {"launches", served_attribute([&o] { return Value(o.launches); })},
      {"post_mortems", served_attribute([&o] { return Value(o.post_mortems); })},
      {"topology_name", served_attribute([] { return Value(); })},
      {"logical_devices", served_attribute([] {
         return Value::list({"R1", "R2"});
       })},
      {"broken", served_attribute([]() -> Value { throw varnit::MissingKeyError("'x'"); })},
      {"threads", served_attribute([] {
         // The kernel keeps one directory entry here for each thread of the process, so the count
         // is the child's number of threads.
         int64_t count = 0;
         for ([[maybe_unused]] const auto& task :
              std::filesystem::directory_iterator("/proc/self/task")) {
           ++count;
         }
         return Value(count);
       })},
  };
}

// The child's body captures this by reference, so the setup must still be alive when that body
// reads it.
struct WorkerSetup {
  bool debug = false;
  /// Runs first in the child.
  std::function<void()> in_child = [] {};
  std::chrono::milliseconds first_byte_deadline{200};
  /// Runs in the child at the start of each launch.
  std::function<void()> during_launch = {};
  /// Whether tearing all topologies down fails.
  bool tear_down_all_fails = false;
};

// A bring-up worker in a forked child: serves a FakeOrchestrator until the loop ends, then exits
// with 10 times the number of teardowns of all topologies, plus 1 when the loop logged the
// unexpected failure; with 4 after an exit request and 5 after a failed teardown of all
// topologies, once the loop's final step ran; with 2 when that final step did not run.
class WorkerChild {
 public:
  explicit WorkerChild(const WorkerSetup& setup = {})
      : secret_(varnit::make_rpc_secret()),
        child_(
            [&](const varnit::testing::ListeningChild::Announce& announce) {
              // Comes before the port is announced, so signal actions set up here are in place by
              // the time the test knows the port.
              setup.in_child();
              auto log = std::make_shared<varnit::CaptureHandler>();
              varnit::get_logger(kBringUpRpcLogger).add_handler(log);
              FakeOrchestrator orchestrator;
              BringUpRpcServer server(secret_, setup.first_byte_deadline);
              server.debug = setup.debug;
              // Replaces the default debugger with a counter that the test can read through the
              // "post_mortems" attribute.
              server.post_mortem = [&](std::exception_ptr) { ++orchestrator.post_mortems; };
              server.serve(served_names_of(orchestrator, server, setup.during_launch));
              if (!announce(server.port())) return 3;
              int teardowns = 0;
              // Both flags are checked because the loop's final step has to clear the request as
              // well as mark the loop ended.
              auto ended = [&] { return server.is_shut_down() && !server.shutdown_requested(); };
              try {
                server.serve_forever(std::chrono::milliseconds(500),
                                     {.tear_down_all_topologies =
                                          [&] {
                                            // Counted before the possible throw, so a teardown
                                            // that fails still shows as one attempt.
                                            ++teardowns;
                                            if (setup.tear_down_all_fails) {
                                              throw varnit::InvalidValueError("teardown failed");
                                            }
                                          },
                                      .is_signal_error = {}});
              } catch (const varnit::ExitRequest&) {
                return ended() ? 4 : 2;
              } catch (const varnit::InvalidValueError&) {
                return ended() && teardowns == 1 ? 5 : 2;
              }
              bool logged = false;
              for (const auto& message : log->messages()) {
                // Compares the beginning alone, so text that follows it in the message does not
                // matter.
                logged |=
                    message.starts_with("Exception encountered.  Tearing down all topologies ...");
              }
              if (!server.is_shut_down() || server.shutdown_requested()) return 2;
              // A quiet signal gives 10 * 1 + 0 = 10, an unexpected failure 10 * 1 + 1 = 11, and a
              // requested shutdown 0.
              return 10 * teardowns + (logged ? 1 : 0);
            },
            "the worker") {}

  varnit::XmlRpcClient client() const {
    return varnit::XmlRpcClient({.port = child_.port(), .secret = secret_});
  }
  uint16_t port() const { return child_.port(); }
  const std::string& secret() const { return secret_; }
  /// The exit code once the child has ended.
  std::optional<int> exit_code() {
    // Blocks until the child ends, so something must already have stopped its loop, or the test
    // hangs here.
    child_.process().wait();
    return child_.process().exit_code();
  }
  varnit::ChildProcess& process() { return child_.process(); }

 private:
  // Must stay declared before child_: members are initialised in declaration order, and the
  // child's body builds its server with this secret.
  std::string secret_;
  varnit::testing::ListeningChild child_;
};

// Returns the fault's text, or a marker when the call succeeds, so that a wrong success shows up
// as a readable mismatch. Exceptions other than a fault pass on to the test.
std::string fault_of(const varnit::XmlRpcClient& client, const std::string& name,
                     const List& params = {}) {
  try {
    client.call(name, params);
  } catch (const varnit::XmlRpcFault& fault) {
    return fault.fault_string();
  }
  return "(no fault)";
}

TEST_F(BringUpRpcTest, RefusesWhatTheOrchestratorDoesNotServe) {
  WorkerChild worker;
  varnit::XmlRpcClient client = worker.client();
  // "topology_name" differs from the rest: it is registered, but its value is nothing, so the
  // attribute wrapper refuses it. The others have no method and reach the fallback.
  for (std::string name : {"_launch_topology", "_dispatch", "__init__", "topology_name",
                           "launch_topology.launches", "system_shutdown", "no_such_name"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fault_of(client, name), "Error: method \"" + name + "\" is not supported");
  }
  // Refused names touched nothing; the refusal is no failure of an operation either.
  EXPECT_EQ(client.call("launches"), Value(0));
  // Holds in any case with debug off; the debug mode test below checks the same for a refusal with
  // debug on.
  EXPECT_EQ(client.call("post_mortems"), Value(0));
  // On the wire a refusal is a fault inside an HTTP 200 reply.
  std::string reply = varnit::testing::exchange(
      worker.port(),
      varnit::testing::post_request("/RPC2", varnit::basic_authorization(worker.secret()),
                                    varnit::testing::call_xml("_dispatch")));
  EXPECT_EQ(varnit::testing::status_of(reply), 200);
  EXPECT_NE(reply.find("<name>faultString</name>"), std::string::npos) << reply;
}

TEST_F(BringUpRpcTest, ServesIntrospectionAndNoOtherSystemMethod) {
  WorkerChild worker;
  varnit::XmlRpcClient client = worker.client();
  std::vector<std::string> listed;
  const Value methods = client.call("system.listMethods");
  for (const Value& name : methods.as_list()) {
    listed.push_back(name.as_text());
  }
  // The expected order is the introspection methods, then the constructor's own name, then the
  // table as written. "topology_name" and "broken" are listed too, because an attribute is read
  // when it is called and not when it is registered.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "system.listMethods", "system.methodSignature", "system.methodHelp",
                        "test_connection", "launch_topology", "open_connections",
                        "tear_down_topology", "set_interactive", "fail", "interactive", "launches",
                        "post_mortems", "topology_name", "logical_devices", "broken", "threads"}));
  // A multicall would run the launch (and a failing call) through one request.
  Value launch = Value::map({{"methodName", "launch_topology"}, {"params", Value::list()}});
  Value fail = Value::map({{"methodName", "fail"}, {"params", Value::list()}});
  const std::vector<std::pair<std::string, List>> calls = {
      {"system.multicall", {Value::list({launch, fail})}},
      {"system.shutdown", {Value("bye")}},
      {"system.capabilities", {}},
      {"system.getCapabilities", {}},
      {"system.methodExist", {Value("launch_topology")}}};
  for (const auto& [name, params] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fault_of(client, name, params), "Error: method \"" + name + "\" is not supported");
  }
  // Still 0, so the launch nested in the refused multicall did not run.
  EXPECT_EQ(client.call("launches"), Value(0));
}

TEST_F(BringUpRpcTest, AServedTableWithABadNameRegistersNoneOfIt) {
  const ServedName answer = served_attribute([] { return Value(1); });
  // One case for each rule: empty, a leading underscore, already registered by the constructor,
  // repeated within the same table, and the reserved "system." prefix.
  for (const char* bad : {"", "_hidden", "test_connection", "fine", "system.listMethods"}) {
    SCOPED_TRACE(bad);
    // A fresh server for each case, because the last step registers "fine" and would make the next
    // table fail for that reason instead.
    BringUpRpcServer server(varnit::make_rpc_secret());
    EXPECT_THROW(server.serve({{"fine", answer}, {bad, answer}}), varnit::InvalidValueError);
    EXPECT_NO_THROW(server.serve({{"fine", answer}}));  // the good name was not taken
  }
}

TEST_F(BringUpRpcTest, CallsOperationsAndReadsAttributes) {
  WorkerChild worker;
  varnit::XmlRpcClient client = worker.client();
  EXPECT_EQ(client.call("test_connection"), Value(true));
  EXPECT_EQ(fault_of(client, "test_connection", {Value(1)}),
            "WrongTypeError: test_connection() takes 1 positional argument but 2 were given");
  EXPECT_EQ(client.call("launch_topology"), Value());  // an operation may answer nothing
  EXPECT_EQ(client.call("launches"), Value(1));
  // An attribute's wrapper drops the parameters, so an extra one is no error, unlike for
  // test_connection.
  EXPECT_EQ(client.call("logical_devices", {Value("ignored")}), Value::list({"R1", "R2"}));
  EXPECT_EQ(client.call("set_interactive", {Value(false)}), Value());
  EXPECT_EQ(client.call("interactive"), Value(false));
  EXPECT_EQ(fault_of(client, "fail"), "InvalidValueError: launch failed");
  EXPECT_EQ(fault_of(client, "broken"), "MissingKeyError: 'x'");
  // Both failures above left the count alone because debug is off.
  EXPECT_EQ(client.call("post_mortems"), Value(0));
  EXPECT_EQ(client.call("threads"), Value(1));  // the worker serves on its one thread
}

TEST_F(BringUpRpcTest, DebugModeRunsThePostMortemOnAFailedOperationOnly) {
  WorkerChild worker({.debug = true});
  varnit::XmlRpcClient client = worker.client();
  // The post-mortem runs first and the exception is then rethrown, so the client gets the same
  // fault as without debug.
  EXPECT_EQ(fault_of(client, "fail"), "InvalidValueError: launch failed");
  EXPECT_EQ(client.call("post_mortems"), Value(1));
  fault_of(client, "topology_name");  // refused, not failed
  fault_of(client, "broken");         // the attribute read itself failed
  // Still 1: the refusal and the failed read both leave the attribute wrapper outside its try
  // block.
  EXPECT_EQ(client.call("post_mortems"), Value(1));
}

TEST_F(BringUpRpcTest, ATeardownIsAnsweredAndThenTheLoopEnds) {
  WorkerChild worker;
  varnit::XmlRpcClient client = worker.client();
  EXPECT_EQ(client.call("tear_down_topology"), Value());
  EXPECT_EQ(worker.exit_code(), 0);  // no teardown of all topologies, nothing logged
  // exit_code() has waited for the child to end, so its listening socket is gone and the
  // connection is refused.
  EXPECT_THROW(client.call("test_connection"), varnit::ConnectionRefusedError);
}

// Makes SIGUSR1 throw from its action. The action runs while the server waits, so the exception
// comes out of run_once() into the handlers of serve_forever().
void throw_on_sigusr1(std::function<void()> thrower) {
  varnit::install_signal_recorder(SIGUSR1);
  varnit::set_signal_action(SIGUSR1, [thrower](int) { thrower(); });
}

// Recognised by what kind() returns, since the worker leaves is_signal_error empty and the loop
// falls back to its default test.
struct FakeSignalError : varnit::Error {
  FakeSignalError() : Error("SIGNAL RECEIVED: SIGUSR1") {}
  const char* kind() const noexcept override { return "SignalError"; }
};

TEST_F(BringUpRpcTest, WhatEndsTheWaitingLoopTearsAllTopologiesDown) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    // 10 is one quiet teardown, 11 one teardown with the error logged, and 4 an exit request that
    // left the loop with its final step done.
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"interrupt", [] { throw varnit::KeyboardInterrupt{}; }, 10},
      {"signal error", [] { throw FakeSignalError(); }, 10},
      {"other failure", [] { throw varnit::InvalidValueError("odd"); }, 11},
      {"exit request", [] { throw varnit::ExitRequest{3}; }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own worker, because the signal ends the loop and with it the child.
    WorkerChild worker({.in_child = [&] { throw_on_sigusr1(c.thrower); }});
    ASSERT_TRUE(worker.process().send_signal(SIGUSR1));
    EXPECT_EQ(worker.exit_code(), c.exit_code);
  }
}

TEST_F(BringUpRpcTest, AFailedTeardownOfAllTopologiesLeavesTheLoopAfterItsFinalStep) {
  WorkerChild worker({.in_child = [] { throw_on_sigusr1([] { throw FakeSignalError(); }); },
                      .tear_down_all_fails = true});
  ASSERT_TRUE(worker.process().send_signal(SIGUSR1));
  // 5 needs the teardown's own error to leave serve_forever() after exactly one attempt, with both
  // flags settled.
  EXPECT_EQ(worker.exit_code(), 5);
}

// Any local user can connect to the worker. Connections that send nothing or trickle a head,
// opened before the launch, during it and before the teardown, hold up none of the run's calls:
// each is answered while all of them are still open and unanswered.
TEST_F(BringUpRpcTest, ServesTheRunsCallsWhileOtherConnectionsStall) {
  // Two pipes order the steps across the processes: the child writes to `launching` once the
  // launch has begun, and the test writes to `resume` to let it go on.
  int launching[2];
  int resume[2];
  // Close-on-exec does not affect a plain fork, so the child still inherits these ends and can use
  // them in the launch.
  ASSERT_EQ(::pipe2(launching, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
  varnit::UniqueFd launching_read(launching[0]), launching_write(launching[1]);
  varnit::UniqueFd resume_read(resume[0]), resume_write(resume[1]);
  // Longer than the 200 ms these tests otherwise use, because the silent connections have to stay
  // open while the calls are made.
  WorkerChild worker({.first_byte_deadline = std::chrono::seconds(5), .during_launch = [&] {
                        // Holds the launch until the test has opened its connections.
                        char byte = 'l';
                        // A broken pipe step aborts the child, so the launch cannot go on out of
                        // step with the test.
                        if (::write(launching_write.get(), &byte, 1) != 1) std::abort();
                        // Blocks the worker's one thread, so no other connection is served until
                        // the test writes its byte.
                        if (::read(resume_read.get(), &byte, 1) != 1) std::abort();
                      }});
  varnit::testing::Stallers stallers;
  stallers.open(worker.port(), 4, 4);  // as the port appears
  varnit::XmlRpcClient client = worker.client();
  EXPECT_EQ(client.call("test_connection"), Value(true));

  // The launch goes out as raw bytes, so that more connections can be opened while it runs.
  varnit::UniqueFd launch = varnit::testing::connect_to(worker.port());
  const std::string request =
      varnit::testing::post_request("/RPC2", varnit::basic_authorization(worker.secret()),
                                    varnit::testing::call_xml("launch_topology"));
  ASSERT_EQ(::send(launch.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  pollfd started{launching_read.get(), POLLIN, 0};
  // Waits up to 20 seconds for the child's byte, which shows that the launch is really running
  // before more connections are opened.
  ASSERT_EQ(::poll(&started, 1, 20000), 1);
  stallers.open(worker.port(), 4, 4);
  ASSERT_EQ(::write(resume_write.get(), "r", 1), 1);
  std::string reply = varnit::testing::read_until_closed(launch.get());
  EXPECT_EQ(varnit::testing::status_of(reply), 200) << reply;
  // The launch returns nothing, which goes over the wire as a nil value and not as a fault.
  EXPECT_NE(reply.find("<nil/>"), std::string::npos) << reply;
  // Zero shows that the launch was answered while the stalled connections were still waiting, not
  // after they had been dropped.
  EXPECT_EQ(stallers.answered_or_closed(), 0);
  stallers.drip();
  EXPECT_EQ(client.call("launches"), Value(1));
  EXPECT_EQ(stallers.answered_or_closed(), 0);

  // Before the teardown (the run's Control-C): more of them.
  stallers.open(worker.port(), 6, 6);
  stallers.drip();
  // The extra one is the connection that asks: with n stalled connections the answer must be at
  // least n + 1.
  EXPECT_GE(client.call("open_connections").as_int(), static_cast<int64_t>(stallers.size()) + 1);
  EXPECT_EQ(stallers.answered_or_closed(), 0);
  EXPECT_EQ(client.call("tear_down_topology"), Value());
  // The stalled connections do not keep the loop alive after the teardown's reply, and 0 means it
  // ended without the teardown hook.
  EXPECT_EQ(worker.exit_code(), 0);
}

}  // namespace
}  // namespace wispen::bringup_broker
