/*
 * Builds orchestrators from parameters, command lines and registered classes and checks what
 * construction leaves in the object, in the state of the class, in the loggers and in the list of
 * registered instances. A typical test sets the command line first, because construct parses it,
 * then makes the object and reads it. The class-level state and the loggers are shared between
 * objects, so several tests make two or more objects to show what carries over. Two derived
 * orchestrators show that construct goes through the virtual methods, one by recording calls and
 * one by supplying its own configurations.
 */
#include "wispen/bringup_bases/bringup_worker_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnit/core/registry.h"
#include "varnit/core/repr.h"
#include "varnit/log/log_utils.h"
#include "varnit/yaml/yaml.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/bringup_bases/topology_name.h"
#include "wispen/support/exceptions.h"

namespace wispen {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using varnit::Value;

// The macro is a string literal that joins with the path. The closing slash lets tests append a
// bare file name.
const std::string kTestData = WISPEN_SOURCE_DIR "/src/wispen/bringup_bases/testdata/";

// Overrides a log-level operation, a device query, the failure raising and the plug-in's own
// set-up, and records the calls in their order.
class TracingOrchestrator : public BringUpWorkerBase {
 public:
  // The call is recorded before the base runs, so it is in the trace even if the base throws.
  void _set_log_level(int level) override {
    trace.push_back("_set_log_level " + std::to_string(level));
    BringUpWorkerBase::_set_log_level(level);
  }
  Value _is_logical_device(const std::string& device_name) override {
    trace.push_back("_is_logical_device " + device_name);
    // Answers without asking the base, so S1 counts as logical even where the test bed does not
    // mark it so.
    if (device_name == "S1") return true;  // the plug-in's own view of the test bed
    return BringUpWorkerBase::_is_logical_device(device_name);
  }
  void _raise_exception(std::exception_ptr failure) override {
    trace.push_back("_raise_exception " + varnit::message_of(failure));
    // When the failure is swallowed the override returns, which leaves the throwing to
    // raise_failure.
    if (!swallow_failures) BringUpWorkerBase::_raise_exception(failure);
  }
  void setup(const BringUpWorkerArgs& args) override {
    trace.push_back("setup");
    // The keyword is no field of BringUpWorkerArgs, so it arrives in kwargs.
    own_option = args.kwargs.get("own_option");
  }

