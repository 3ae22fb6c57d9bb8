// The broker with a fake orchestrator plug-in served in a forked worker: start, connection, the
// wire, the forwarded members, and the ways in and out of a bring-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "varnit/log/managed_handlers.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/rpc_test_support.h"
#include "wispen/bringup_broker/broker_test_support.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {
namespace {

using std::chrono::milliseconds;
using varnit::Value;

class BrokerWorker : public testing::BrokerTest {};

std::vector<std::string> lines(std::initializer_list<const char*> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

TEST_F(BrokerWorker, APlugInThatFailsToConstructIsReportedWithItsReason) {
  struct Case {
    const char* name;
    varnit::Map kwargs;
    std::string reason;
    bool help_requested = false;
    std::vector<std::string> arguments = {};
    std::vector<std::string> records = {"construct"};
  };
  const std::vector<Case> cases = {
      {"its constructor fails",
       {{"fail_setup", "no licence left"}},
       "InvalidValueError: no licence left"},
      {"its table of names cannot be served",
       {{"serve_private", true}},
       "InvalidValueError: The bring-up worker cannot serve the name '_private'"},
      // Help mode tolerates an end of input, not this.
      {"its constructor fails in help mode",
       {{"fail_setup", "no licence left"}},
       "InvalidValueError: no licence left",
       true},
      // The base's own failure reaches the broker as a failure whose message is its whole trace.
      {"the command line is refused",
       {},
       "ArgsParseError: wispen: error: argument -interactive: invalid value: 'yes' (malformed "
       "literal 'yes': 'yes' is not a literal at position 0)",
       false,
       {"-interactive", "yes"},
       {}},
  };
  std::vector<std::string> expected_records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    varnit::process_argv() = {"wispen"};
    for (const std::string& argument : c.arguments) varnit::process_argv().push_back(argument);
    expected_records.insert(expected_records.end(), c.records.begin(), c.records.end());
    auto broker =
        make(c.kwargs, {.orchestrator = testing::kFake, .help_requested = c.help_requested});
    // The port wait ends at the worker's report: ten seconds for it keep a loaded machine from
    // failing the test, and cost nothing otherwise.
    broker->sleep = scaled_sleep(3);
    try {
      broker->enter();
      ADD_FAILURE() << "entered";
    } catch (const exceptions::FailedToCreateBringupWorker& failure) {
      // One line with the failure's own message.
      EXPECT_EQ(
          failure.message(),
          "Failed to create the bringup worker: the orchestrator could not be built: " + c.reason);
      // The cause carries the orchestrator's trace, from the worker.
      EXPECT_EQ(varnit::kind_name(failure.cause()), "BringupWorkerException");
      EXPECT_NE(varnit::message_of(failure.cause()).find(c.reason), std::string::npos);
    }
    EXPECT_LT(sleeps.size(), 30u);  // the port wait ends at the worker's report
    EXPECT_FALSE(broker->_serverpid.has_value());
    // Exit pauses and finds a worker that never served: no failure of its own.
    broker->sleep = scaled_sleep(10);
    EXPECT_FALSE(broker->exit(nullptr));
  }
  EXPECT_EQ(records(), expected_records);
}

TEST_F(BrokerWorker, AfterServerNotStartedOnlyTheWorkerIsSignalled) {
  // The test process would see a SIGTERM meant for the whole process group.
  varnit::install_signal_recorder(SIGTERM);
  struct DefaultTermAtEnd {
    ~DefaultTermAtEnd() { varnit::restore_default(SIGTERM); }
  } default_term_at_end;
  auto broker = make({{"hang_setup", true}});
  broker->sleep = [this](std::chrono::duration<double> seconds) {
    sleeps.push_back(seconds.count());
  };
  EXPECT_THROW(broker->enter(), exceptions::ServerNotStarted);
  EXPECT_EQ(sleeps.size(), 30u);
  EXPECT_EQ(warned("to launch bringup worker server"), 25u);
  EXPECT_EQ(logged("Bringup worker server could not start after 30 attempts.", varnit::kError), 1u);
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(broker->_svr_process->term_signal(), SIGTERM);
  EXPECT_FALSE(varnit::signal_recorded(SIGTERM));
}

TEST_F(BrokerWorker, AWorkerThatDiesBeforeItsPortEndsTheWaitAtOnceAlsoInDebugMode) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "normal");
    auto broker = make({{"hang_setup", true}}, {.orchestrator = testing::kFake, .debug = debug});
    int polls = 0;
    broker->sleep = [&](std::chrono::duration<double>) {
      if (++polls == 1) broker->_svr_process->kill();
      varnit::interruptible_sleep(milliseconds(20));
    };
    EXPECT_THROW(broker->enter(), exceptions::ServerNotStarted);
    EXPECT_LE(polls, 2);
    EXPECT_FALSE(broker->exit(nullptr));  // it never served: how it ended is no failure of exit
  }
}

