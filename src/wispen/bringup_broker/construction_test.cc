/*
 * Constructs brokers against fake orchestrator classes and checks which class is chosen, what the
 * fields and shared class attributes hold, and what is logged. The command line is set through the
 * process-wide argument list before a broker is made, since construction parses it. Construction
 * also sets the level of the shared broker logger, so tests that count debug lines have to lower
 * it at the right moment. The last tests call members of a broker that was never entered, which
 * shows how they behave without a worker.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varnit/core/registry.h"
#include "wispen/bringup_broker/broker_test_support.h"
#include "wispen/support/exceptions.h"

namespace wispen::bringup_broker {
namespace {

using testing::kFake;
using testing::kOther;
using varnit::Value;

class BrokerConstruction : public testing::BrokerTest {};

Value class_named(const char* dotted) { return varnit::import_from_name(dotted); }

// Runs each way of naming a class, alone and in conflict, through one construction, and checks the
// choice or the failure together with the log lines that explain it.
TEST_F(BrokerConstruction, ChoosesTheOrchestratorClass) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Value orchestrator;
    // The bring-up entry's class (a dotted name), or nullptr for an entry without `class`; no
    // entry at all when `entry` is false.
    bool entry;
    const char* entry_class;
    const char* chosen;  // the class chosen, or nullptr when construction fails
    // Part of the expected message; read only when `chosen` is nullptr.
    const char* failure;
    const char* debug_line;  // expected among the debug lines (nullptr: none expected)
  };
  const std::vector<Case> cases = {
      {"a name wins over the entry's class",
       {"wispen"},
       kFake,
       true,
       kOther,
       kFake,
       nullptr,
       "Ignoring the bringup class <class 'wispen_test.orchestrators.OtherOrchestrator'> "
       "specified as part of clean configuration."},
      {"the same class from both", {"wispen"}, kFake, true, kFake, kFake, nullptr, nullptr},
      {"the entry's class without a name",
       {"wispen"},
       Value(),
       true,
       kOther,
       kOther,
       nullptr,
       nullptr},
      {"the command line's name wins over the argument",
       {"wispen", "-orchestrator", kOther},
       kFake,
       false,
       nullptr,
       kOther,
       nullptr,
       nullptr},
      {"neither a name nor clean files",
       {"wispen"},
       Value(),
       false,
       nullptr,
       nullptr,
       "No bringup orchestrator specified",
       "Could not find bringup worker class name."},
      {"an entry without class",
       {"wispen"},
       Value(),
       true,
       nullptr,
       nullptr,
       "No bringup orchestrator specified",
       "The bringup class was not imported successfully."},
      {"a class that is no orchestrator",
       {"wispen"},
       "wispen_test.orchestrators.NotAnOrchestrator",
       false,
       nullptr,
       nullptr,
       "The specified bringup class <class 'wispen_test.orchestrators.NotAnOrchestrator'> does "
       "not inherit from BringUpWorkerBase as required.",
       nullptr},
      {"a name that does not import",
       {"wispen"},
       "wispen_test.orchestrators.Missing",
       false,
       nullptr,
       nullptr,
       "Could not import bringup class.",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    varnit::process_argv() = c.argv;
    clear_log();
    // Needed again for each case, because the construction before may have raised the level. The
    // command line case has no entry and leaves the logger at INFO, which would hide the debug
    // line that the next case expects.
    log_debug();
    // Built anew for each case, since construction removes `class` from the very map it is given.
    // The debug level in it keeps debug lines coming after the broker has derived its level.
    Value entry = Value::map({{"log_level", "debug"}});
    if (c.entry_class) entry.as_map().set("class", class_named(c.entry_class));
    Value clean_config = Value::map({{"devices", Value::map()}});
    if (c.entry) clean_config.as_map().set("bringup", Value::map({{"Orchestrator", entry}}));
    BringUpParams params{.orchestrator = c.orchestrator,
                         .clean_config = c.entry ? clean_config : Value()};
    if (c.chosen) {
      auto broker = make({}, params);
      EXPECT_EQ(broker->bring_up_class->dotted_name(), c.chosen);
      if (c.entry) {
        // The entry lost its class, inside the clean configuration too; the rest stays.
        EXPECT_EQ(BringUpBase::class_attributes().bringup_clean_config,
                  Value::map({{"log_level", "debug"}}));
        EXPECT_FALSE(clean_config["bringup"]["Orchestrator"].contains("class"));
      }
    } else {
      try {
        make({}, params);
        ADD_FAILURE() << "constructed";
      } catch (const varnit::Error& failure) {
        EXPECT_NE(failure.message().find(c.failure), std::string::npos) << failure.message();
        // The module exists and only the class is missing from it, so the import fails on an
        // attribute, and that failure has to survive as the cause.
        if (std::string(c.failure) == "Could not import bringup class.") {
          EXPECT_EQ(varnit::kind_name(failure.cause()), "MissingAttributeError");
        }
      }
    }
    // The comparison yields 1 or 0, the number of lines expected. It also runs for cases that
    // expect no debug line: the same class from both sources must log nothing about ignoring one.
    EXPECT_EQ(logged("Ignoring the bringup class"),
              c.debug_line && std::string(c.debug_line).starts_with("Ignoring"));
    if (c.debug_line) {
      EXPECT_EQ(logged(c.debug_line), 1u);
    }
    // Logged once the class has been accepted, so a failed construction must not show it.
    EXPECT_EQ(logged("Using the following bringup class"), c.chosen ? 1u : 0u);
  }
}

TEST_F(BrokerConstruction, SettlesItsFieldsFromArgumentsAndCommandLine) {
  // The level is given in capitals and must come back in lower case. The single `-clean_file` must
  // end up as a list of one in `clean_files`.
  varnit::process_argv() = {"wispen", "-bringup_log_level", "DEBUG", "-clean_file", "a.yaml"};
  auto broker = make({{"interactive", true}, {"taskid", 42}},
                     {.orchestrator = kFake,
                      .clean_config = Value::map({{"devices", Value::map()}}),
                      .debug = true,
                      .help_requested = true});
  EXPECT_EQ(broker->bringup_log_level, Value("debug"));
  // Given a clean configuration, the clean files are not loaded.
  EXPECT_EQ(broker->clean_files, Value::list({"a.yaml"}));
  EXPECT_EQ(broker_logger().level(), varnit::kDebug);
  EXPECT_EQ(Value(broker->bringup_kwargs), Value::map({{"interactive", true}, {"taskid", 42}}));
  EXPECT_TRUE(broker->debug);
  // No server has been started, so the port is still the 0 that construction put there.
  EXPECT_EQ(broker->_serverport(), 0);
  EXPECT_FALSE(broker->_isserverstarted);
  EXPECT_EQ(broker->_hostname, "127.0.0.1");

  // "None" means no level: the entry's level counts, else INFO.
  varnit::process_argv() = {"wispen"};
  // The first broker is still alive, but both share one logger: its level goes from DEBUG to ERROR
  // with this construction.
  auto quiet = make({}, {.orchestrator = kFake,
                         .bringup_log_level = "None",
                         .bringup_clean_config = Value::map({{"log_level", "error"}})});
  EXPECT_TRUE(quiet->bringup_log_level.is_none());
  EXPECT_EQ(broker_logger().level(), varnit::kError);
}

TEST_F(BrokerConstruction, TellsAtDebugLevelHowItChoseAndWhatItHolds) {
  // The first lines are logged before construction derives its level, so the logger must let them
  // through already. The level "debug" passed below keeps it open for the last ones.
  log_debug();
  // With devices but no `bringup` section there is neither a class name nor an entry to derive,
  // which brings out both "Could not" lines.
  auto broker = make({}, {.orchestrator = kFake,
                          .bringup_log_level = "debug",
                          .clean_config = Value::map({{"devices", Value::map()}})});
  for (const char* line :
       {"Detecting and importing the bringup worker class...",
        "Import of wispen_test.orchestrators.FakeOrchestrator successful.",
        "Could not find bringup worker class name.",
        "Could not derive bringup clean configuration.", "Bringup instantiated."}) {
    EXPECT_EQ(logged(line, varnit::kDebug), 1u) << line;
  }
  // All six values form one message. Clean files that were not given show as None, whereas a
  // missing bring-up configuration shows as an empty map.
  EXPECT_EQ(logged("clean_files=None\n"
                   "orchestrator=wispen_test.orchestrators.FakeOrchestrator\n"
                   "bringup_log_level=debug\n"
                   "clean_config={'devices': {}}\n"
                   "bringup_clean_config={}\n"
                   "debug=False"),
            1u);
}

TEST_F(BrokerConstruction, LoadsTheCleanFilesForItsEntry) {
  wispen_test::TempDir dir;
  std::string clean_file = (dir.path / "clean.yaml").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // broker loads it.
  std::ofstream(clean_file) << "bringup:\n  FakeOrchestrator:\n    module: "
                               "wispen_test.orchestrators\n    log_level: warning\n";
  // One clean file given as its path, not only as a list.
  for (Value clean_files : {Value(clean_file), Value::list({Value(clean_file)})}) {
    // Without a named orchestrator the class can only come from the file.
    auto broker = make({}, {.orchestrator = Value(), .clean_files = clean_files});
    EXPECT_EQ(broker->bring_up_class->dotted_name(), kFake);
    // Neither `module` nor `class` is left: the load made the class from the module and the
    // entry's key, and construction then took it out.
    EXPECT_EQ(BringUpBase::class_attributes().bringup_clean_config,
              Value::map({{"log_level", "warning"}}));
  }

  // A failure of the load names its cause: a bring-up module without the named class, clean
  // files that are no list.
  std::string missing_class = (dir.path / "missing.yaml").string();
  std::ofstream(missing_class) << "bringup:\n  Missing:\n    module: wispen_test.orchestrators\n";
  // The first fails while the file is loaded. The second is refused before that, when 3 is turned
  // into the load's arguments, yet both must surface as the same error.
  const std::pair<Value, const char*> failures[] = {
      {Value::list({Value(missing_class)}), "MissingAttributeError"},
      {Value(3), "WrongTypeError"},
  };
  for (const auto& [clean_files, cause] : failures) {
    SCOPED_TRACE(cause);
    try {
      make({}, {.orchestrator = Value(), .clean_files = clean_files});
      ADD_FAILURE() << "constructed";
    } catch (const varnit::Error& failure) {
      EXPECT_EQ(failure.message(), "Could not load clean configuration.");
      EXPECT_EQ(varnit::kind_name(failure.cause()), cause);
    }
  }
}

// A broker that was never entered answers None to questions and takes commands without throwing.
// Only the attempt to set `interactive` is logged as an error.
TEST_F(BrokerConstruction, MembersAnswerNothingWithoutAWorker) {
  auto broker = make();
  // Comes after make(), which sets the level itself. At INFO, the absence of the "Retrieving" and
  // "Commanding" lines below would prove nothing if they are debug lines.
  log_debug();
  for (Value value :
       {broker->topology_config(), broker->output_clean_config(), broker->cli_usage_details(),
        broker->topology_name(), broker->cli_help_details(), broker->interactive(), broker->help(),
        broker->logical_devices()}) {
    EXPECT_TRUE(value.is_none());
  }
  broker->launch_topology();
  broker->tear_down_topology();
  broker->set_interactive(false);
  EXPECT_EQ(logged("Cannot set interactive attribute of bringup worker.", varnit::kError), 1u);
  EXPECT_EQ(logged("Retrieving"), 0u);
  EXPECT_EQ(logged("Commanding"), 0u);
}

TEST_F(BrokerConstruction, ExitWithoutAWorkerPausesAndReturnsFalse) {
  auto broker = make();
  EXPECT_FALSE(broker->exit(nullptr));
  // The full settling time is recorded, although the fixture lets only a tenth of it, half a
  // second, pass. One entry also shows that exit() did not go on to a hold.
  EXPECT_EQ(sleeps, std::vector<double>{5.0});
  // exit() returns before it gets this far without a worker, so the member is called directly. It
  // must both log the failure, with None for the pid, and throw.
  EXPECT_THROW(broker->_terminate_server(), varnit::OsError);
  EXPECT_EQ(logged("Bringup worker server (pid None) could not be terminated... caught error:",
                   varnit::kError),
            1u);
}

TEST_F(BrokerConstruction, HelpCollectionSplitsTheUsageAtItsFirstBracket) {
  auto broker = make();
  // The name fixes the width of the indent: "usage: " has 7 characters, the name 12 and the space
  // after it 1, so the second usage piece below must be 20 blanks.
  varnit::ArgumentParser parser({.prog = "twelve_chars", .add_help = false});
  parser.add_argument("-flag", {.action = "store_true", .help = "A flag."});
  broker->_update_help(parser);
  const varnit::List& usage = broker->manager_cli_usage_details.as_list();
  // The pieces are a line break, blanks as wide as the text before the first bracket, and the rest
  // from that bracket on, so the options stay aligned without the program's name.
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0], Value("\n"));
  EXPECT_EQ(usage[1], Value(std::string(std::string("usage: twelve_chars ").size(), ' ')));
  EXPECT_EQ(usage[2], Value("[-flag]"));
  ASSERT_EQ(broker->manager_cli_help_details.as_list().size(), 1u);
  // A second pass finds the usage suppressed and adds the help again.
  broker->_update_help(parser);
  EXPECT_EQ(broker->manager_cli_usage_details.as_list().size(), 3u);
  EXPECT_EQ(broker->manager_cli_help_details.as_list().size(), 2u);
}

}  // namespace
}  // namespace wispen::bringup_broker