  bool swallow_failures = false;
  Value own_option;
  std::vector<std::string> trace;
};

class ConstructionTest : public test_support::BringUpTest {
 protected:
  // The slots do not own the objects: null comes back when there is no slot, when the last object
  // is gone or when it is of another type.
  std::shared_ptr<BringUpWorkerBase> last_registered() {
    auto& slots = utils::bringup_globals().bringup_instances;
    if (slots.empty()) return nullptr;
    return std::dynamic_pointer_cast<BringUpWorkerBase>(slots.back().lock());
  }
};

TEST_F(ConstructionTest, DefaultsOnly) {
  // The first argument holds a path and an option in one string; the topology name is still to
  // start with plain "wispen". The unknown option must not fail the parse.
  command_line({"/opt/tools/wispen -loglevel", "-unknown_option", "x"});
  auto made = make_bringup_worker<BringUpWorkerBase>();
  EXPECT_EQ(last_registered(), made);
  // No name is given and plindo is false, so the name is the program name and the time stamp, with
  // the colons of the time turned into underscores.
  EXPECT_THAT(
      made->topology_name.as_text(),
      MatchesRegex("wispen_[0-9]{4}[A-Z][a-z]{2}[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}\\.[0-9]{6}"));
  EXPECT_EQ(made->help, Value(false));
  EXPECT_EQ(made->interactive, Value(false));
  EXPECT_TRUE(made->bringup_log_level.is_none());
  EXPECT_FALSE(made->shutting_down());
  EXPECT_FALSE(made->called_as_context_mgr);

  const auto& base_class = BringUpBase::class_attributes();
  EXPECT_EQ(base_class.clean_config, Value::map());
  EXPECT_EQ(base_class.bringup_clean_config, Value::map());
  EXPECT_EQ(base_class.logical_devices, Value::list());
  EXPECT_EQ(BringUpWorkerBase::worker_class_attributes().logical_virtual_devices, Value::list());
  // The object's own generated clean configuration hides the class-level nothing.
  EXPECT_TRUE(base_class.output_clean_config.is_none());
  EXPECT_EQ(made->output_clean_config(), Value::map());

  EXPECT_EQ(made->testbed_config, Value::map());
  EXPECT_EQ(made->dev_name_xref, Value::map());
  EXPECT_EQ(made->actual_devices, Value::list());
  EXPECT_EQ(made->cli_help_details, Value::list());
  EXPECT_EQ(made->event_loop, varnit::get_event_loop());
  EXPECT_EQ(made->_max_post_launch_wait_min, 45);
  // Compares addresses: the member refers to the constant array itself and not to a copy.
  EXPECT_EQ(made->_logical_interface_keys_to_ignore.data(), LOGICAL_INTERFACE_KEYS_TO_IGNORE);
  EXPECT_EQ(made->_logical_device_keys_to_ignore.data(), LOGICAL_DEVICE_KEYS_TO_IGNORE);
  EXPECT_EQ(varnit::get_logger("varnit.utils.yaml.loader").level(), varnit::kWarning);
  EXPECT_EQ(varnit::get_logger(kBasesLogger).level(), varnit::kInfo);
}

// Without plindo the result is the name, or else the program name, plus the stamp. With plindo a
// given name gets the stamp and then the task id, while a missing name is replaced by the last
// part of the run directory plus the task id, without a stamp. An empty or null task id adds
// nothing, and colons become underscores in all parts.
TEST(TopologyName, Table) {
  struct Case {
    Value name;
    Value plindo;
    Value taskid;
    Value runinfo_dir;
    std::string expected;
  };
  const std::string stamp = "2016Jan27_14:05:09.123456";
  // A run directory that ends in a slash has an empty last part, so task id "7" gives "_7" and no
  // task id gives an empty name.
  const Case cases[] = {
      {"lab", false, Value(), Value(), "lab_2016Jan27_14_05_09.123456"},
      {Value(), false, "7", "/runs/job1", "prog_2016Jan27_14_05_09.123456"},
      {"lab", true, 7, "/runs/job1", "lab_2016Jan27_14_05_09.123456_7"},
      {"lab", true, Value(), "/runs/job1", "lab_2016Jan27_14_05_09.123456"},
      {"lab", true, "", "/runs/job1", "lab_2016Jan27_14_05_09.123456"},
      {Value(), true, "7", "/runs/job1", "job1_7"},
      {"", true, Value(), "/runs/job1", "job1"},
      {Value(), true, "7", "/runs/job1/", "_7"},
      {Value(), true, Value(), "/runs/job1/", ""},
      {"a:b", false, Value(), Value(), "a_b_2016Jan27_14_05_09.123456"},
      {Value(), true, "t:1", "/runs/j:1", "j_1_t_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnit::repr(c.name) + " " + varnit::repr(c.plindo) + " " +
                 varnit::repr(c.taskid));
    EXPECT_EQ(make_topology_name(c.name, c.plindo, c.taskid, c.runinfo_dir, "prog", stamp),
              c.expected);
  }
  // With plindo and no name the directory is needed, so a null one is a type error.
  EXPECT_THROW(make_topology_name(Value(), true, "7", Value(), "prog", stamp),
               varnit::WrongTypeError);
  // Leading blanks are skipped, the first word is taken and its directories are cut off. An empty
  // argument list gives an empty name.
  EXPECT_EQ(program_name_of({"/usr/local/bin/wispen -x", "y"}), "wispen");
  EXPECT_EQ(program_name_of({"  wispen"}), "wispen");
  EXPECT_EQ(program_name_of({}), "");
}

// The three loggers are shared by the objects of the loop, so each row also shows that a
// construction sets the level anew and does not keep that of the row before.
TEST_F(ConstructionTest, GivenLogLevelBecomesTextOrNothing) {
  struct Case {
    Value given;
    Value stored;
    int bases_level;
  };
  // The stored text and the level are separate results: 5 is stored as "5" but leaves the loggers
  // at info, and "DEBUG" keeps its capitals while still choosing debug.
  const Case cases[] = {
      {"None", Value(), varnit::kInfo},
      {"", Value(), varnit::kInfo},
      {5, "5", varnit::kInfo},
      {"DEBUG", "DEBUG", varnit::kDebug},
      {"warning", "warning", varnit::kWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varnit::repr(c.given));
    auto made = make_bringup_worker<BringUpWorkerBase>({.bringup_log_level = c.given});
    EXPECT_EQ(made->bringup_log_level, c.stored);
    EXPECT_EQ(varnit::get_logger(kBasesLogger).level(), c.bases_level);
    EXPECT_EQ(varnit::get_logger("varnit.wispen.topology_signals").level(), c.bases_level);
    EXPECT_EQ(varnit::get_logger("varnit.wispen.utils").level(), c.bases_level);
  }
}

// Each setting given on both sides must end with the command line's value, and one given only as a
// parameter must survive the parse.
TEST_F(ConstructionTest, CommandLineWinsOverParameters) {
  command_line({"wispen", "-topology_name", "cli", "-bringup_log_level", "DEBUG", "-interactive",
                "True", "-skip_teardown", "-help", "-clean_file", "other.yaml"});
  auto made = make_bringup_worker<BringUpWorkerBase>({.topology_name = "param",
                                                      .interactive = false,
                                                      .bringup_log_level = "error",
                                                      .skip_teardown = false,
                                                      .tb_yaml_output_file_name = "out.yaml"});
  EXPECT_THAT(made->topology_name.as_text(), MatchesRegex("cli_[0-9]{4}.*"));
  // The command line's level is stored in lower case, unlike a level given as a parameter.
  EXPECT_EQ(made->bringup_log_level, Value("debug"));
  EXPECT_EQ(varnit::get_logger(kBasesLogger).level(), varnit::kDebug);
  // The debug level is for the orchestrator's loggers; the event loop's logger stays at info.
  EXPECT_EQ(varnit::get_logger(varnit::kEventLoopLogger).level(), varnit::kInfo);
  EXPECT_EQ(made->interactive, Value(true));
  EXPECT_EQ(made->skip_teardown, Value(true));
  EXPECT_EQ(made->help, Value(true));
  // The command line does not name this option, so the parameter stays.
  EXPECT_EQ(made->tb_yaml_output_file_name, Value("out.yaml"));
  // Not even -clean_file leaves an entry here.
  EXPECT_TRUE(made->cli_attributes.empty());
}

TEST_F(ConstructionTest, ADebugConstructionLogsItsSettings) {
  make_bringup_worker<BringUpWorkerBase>(
      {.clean_config = varnit::load_yaml_text("{b: 1, a: {x: 2}}"),
       .bringup_clean_config = Value::map({{"log_level", "info"}}),
       .bringup_log_level = "debug"});
  // The level message comes first because the level is set before the settings are logged. The
  // mapping is given as b, a and printed as a, b, so the keys come out sorted.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "DEBUG Set log level : 10",
                       "DEBUG " + varnit::banner("BringUpWorkerBase instantiated."),
                       "DEBUG interactive=False\nplindo=False\ntaskid=None\nruninfo_dir=None\n"
                       "testbed_file=None\nlogical_testbed_file=None\n"
                       "clean_config={'a': {'x': 2}, 'b': 1}\n"
                       "bringup_clean_config={'log_level': 'info'}\nbringup_log_level=debug\n"
                       "tb_yaml_output_file_name=None\nskip_teardown=False"}));
}

