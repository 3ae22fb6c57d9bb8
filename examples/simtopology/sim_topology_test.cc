// The example orchestrator's coroutines on the event loop, with real simulated devices: what a
// launch starts, records and binds, what a teardown leaves (nothing), and its injected failures.
#include "sim_topology.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_client.h"
#include "device_record.h"
#include "device_test_support.h"
#include "varnit/core/error.h"
#include "varnit/core/repr.h"
#include "varnit/host/temp_directory.h"
#include "varnit/process/event_loop.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"
#include "varnit/yaml/yaml.h"
#include "wispen/bringup_bases/bringup_test_support.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/bringup_bases/scenario_test_support.h"
#include "wispen/support/exceptions.h"

namespace wispen_examples {
namespace {

namespace fs = std::filesystem;
using varnit::Value;
using wispen::test_support::note;
using wispen::test_support::run_scenario;

// Three virtual logical devices (one whose name is no plain word) linked by L1 and L2, and an
// interface the user keeps out of the binding.
constexpr const char* kLogicalTestbed = R"(testbed:
  name: lab
devices:
  R1: {logical: true, type: simrouter, os: simos}
  R2: {logical: true, type: simrouter, os: simos}
  edge/1: {logical: true, type: simswitch, os: simswitch}
topology:
  R1:
    interfaces:
      Gi1: {link: L1, type: ethernet}
      Gi2: {link: L2, type: ethernet}
  R2:
    interfaces:
      Gi1: {link: L1, type: ethernet}
      spare: {type: ethernet, boundToInterface: false}
  edge/1:
    interfaces:
      port1: {link: L2, type: ethernet}
)";

using simdevice::test_support::refuses_connections;
using varnit::testing::process_gone;

std::string answer(int port, const std::string& command) {
  simdevice::DeviceConnection connection("127.0.0.1", port, std::chrono::seconds(2));
  std::vector<std::string> lines = connection.command(command);
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

class SimTopologyTest : public wispen::test_support::BringUpTest {
 protected:
  SimTopologyTest() {
    wispen::load_bases_module();
    wispen::add_virtual_device_types(kSimDeviceTypes);
    std::ofstream(logical_file()) << kLogicalTestbed;
  }
  void TearDown() override { varnit::testing::expect_no_children_left(); }

  fs::path logical_file() const { return fs::path(tmp_.name()) / "logical.yaml"; }
  fs::path work_dir() const { return fs::path(tmp_.name()) / "work"; }

  // An orchestrator made with the command line "wispen -logical_testbed_file ... <extra>"; the
  // user's clean configuration names the example cleaner.
  std::shared_ptr<SimTopology> orchestrator(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"wispen", "-logical_testbed_file", logical_file().string(),
                                     "-sim_work_dir", work_dir().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    command_line(argv);
    // R1's images are named by its logical name, the third device's by its launched name.
    Value clean_config = varnit::load_yaml_text(
        "cleaners: {SimDeviceClean: {module: wispen_examples.simdevice, devices: [R1, sim3]}}\n"
        "devices: {R1: {images: [images/r.bin]}, sim3: {images: {system: images/s.bin}}}");
    auto made = wispen::make_bringup_worker<SimTopology>({.clean_config = clean_config});
    made->final_file_pause = std::chrono::milliseconds(0);
    return made;
  }

  static void launch(SimTopology& made) {
    varnit::get_event_loop()->run_until_complete(made._launch_topology());
  }
  static void tear_down(SimTopology& made) {
    varnit::get_event_loop()->run_until_complete(made._tear_down_topology());
  }

  varnit::TemporaryDirectory tmp_{"simtopology"};
};

TEST_F(SimTopologyTest, LaunchStartsRecordsAndBindsEveryVirtualDeviceAndTeardownStopsThem) {
  auto made = orchestrator();
  launch(*made);

  ASSERT_EQ(made->devices().size(), 3u);
  std::vector<RecordedDevice> recorded = read_device_record(made->record_file());
  ASSERT_EQ(recorded.size(), 3u);
  for (size_t i = 0; i < recorded.size(); ++i) {
    const simdevice::LaunchedDevice& device = made->devices()[i];
    EXPECT_EQ(recorded[i], (RecordedDevice{device.name(), device.pid(), device.port()}));
    EXPECT_EQ(answer(device.port(), "show version"), "simdevice " + device.name() + " version 1.0");
    EXPECT_EQ(::getsid(device.pid()), device.pid());  // a session of its own
    EXPECT_TRUE(fs::is_directory(made->topology_dir() / device.name()));
  }
  EXPECT_EQ(made->topology_dir().parent_path(), work_dir());
  EXPECT_EQ(made->devices()[2].name(), "sim3");  // "edge/1" names no directory

  EXPECT_EQ(made->dev_name_xref, varnit::load_yaml_text("{sim-R1: R1, sim-R2: R2, sim3: edge/1}"));
  // Bound: logical names are aliases, interfaces are aliased by type and link, the user's content
  // reached the launched devices (without the binding's marks; the spare interface, bound to
  // nothing, with every key its user wrote).
  const Value& devices = made->testbed_config["devices"];
  EXPECT_EQ(devices["sim-R1"],
            varnit::load_yaml_text(
                "{type: simrouter, connections: {cli: {protocol: simdevice, ip: 127.0.0.1, port: " +
                std::to_string(made->devices()[0].port()) + "}}, alias: R1, os: simos}"));
  EXPECT_EQ(devices["sim3"]["alias"], Value("edge/1"));
  EXPECT_EQ(made->testbed_config["topology"], varnit::load_yaml_text(R"(
sim-R1:
  interfaces:
    eth0: {type: ethernet, link: L1, alias: Gi1}
    eth1: {type: ethernet, link: L2, alias: Gi2}
sim-R2:
  interfaces:
    eth0: {type: ethernet, link: L1, alias: Gi1}
    spare: {type: ethernet, boundToInterface: false}
sim3:
  interfaces:
    eth0: {type: ethernet, link: L2, alias: port1}
)"));
  EXPECT_EQ(made->testbed_config["testbed"]["name"], made->topology_name);

  EXPECT_EQ(made->output_clean_config(),
            varnit::load_yaml_text("cleaners: {SimDeviceClean: {connection: cli}}"));
  // The generated configuration is the object's own: the class-level one stays unset.
  EXPECT_TRUE(wispen::BringUpBase::class_attributes().autogenerated_clean_config.is_none());
  EXPECT_EQ(made->autogenerated_clean_config(), varnit::load_yaml_text(R"(
cleaners:
  SimDeviceReady:
    module: wispen_examples.simdevice
    connection: cli
    version: '1.0'
    devices: [sim-R1, sim-R2, sim3]
devices:
  sim-R1: {images: [images/r.bin]}
  sim-R2: {}
  sim3: {images: {system: images/s.bin}}
)"));

  tear_down(*made);
  EXPECT_TRUE(made->devices().empty());
  for (const RecordedDevice& device : recorded) {
    EXPECT_TRUE(process_gone(device.pid)) << device.name;
    EXPECT_TRUE(refuses_connections(device.port)) << device.name;
  }
}

TEST_F(SimTopologyTest, InjectedFailuresLeaveNoDeviceOnceTornDown) {
  struct Case {
    const char* step;
    size_t launched;  // devices recorded
    bool launch_fails, teardown_fails;
  };
  for (const Case& c : {Case{"launch", 1, true, false}, Case{"teardown", 3, false, true}}) {
    SCOPED_TRACE(c.step);
    auto made = orchestrator({"-sim_fail", c.step});
    if (c.launch_fails) {
      EXPECT_THROW(
          {
            try {
              launch(*made);
            } catch (const varnit::Error& e) {
              EXPECT_STREQ(e.what(),
                           "Launch failed on purpose (-sim_fail launch) after simulated device "
                           "sim-R1 came up.");
              throw;
            }
          },
          varnit::Error);
    } else {
      launch(*made);
    }
    std::vector<RecordedDevice> recorded = read_device_record(made->record_file());
    EXPECT_EQ(recorded.size(), c.launched);
    if (c.teardown_fails) {
      EXPECT_THROW(tear_down(*made), varnit::Error);
    } else {
      tear_down(*made);
    }
    for (const RecordedDevice& device : recorded) EXPECT_TRUE(process_gone(device.pid));
  }
}

// A logical device the orchestrator cannot simulate (no type, or a type it does not know) fails the
// launch before any device starts, naming it, instead of being left out of the test bed.
TEST_F(SimTopologyTest, LogicalDeviceOfATypeItCannotSimulateFailsTheLaunchBeforeAnyStarts) {
  std::string logical = kLogicalTestbed;
  logical.replace(logical.find("type: simswitch"), 15, "type: fridge");
  std::ofstream(logical_file()) << logical;
  auto made = orchestrator();
  try {
    launch(*made);
    ADD_FAILURE() << "the launch went on";
  } catch (const varnit::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Logical test bed " + logical_file().string() +
                  ": cannot launch logical device(s) edge/1 (type fridge): the simulated device "
                  "types are simrouter, simswitch.");
  }
  EXPECT_TRUE(made->devices().empty());
  EXPECT_TRUE(read_device_record(made->record_file()).empty());
}

TEST_F(SimTopologyTest, OptionsComeFromTheCommandLineOverTheBringUpSection) {
  command_line({"wispen", "-sim_fail", "nothing"});
  EXPECT_THROW(wispen::make_bringup_worker<SimTopology>(),
               wispen::exceptions::BringupWorkerException);

  command_line({"wispen", "-sim_work_dir", "mine", "-sim_fail", "ready"});
  Value settings = varnit::load_yaml_text("{work_dir: theirs, isolate_network: true}");
  auto made = wispen::make_bringup_worker<SimTopology>({.bringup_clean_config = settings});
  EXPECT_EQ(made->work_dir, fs::path("mine"));
  EXPECT_TRUE(made->isolate_network);
  EXPECT_EQ(made->fault, InjectedFault::kReady);

  made->update_help();
  std::string help;
  for (const auto& text : made->cli_help_details.as_list()) help += text.as_text();
  EXPECT_NE(help.find("Simulated topology options"), std::string::npos) << help;
  EXPECT_NE(help.find("-sim_fail {launch,ready,teardown}"), std::string::npos) << help;
}

// The whole launch of the worker: launch, micro-clean (the readiness check of every device, by
// the example cleaner's module) and final test-bed file; a failed readiness check fails the launch
// and tears the devices down.
TEST_F(SimTopologyTest, MicroCleanChecksEveryDeviceAndItsFailureTearsTheTopologyDown) {
  fs::path output = fs::path(tmp_.name()) / "final.yaml";
  auto scenario = [&](std::vector<std::string> extra) {
    return run_scenario([&] {
      wispen_test::ScopedEnv plugins("WISPEN_PLUGIN_PATH", WISPEN_EXAMPLE_PLUGINS);
      auto made = orchestrator(extra);
      made->_max_post_launch_wait_min = 1;
      try {
        made->launch_topology();
        note("launch: returned");
      } catch (const std::exception& e) {
        note(std::string("launch: raised ") + varnit::kind_name(std::current_exception()));
        note(e.what());
      }
      note(made->devices().empty() ? "devices: none" : "devices: running");
      made->tear_down_topology(false);
      for (const RecordedDevice& device : read_device_record(made->record_file())) {
        if (!process_gone(device.pid) || !refuses_connections(device.port)) {
          note("left: " + device.name);
        }
      }
    });
  };

  std::string transcript = scenario({"-tb_yaml_output_file_name", output.string()});
  EXPECT_NE(transcript.find("launch: returned\ndevices: running\n"), std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("left: "), std::string::npos) << transcript;
  Value final_testbed = varnit::load_yaml_file(output.string());
  EXPECT_EQ(final_testbed["devices"]["sim-R2"]["alias"], Value("R2"));
  EXPECT_EQ(final_testbed["devices"]["sim-R2"]["auto_bringup"],
            Value::map({{"images", Value::list()}}));
  EXPECT_EQ(final_testbed["devices"]["sim-R1"]["auto_bringup"],
            varnit::load_yaml_text("{images: [images/r.bin]}"));
  fs::remove(output);

  transcript = scenario({"-tb_yaml_output_file_name", output.string(), "-sim_fail", "ready"});
  EXPECT_NE(transcript.find("launch: raised BringupWorkerException\n"), std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("PcallError: 3 of 3 tasks of the parallel call failed"),
            std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("devices: none\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("left: "), std::string::npos) << transcript;
  EXPECT_FALSE(fs::exists(output));
}

// Namespace mode, where this machine can make network namespaces: the links of the logical
// topology become interfaces inside the devices.
TEST_F(SimTopologyTest, IsolatedDevicesAreJoinedByTheLinksOfTheLogicalTopology) {
  auto made = orchestrator({"-sim_isolate_network"});
  launch(*made);
  if (!made->devices()[0].network_isolated()) {
    tear_down(*made);
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(answer(made->devices()[0].port(), "show interfaces"), "eth0 up\neth1 up\nlo down");
  EXPECT_EQ(answer(made->devices()[1].port(), "show interfaces"), "eth0 up\nlo down");
  EXPECT_EQ(answer(made->devices()[2].port(), "show interfaces"), "eth0 up\nlo down");
  tear_down(*made);
}

}  // namespace
}  // namespace wispen_examples