TEST_F(BrokerWorker, TheWireAdmitsOnlyTheRunsSecretAndKeepsValuesIntact) {
  auto broker = make();
  broker->enter();
  const uint16_t port = static_cast<uint16_t>(broker->_serverport());
  const std::string secret = varnit::basic_authorization(broker->rpc_secret());
  const std::string wrong = varnit::basic_authorization(std::string(64, '0'));
  using varnit::testing::call_xml;
  using varnit::testing::post_request;
  struct Case {
    const char* name;
    std::string path, authorization, body;
    int status;
    const char* reply_holds;
  };
  const std::vector<Case> cases = {
      {"wrong path", "/", secret, call_xml("launch_topology"), 404, ""},
      {"no secret", "/RPC2", "", call_xml("launch_topology"), 401, ""},
      {"wrong secret", "/RPC2", wrong, call_xml("launch_topology"), 401, ""},
      {"introspection without the secret", "/RPC2", "", call_xml("system.listMethods"), 401, ""},
      {"introspection with it", "/RPC2", secret, call_xml("system.listMethods"), 200,
       "<value><string>logical_devices</string></value>"},
      {"a name beginning with _", "/RPC2", secret, call_xml("_launch_topology"), 200,
       "method \"_launch_topology\" is not supported"},
      {"an attribute that is nothing", "/RPC2", secret, call_xml("nothing"), 200,
       "method \"nothing\" is not supported"},
      {"an oversized body", "/RPC2", secret,
       call_xml("launch_topology",
                "<param><value><string>" + std::string(2 << 20, 'y') + "</string></value></param>"),
       413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply =
        varnit::testing::exchange(port, post_request(c.path, c.authorization, c.body));
    EXPECT_EQ(varnit::testing::status_of(reply), c.status) << reply.substr(0, 300);
    EXPECT_NE(reply.find(c.reply_holds), std::string::npos) << reply.substr(0, 300);
  }
  // A connection that sends nothing is dropped after the first-byte deadline (0.3 s here),
  // unanswered.
  varnit::UniqueFd silent = varnit::testing::connect_to(port);
  pollfd closed{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::read(silent.get(), &byte, 1), 0);

  // Nothing was dispatched: the orchestrator launched nothing.
  const varnit::XmlRpcClient& client = *broker->bringup_worker;
  EXPECT_EQ(client.call("records"), Value::list({"construct", "update_help"}));
  EXPECT_EQ(client.call("big").as_text().size(), 600u * 1024);
  Value shapes = client.call("shapes");
  EXPECT_EQ(shapes.as_map().keys(), (std::vector<std::string>{"zeta", "alpha", "big"}));
  EXPECT_TRUE(shapes["alpha"].is_none());
  EXPECT_EQ(shapes["big"], Value(int64_t{1} << 40));
  EXPECT_FALSE(broker->exit(nullptr));
}

TEST_F(BrokerWorker, MemoisedReadsAskTheWorkerOncePerBroker) {
  auto first = make();
  log_debug();
  first->enter();  // reads logical_devices once
  EXPECT_EQ(first->help(), Value(false));
  EXPECT_EQ(first->help(), Value(false));
  EXPECT_EQ(first->logical_devices(), Value::list());
  EXPECT_EQ(logged("Retrieving help mode from bringup worker..."), 1u);
  EXPECT_EQ(logged("Retrieving list of logical devices from bringup worker..."), 1u);
  // Reading interactive, then setting it, answers the first value again without asking.
  EXPECT_EQ(first->interactive(), Value(false));
  first->set_interactive(true);
  EXPECT_EQ(first->interactive(), Value(false));
  EXPECT_EQ(first->bringup_worker->call("interactive"), Value(true));
  EXPECT_EQ(logged("Retrieving interactive mode from bringup worker..."), 1u);
  EXPECT_FALSE(first->exit(nullptr));
  first.reset();

  // A broker made after the first one went (possibly at the same address) asks anew.
  auto second = make({{"devices", Value::list({"R1"})}});
  log_debug();
  second->enter();
  EXPECT_EQ(second->logical_devices(), Value::list({"R1"}));
  EXPECT_EQ(logged("Retrieving list of logical devices from bringup worker..."), 2u);
  EXPECT_EQ(second->help(), Value(false));
  EXPECT_EQ(logged("Retrieving help mode from bringup worker..."), 2u);
  EXPECT_FALSE(second->exit(nullptr));
}

TEST_F(BrokerWorker, EnterLaunchesAndExitTearsDownThenTheWorkerEndsOnItsOwn) {
  auto broker = make({{"devices", Value::list({"R1", "R2"})}, {"taskid", 0}});
  log_debug();
  EXPECT_EQ(&broker->enter(), broker.get());
  EXPECT_EQ(broker->topology_config(),
            Value::map({{"devices", Value::map({{"vm1", Value::map()}})}}));
  EXPECT_EQ(broker->output_clean_config(), Value::map());
  Value usage = broker->cli_usage_details();
  ASSERT_TRUE(usage.is_list());
  // The broker's options are all hidden: its usage has no bracket; the worker's gives three items.
  EXPECT_EQ(usage.as_list().size(), 3u);
  EXPECT_EQ(usage.as_list().at(0), Value("\n"));
  EXPECT_EQ(broker->cli_help_details().as_list().size(), 1u);
  // A second start starts nothing.
  BringUp::ServerStart again = broker->_start_server();
  EXPECT_EQ(again.pid, broker->_serverpid);
  EXPECT_EQ(warned("Server has already been started with pid " +
                   std::to_string(*broker->_serverpid) + "."),
            1u);
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(records(), lines({"construct", "update_help", "launch", "teardown", "torn down"}));
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5.0), 1);  // the pause before the teardown
  // Nobody had to stop it: it ended with 0 after answering the teardown.
  EXPECT_EQ(broker->_svr_process->exit_code(), 0);
  EXPECT_FALSE(broker->_isserverstarted);
  EXPECT_EQ(
      logged("Bringup worker server (pid " + std::to_string(*broker->_serverpid) + ") terminated."),
      1u);
  // After the end, members answer as without a worker.
  EXPECT_TRUE(broker->topology_config().is_none());
}