// Equal values would not show sharing, so the addresses of the maps are compared: a filled
// configuration is shared with the caller, an empty one is replaced by a new map.
TEST_F(ConstructionTest, CleanConfigurationsAreSetOnTheClass) {
  Value given = Value::map({{"cleaners", Value::map()}});
  Value empty = Value::map();
  make_bringup_worker<BringUpWorkerBase>({.clean_config = given, .bringup_clean_config = empty});
  const auto& base_class = BringUpBase::class_attributes();
  EXPECT_EQ(&base_class.clean_config.as_map(), &given.as_map());
  EXPECT_EQ(base_class.bringup_clean_config, Value::map());
  EXPECT_NE(&base_class.bringup_clean_config.as_map(), &empty.as_map());
}

TEST_F(ConstructionTest, TwoConstructionsShareClassLevelState) {
  // Without this type in the allowed set R2 would be listed as physical.
  support::allowed_virtual_device_types().insert("vsim");
  auto first = make_bringup_worker<BringUpWorkerBase>(
      {.testbed_file = kTestData + "static.yaml",
       .logical_testbed_file = kTestData + "logical_devices.yaml"});
  // Made without files, so what it reports about the test bed comes from the first construction.
  auto second = make_bringup_worker<BringUpWorkerBase>();

  const auto& worker_class = BringUpWorkerBase::worker_class_attributes();
  EXPECT_EQ(worker_class.static_testbed_config["devices"]["S1"]["type"], Value("switch"));
  EXPECT_EQ(worker_class.logical_testbed_config["testbed"]["name"], Value("lab"));
  EXPECT_EQ(second->logical_testbed_config(), first->logical_testbed_config());
  // Names are sorted by bytes, not by number: "R10" comes before "R2" because '1' is less than
  // '2'.
  EXPECT_EQ(second->logical_devices(), Value::list({"R1", "R10", "R2"}));
  EXPECT_EQ(worker_class.logical_virtual_devices, Value::list({"R2"}));
  EXPECT_EQ(worker_class.logical_physical_devices, Value::list({"R1", "R10"}));

  auto& slots = utils::bringup_globals().bringup_instances;
  // Guards the index below: with fewer than two slots, size() - 2 would wrap around.
  ASSERT_GE(slots.size(), 2u);
  EXPECT_EQ(slots[slots.size() - 2].lock(), first);
  EXPECT_EQ(slots.back().lock(), second);
}

