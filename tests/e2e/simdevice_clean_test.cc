// The example cleaner cleans launched simulated devices over their command ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "example_fixture.h"
#include "launcher.h"
#include "varnit/core/value.h"
#include "varnit/yaml/yaml.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using varnit::Value;

class LaunchedExampleRun : public ExampleRun {
 protected:
  void TearDown() override {
    devices.clear();  // stopped before their state goes
    ExampleRun::TearDown();
  }

  /// Launches the example's devices, each on a copy of its state directory under launched/.
  void launch(const std::map<std::string, bool>& corrupt = {}) {
    for (const char* name : {"R1", "R2", "SW1"}) {
      fs::path state = work / "launched" / name;
      fs::create_directories(state.parent_path());
      fs::copy(work / "devices" / name, state, fs::copy_options::recursive);
      devices.emplace(name, simdevice::launch_device({
                                .name = name,
                                .state_dir = state,
                                .program = program("simdevice"),
                                .corrupt_images = corrupt.contains(name) && corrupt.at(name),
                                .log_file = outputs / (std::string(name) + ".log"),
                            }));
    }
  }

  /// The example test bed with a command connection for each launched device.
  fs::path launched_testbed() {
    Value testbed = varnit::load_yaml_file((examples_dir() / "testbed.yaml").string());
    for (const auto& [name, device] : devices) {
      testbed["devices"][name].as_map().set(
          "connections", Value::map({{"cli", Value::map({{"protocol", "simdevice"},
                                                         {"ip", "127.0.0.1"},
                                                         {"port", int64_t{device.port()}}})}}));
    }
    fs::path path = work / "launched-testbed.yaml";
    std::ofstream(path) << varnit::dump_yaml(testbed);
    return path;
  }

  Outcome clean_launched() {
    std::vector<std::string> args = example_args();
    args[1] = launched_testbed().string();  // after "--testbed-file"
    return run(varnit_clean_launch(args), outputs);
  }

  bool cleaned(const std::string& name, const std::string& image) const {
    fs::path state = work / "launched" / name;
    return fs::is_empty(state / "config") &&
           read_file(state / "flash" / image) == read_file(examples_dir() / "images" / image) &&
           !fs::exists(state / "flash" / "old-1.0.bin");
  }

  std::map<std::string, simdevice::LaunchedDevice> devices;
};

TEST_F(LaunchedExampleRun, CleansEveryDeviceOverItsCommandPort) {
  launch();
  Outcome outcome = clean_launched();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(
      device_results(runinfo() / "results.yaml"),
      (std::map<std::string, std::string>{{"R1", "passed"}, {"R2", "passed"}, {"SW1", "passed"}}));
  EXPECT_TRUE(cleaned("R1", "simos-2.1.bin"));
  EXPECT_TRUE(cleaned("R2", "simos-2.1.bin"));
  EXPECT_TRUE(cleaned("SW1", "simswitch-5.0.bin"));
  // The directories of the directory mode were not touched.
  EXPECT_TRUE(fs::exists(work / "devices" / "R1" / "flash" / "old-1.0.bin"));
  std::string log = read_file(runinfo() / "Wispen_R1.log");
  EXPECT_NE(log.find("R1: cleaning over the command port at 127.0.0.1:" +
                     std::to_string(devices.at("R1").port())),
            std::string::npos);
  EXPECT_NE(log.find("R1: simdevice R1 version 1.0"), std::string::npos);
  for (auto& [name, device] : devices) EXPECT_TRUE(device.running()) << name;
}

TEST_F(LaunchedExampleRun, AnImageThatFailsVerificationOrAnUnreachablePortFailsThatDevice) {
  launch({{"R2", true}});
  int sw1_port = devices.at("SW1").port();
  fs::path testbed = launched_testbed();
  devices.at("SW1").stop();  // its port now refuses connections
  std::vector<std::string> args = example_args();
  args[1] = testbed.string();
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(
      device_results(runinfo() / "results.yaml"),
      (std::map<std::string, std::string>{{"R1", "passed"}, {"R2", "failed"}, {"SW1", "failed"}}));
  EXPECT_TRUE(cleaned("R1", "simos-2.1.bin"));
  std::string log = read_file(runinfo() / "Wispen.log");
  std::string port = std::to_string(devices.at("R2").port());
  EXPECT_NE(log.find("R2: DeviceCommandError: simulated device at 127.0.0.1:" + port +
                     " refused 'verify image simos-2.1.bin "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("': image simos-2.1.bin failed verification: sha256 "), std::string::npos);
  EXPECT_NE(log.find("SW1: ConnectionRefusedError: cannot connect to simulated device at "
                     "127.0.0.1:" +
                     std::to_string(sw1_port) + ": Connection refused"),
            std::string::npos)
      << log;
}

TEST_F(LaunchedExampleRun, ABadConnectionEntryIsNamedInTheFailure) {
  launch();
  fs::path testbed = launched_testbed();
  std::string text = read_file(testbed);
  std::string port = std::to_string(devices.at("R1").port());
  size_t at = text.find("port: " + port);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 6 + port.size(), "port: 70000");
  std::ofstream(testbed) << text;
  std::vector<std::string> args = example_args();
  args[1] = testbed.string();
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_NE(read_file(runinfo() / "Wispen.log")
                .find("R1: InvalidValueError: devices.R1.connections.cli.port is no port "
                      "number (1 to 65535)"),
            std::string::npos);
}

}  // namespace
}  // namespace wispen_e2e