TEST_F(BrokerWorker, AUsageListThatIsNothingFailsTheCombination) {
  auto broker = make({{"no_usage", true}});
  broker->enter();
  try {
    broker->cli_usage_details();
    ADD_FAILURE() << "combined";
  } catch (const exceptions::BringupWorkerException& failure) {
    // The worker refuses to serve an attribute that is nothing.
    EXPECT_EQ(varnit::kind_name(failure.context()), "XmlRpcFault");
  }
  EXPECT_EQ(broker->cli_help_details().as_list().size(), 1u);
  EXPECT_FALSE(broker->exit(nullptr));
}

TEST_F(BrokerWorker, TheRunsHelpModeLaunchesNothingAndDoesNotPause) {
  // "--help" is the run's help option, not the orchestrator's "-help".
  varnit::process_argv() = {"varnit", "clean", "--help"};
  auto broker = make({{"devices", Value::list({"R1"})}, {"interactive", true}},
                     {.orchestrator = testing::kFake, .help_requested = true});
  broker->enter();
  EXPECT_EQ(broker->help(), Value(false));
  EXPECT_EQ(broker->cli_help_details().as_list().size(), 1u);
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(records(), lines({"construct", "update_help"}));
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5.0), 0);
  EXPECT_TRUE(broker->_svr_process->reaped());
}