// The loader's own error leaves construct as it is, without the wrapping that a failed parse gets.
TEST_F(ConstructionTest, AnUnreadableTestbedFileFailsTheConstruction) {
  EXPECT_THROW(make_bringup_worker<BringUpWorkerBase>({.testbed_file = kTestData + "missing.yaml"}),
               varnit::OsError);
}

TEST_F(ConstructionTest, PluginOverridesRunInOrderThenSetup) {
  command_line({"wispen", "-logical_testbed_file", kTestData + "logical_devices.yaml"});
  auto made =
      make_bringup_worker<TracingOrchestrator>({.kwargs = varnit::Map{{"own_option", "mine"}}});
  // No level is given, so info, which is 20, is set before any device is looked at.
  std::vector<std::string> expected = {"_set_log_level 20"};
  // Three lists are built and each asks about the four devices in the order of the test bed, which
  // makes twelve calls. Only the resulting lists are sorted.
  for (int list = 0; list < 3; ++list) {
    for (const char* device : {"R2", "R10", "R1", "S1"}) {
      expected.push_back(std::string("_is_logical_device ") + device);
    }
  }
  expected.push_back("setup");
  EXPECT_EQ(made->trace, expected);
  // S1 is in the list only because of the override; the base leaves it out for the same test bed.
  EXPECT_EQ(made->logical_devices(), Value::list({"R1", "R10", "R2", "S1"}));
  EXPECT_EQ(made->own_option, Value("mine"));
}

// Holds its own test beds and generated clean configuration, and derives its own log level: the
// base is to read and call them through the object.
class OwnConfigurations : public BringUpWorkerBase {
 public:
  void _derive_and_set_log_level() override {
    ++derivations;
    // Ignores bringup_log_level altogether, so a logger at error shows that this override ran.
    _set_log_level(varnit::kError);
  }
  Value logical_testbed_config() const override { return logical; }
  Value static_testbed_config() const override { return static_testbed; }
  Value autogenerated_clean_config() const override { return generated; }

  int derivations = 0;
  // R1 is marked logical. S9 is an empty mapping without the mark, so it is known to the test bed
  // but missing from the list of logical devices.
  Value logical = varnit::load_yaml_text("devices: {R1: {logical: true, os: nxos}, S9: {}}");
  Value static_testbed = varnit::load_yaml_text("devices: {S1: {type: switch}}");
  Value generated = varnit::load_yaml_text("devices: {xr: {}}");
};

TEST_F(ConstructionTest, PluginOverridesOfTheLevelDerivationAndTheReadersAreHonoured) {
  auto made = make_bringup_worker<OwnConfigurations>();
  EXPECT_EQ(made->derivations, 1);
  EXPECT_EQ(varnit::get_logger(kBasesLogger).level(), varnit::kError);
  EXPECT_EQ(made->logical_devices(), Value::list({"R1"}));

  // The actual device xr stands for the logical R1, as the cross-reference below says.
  made->testbed_config = varnit::load_yaml_text("devices: {xr: {}}");
  made->dev_name_xref = Value::map({{"xr", "R1"}});
  made->_process_tb_config();
  // xr takes the alias R1 and the os of R1, but not its `logical` key. S9 comes from the logical
  // test bed and S1 from the static one, both under their own names.
  EXPECT_EQ(made->testbed_config,
            varnit::load_yaml_text("devices: {xr: {alias: R1, os: nxos}, S9: {}, S1: {type: "
                                   "switch}}"));

  // The class-level configuration is unset: only the plug-in's makes the micro-clean run.
  try {
    made->_wait_for_devices_to_be_ready();
    ADD_FAILURE() << "the plug-in's generated configuration was not read";
  } catch (const varnit::Error& e) {
    EXPECT_EQ(e.message(), "No cleaners found in autogenerated clean configuration.");
  }
}

TEST_F(ConstructionTest, AGeneratedCleanConfigurationOfTheObjectHidesTheClassLevelOne) {
  auto made = make_bringup_worker<BringUpWorkerBase>();
  // A configuration without cleaners fails the micro-clean: it shows which one was read.
  BringUpBase::class_attributes().autogenerated_clean_config =
      varnit::load_yaml_text("devices: {xr: {}}");
  // The object has no generated configuration of its own yet, so the class-level one is read and
  // fails.
  EXPECT_THROW(made->_wait_for_devices_to_be_ready(), varnit::Error);
  // A null that was set still counts as the object's own value: it hides the class-level one, and
  // no micro-clean runs.
  made->set_autogenerated_clean_config(Value());
  EXPECT_NO_THROW(made->_wait_for_devices_to_be_ready());
  EXPECT_FALSE(BringUpBase::class_attributes().autogenerated_clean_config.is_none());
}

// Both rounds must end in the same exception. In the first it is thrown by the base's
// _raise_exception; in the second the override returns and raise_failure throws it.
TEST_F(ConstructionTest, AFailedParseLogsUsageOffScreenAndRaisesThroughTheObject) {
  command_line({"wispen", "-bringup_log_level", "verbose"});
  for (bool swallow : {false, true}) {
    SCOPED_TRACE(swallow ? "override returns" : "base raises");
    // Made without make_bringup_worker so that the test still holds the object, and can read its
    // trace, after construct has thrown.
    auto made = std::make_shared<TracingOrchestrator>();
    made->swallow_failures = swallow;
    ::testing::internal::CaptureStdout();
    try {
      // The static file does not exist: reading it would fail with another error.
      made->construct({.testbed_file = kTestData + "missing.yaml"});
      ADD_FAILURE() << "construction went on after a failed parse";
    } catch (const exceptions::BringupWorkerException& e) {
      EXPECT_EQ(varnit::kind_name(e.cause()), "ArgsParseError");
    }
    // The run shows the failure in one line; the usage goes to its log files only.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(log(varnit::kError), ::testing::Contains(HasSubstr("ERROR usage: wispen")));
    // A single entry shows that construction stopped at the parse: no log level was set and no
    // device was asked about.
    ASSERT_EQ(made->trace.size(), 1u);
    EXPECT_THAT(made->trace[0], HasSubstr("_raise_exception wispen: error: argument"));
    // The object is registered before the parse, so it can be reached even after the failure.
    EXPECT_EQ(last_registered(), made);
  }
  // Still the empty map, so neither round read the static file.
  EXPECT_EQ(BringUpWorkerBase::worker_class_attributes().static_testbed_config, Value::map());
}

// The same parser is read twice: the second call adds its help again but no further usage.
TEST_F(ConstructionTest, UpdateHelpCollectsUsageOnceAndHelpEveryTime) {
  auto made = make_bringup_worker<BringUpWorkerBase>();
  made->update_help();
  made->update_help();
  const varnit::List& usage = made->cli_usage_details.as_list();
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0], Value("\n"));
  // The padding is as wide as "usage: wispen ", which is 14 blanks, and keeps the options aligned
  // once the program name is gone.
  EXPECT_EQ(usage[1], Value(std::string(std::string_view("usage: wispen ").size(), ' ')));
  EXPECT_THAT(usage[2].as_text(), HasSubstr("[-logical_testbed_file FILE]"));
  EXPECT_FALSE(usage[2].as_text().ends_with("\n"));
  const varnit::List& help = made->cli_help_details.as_list();
  ASSERT_EQ(help.size(), 2u);
  EXPECT_EQ(help[0], help[1]);
  EXPECT_THAT(help[0].as_text(), HasSubstr("Bringup Varnit Integration options"));
  EXPECT_THAT(help[0].as_text(), ::testing::Not(HasSubstr("usage:")));

  varnit::ArgumentParser no_options({.prog = "bare", .add_help = false});
  made->_update_help(no_options);
  EXPECT_EQ(made->cli_usage_details.as_list().size(), 3u);  // "usage: bare" holds no "["
}