TEST_F(BrokerWorker, AWorkerWithATaskIdWritesItsOwnTaskLog) {
  varnit::test_support::ScopedTaskLog task_log;
  wispen_test::TempDir dir;
  varnit::managed_handlers.tasklog->changeFile((dir.path / "Wispen.log").string());
  broker_logger().add_handler(varnit::managed_handlers.tasklog);
  auto broker = make({{"taskid", 42}});
  log_debug();
  broker->enter();
  EXPECT_FALSE(broker->exit(nullptr));
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(read(dir.path / "BringUp_42.log").find("ready to receive requests"), std::string::npos);
  EXPECT_EQ(read(dir.path / "Wispen.log").find("ready to receive requests"), std::string::npos);
  EXPECT_NE(read(dir.path / "Wispen.log").find("Terminate server invoked"), std::string::npos);
}

TEST_F(BrokerWorker, AFailedLaunchIsRaisedAndTheWorkerEndsOnItsOwn) {
  auto broker = make({{"devices", Value::list({"R1"})}, {"launch", "fail"}});
  try {
    broker->enter();
    ADD_FAILURE() << "entered";
  } catch (const exceptions::BringupWorkerException& failure) {
    EXPECT_NE(failure.message().find("launch failed"), std::string::npos) << failure.message();
    EXPECT_EQ(varnit::kind_name(failure.context()), "XmlRpcFault");
  }
  // The worker tore down what it launched and asked its server to stop; exit finds it ended well.
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(records(), lines({"construct", "update_help", "launch", "teardown", "torn down"}));
  EXPECT_EQ(broker->_svr_process->exit_code(), 0);
}

TEST_F(BrokerWorker, AFailedLaunchThatLeftTheWorkerServingIsTornDownTheUsualWay) {
  auto broker = make({{"devices", Value::list({"R1"})}, {"launch", "refuse"}});
  // A worker taken for ending on its own would be waited for without end.
  EXPECT_THROW(broker->enter(), exceptions::BringupWorkerException);
  EXPECT_FALSE(broker->exit(nullptr));
  EXPECT_EQ(logged("", varnit::kError), 0u);
  EXPECT_EQ(records(),
            lines({"construct", "update_help", "refuse launch", "teardown", "torn down"}));
  EXPECT_EQ(broker->_svr_process->exit_code(), 0);
}