TEST_F(ConstructionTest, SetInteractiveLogsAndStores) {
  auto made = make_bringup_worker<BringUpWorkerBase>();
  // Comes after the construction, which puts the orchestrator's logger at info and would undo it.
  log_debug();
  made->set_interactive(true);
  EXPECT_EQ(made->interactive, Value(true));
  EXPECT_THAT(log(), ::testing::Contains("DEBUG Setting interactive to True."));
}

class FlagServer : public bringup_broker::BringUpWorkerServer {
 public:
  bool shutdown_requested() const override { return flag; }
  void request_shutdown() override { flag = true; }
  bool flag = false;
};

TEST_F(ConstructionTest, RaisingAFailureStopsTheServerAndRaisesTheUserException) {
  auto made = make_bringup_worker<BringUpWorkerBase>();
  auto server = std::make_shared<FlagServer>();
  // Puts the server where the shutdown request of _raise_exception finds it.
  bringup_broker::bringup_server_instance().push_back(server);
  std::exception_ptr failure = std::make_exception_ptr(varnit::IndexError("launch failed"));
  try {
    made->_raise_exception(failure);
    FAIL() << "returned";
  } catch (const exceptions::BringupWorkerException& e) {
    // The pointers are equal only if they refer to the same exception object, so the cause is
    // passed on and not rebuilt.
    EXPECT_EQ(e.cause(), failure);
    EXPECT_THAT(e.what(), HasSubstr("IndexError: launch failed"));
  }
  EXPECT_TRUE(server->flag);
  // Again within the same request: the shutdown stays requested, the failure is raised again.
  EXPECT_THROW(made->_raise_exception(failure), exceptions::BringupWorkerException);
}

TEST_F(ConstructionTest, RegisteredOrchestratorsAreMadeFromKeywordsInThreeSteps) {
  varnit::Registry registry;
  // Registration also adds the listed types to the allowed virtual device types, as the check of
  // "vios" shows.
  varnit::ClassRef cls = register_orchestrator_class<TracingOrchestrator>(
      registry, "wispen_test.orchestrators", "Tracing", "Traces.", {"vsim", "vios"});
  EXPECT_TRUE(cls->is_subclass_of(*bringup_worker_base_class()));
  EXPECT_TRUE(support::allowed_virtual_device_types().contains("vios"));

  // Two keywords are known fields, while "own_option" has to travel through kwargs to reach setup.
  varnit::ObjectRef made =
      cls->make(varnit::Map{{"topology_name", "lab"}, {"own_option", 3}, {"plindo", false}});
  auto* orchestrator = dynamic_cast<TracingOrchestrator*>(made.get());
  ASSERT_NE(orchestrator, nullptr);
  // The name comes from the registered class and not from the C++ type.
  EXPECT_EQ(orchestrator->type_name(), "Tracing");
  EXPECT_EQ(orchestrator->trace.back(), "setup");
  EXPECT_EQ(orchestrator->own_option, Value(3));
  EXPECT_THAT(orchestrator->topology_name.as_text(), MatchesRegex("lab_.*"));
  EXPECT_EQ(last_registered().get(), orchestrator);

  // The base class can be made too, without any keywords.
  varnit::ObjectRef base = bringup_worker_base_class()->make({});
  EXPECT_NE(dynamic_cast<BringUpWorkerBase*>(base.get()), nullptr);
}

TEST_F(ConstructionTest, AnObjectNotHeldBySharedPointerIsRefused) {
  // Lives on the stack, so no shared_ptr holds it and construct must throw before it registers the
  // object.
  BringUpWorkerBase loose;
  EXPECT_THROW(loose.construct({}), varnit::InvalidValueError);
}

TEST_F(ConstructionTest, TheBaseCoroutinesFailWithoutAMessage) {
  auto made = make_bringup_worker<BringUpWorkerBase>();
  // Member pointers let one loop cover both coroutines, and the calls still go through virtual
  // dispatch.
  for (auto coroutine :
       {&BringUpWorkerBase::_launch_topology, &BringUpWorkerBase::_tear_down_topology}) {
    try {
      // Calling the coroutine only creates it; the error appears once the event loop runs it and
      // is passed on to this caller.
      made->event_loop->run_until_complete(((*made).*coroutine)());
      ADD_FAILURE() << "the base coroutine ran";
    } catch (const varnit::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
}

}  // namespace
}  // namespace wispen