TEST_F(BrokerWorker, TeardownEndings) {
  enum class Before { kNothing, kKill, kTeardownBehindTheRunsBack };
  struct Case {
    const char* name;
    const char* teardown;
    Before before;      // what happens to the worker before exit
    const char* error;  // logged at error level
  };
  const std::vector<Case> cases = {
      {"the teardown fails in the worker", "fail", Before::kNothing,
       "Tearing down the dynamic topology failed"},
      {"the worker dies in the middle of it", "crash", Before::kNothing,
       "ended with exit code 3 while its topology was torn down"},
      {"the worker was killed before", "", Before::kKill,
       "was killed by signal 9 (SIGKILL) before its topology was torn down"},
      // It ended well, but its topology went away without the run's teardown.
      {"the topology was torn down behind the run's back", "", Before::kTeardownBehindTheRunsBack,
       "ended with exit code 0 before its topology was torn down: its topology went away "
       "without the run's teardown."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = make({{"devices", Value::list({"R1"})}, {"teardown", c.teardown}});
    broker->enter();
    if (c.before == Before::kKill) broker->_svr_process->kill();
    if (c.before == Before::kTeardownBehindTheRunsBack) {
      broker->bringup_worker->call("tear_down_topology");
    }
    if (c.before != Before::kNothing) broker->_svr_process->wait();
    EXPECT_THROW(broker->exit(nullptr), exceptions::BringupWorkerException);
    EXPECT_EQ(logged(c.error, varnit::kError), 1u);
    EXPECT_TRUE(broker->_svr_process->reaped());
  }
}

// However the worker ends while its orchestrator is built or while it launches (the launch then
// gets no reply), the run is told how: its exit code, 0 included, or the signal that killed it.
TEST_F(BrokerWorker, AWorkerThatEndsBeforeItServesOrDuringTheLaunchIsToldWithHowItEnded) {
  struct End {
    varnit::Map setting;
    std::string how;
  };
  const std::vector<End> ends = {
      {{{"end_code", 0}}, "ended with exit code 0"},
      {{{"end_code", 3}}, "ended with exit code 3"},
      {{{"end_signal", SIGSEGV}}, "was killed by signal 11 (SIGSEGV)"},
      {{{"end_signal", SIGABRT}}, "was killed by signal 6 (SIGABRT)"},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.how);
    {
      SCOPED_TRACE("while its orchestrator is built");
      varnit::Map kwargs = end.setting;
      kwargs.set("end_setup", true);
      auto broker = make(kwargs);
      try {
        broker->enter();
        ADD_FAILURE() << "entered";
      } catch (const exceptions::ServerNotStarted& failure) {
        EXPECT_EQ(failure.message(), "The bringup worker server did not start: it " + end.how +
                                         " before it published its port.");
      }
      EXPECT_EQ(
          logged("Bringup worker server ended before it published its port: it " + end.how + ".",
                 varnit::kError),
          1u);
      EXPECT_FALSE(broker->exit(nullptr));  // it never served: exit has nothing to add
    }
    {
      SCOPED_TRACE("during the launch");
      varnit::Map kwargs = end.setting;
      kwargs.set("devices", Value::list({"R1"}));
      kwargs.set("launch", "end");
      auto broker = make(kwargs);
      EXPECT_THROW(broker->enter(), exceptions::BringupWorkerException);
      const std::string expected =
          "Bringup worker server (pid " + std::to_string(broker->_svr_process->pid()) + ") " +
          end.how + " before its topology was torn down" +
          (end.how == "ended with exit code 0" ? ": the launch got no reply." : ".");
      try {
        broker->exit(nullptr);
        ADD_FAILURE() << "no failure";
      } catch (const exceptions::BringupWorkerException& failure) {
        EXPECT_EQ(failure.message(), expected);
      }
      EXPECT_EQ(logged(expected, varnit::kError), 1u);
    }
  }
}

TEST_F(BrokerWorker, EndOfInputIsAbsorbedOnlyInRealHelpMode) {
  struct Case {
    std::vector<std::string> argv;
    bool help_requested;
    bool absorbed;
  };
  const std::vector<Case> cases = {
      {{"wispen", "-help"}, true, true},
      {{"wispen"}, true, true},
      {{"wispen", "-help"}, false, false},
      {{"/opt/-h/wispen", "-hint"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    varnit::process_argv() = c.argv;
    auto broker = make({{"hang_setup", true}},
                       {.orchestrator = testing::kFake, .help_requested = c.help_requested});
    broker->sleep = [](std::chrono::duration<double>) { throw varnit::EndOfFileError("EOF"); };
    if (c.absorbed) {
      EXPECT_EQ(&broker->enter(), broker.get());
      EXPECT_FALSE(broker->bringup_worker.has_value());
    } else {
      EXPECT_THROW(broker->enter(), varnit::EndOfFileError);
    }
    broker->sleep = [](std::chrono::duration<double>) {};
    EXPECT_FALSE(broker->exit(nullptr));
    EXPECT_TRUE(broker->_svr_process->reaped());
  }
}

}  // namespace
}  // namespace wispen::bringup_broker
