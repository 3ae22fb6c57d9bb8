/*
 * Starts bring-up runs of the example as separate programs, reads back what they wrote to disk,
 * and checks after each test that their devices, ports and processes are gone. SetUp makes this
 * process the adopter of orphans before a run starts; TearDown looks for leftovers while that
 * still holds and then restores the old setting. The readers of logs and device records go to the
 * files at each call, so a test can poll them while a run is under way.
 */
#include "bringup_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "device_test_support.h"
#include "varnit/testing/process_test_util.h"

namespace wispen_e2e {

namespace fs = std::filesystem;
using wispen_examples::RecordedDevice;

// The wait ends when the text appears or the pid no longer exists (signal 0 delivers nothing, it
// just asks). The file is then read once more, so text written just before the end still counts.
bool shows(RunningProgram& running, const fs::path& path, const std::string& text) {
  auto holds = [&] { return read_file(path).find(text) != std::string::npos; };
  eventually([&] { return holds() || ::kill(running.pid(), 0) != 0; }, std::chrono::seconds(120));
  return holds();
}

// The command name in the stat line may itself hold spaces and parentheses, so the scan starts
// after the last `)`: from `12 (a) b) S 77` it reads ` S 77`, skips the state and gives 77. An
// unreadable file that comes back as empty text gives 0.
pid_t worker_of(const RecordedDevice& device) {
  std::string stat = read_file("/proc/" + std::to_string(device.pid) + "/stat");
  int parent = 0;
  if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &parent) != 1) return 0;
  return parent;
}

void BringUpRun::SetUp() {
  ExampleRun::SetUp();
  // The old setting is saved before it is changed, so TearDown can put back what it found.
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_), 0);
  // Orphans of the run (a device whose worker died) come to this process, which sees them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void BringUpRun::TearDown() {
  expect_nothing_left();
  ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
  ExampleRun::TearDown();
}

std::vector<std::string> BringUpRun::bringup_args(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"--testbed-file",
                                   (examples_dir() / "static_testbed.yaml").string(),
                                   "--clean-file",
                                   (examples_dir() / "topology_clean.yaml").string(),
                                   "--runinfo-dir",
                                   (work / "runinfo").string(),
                                   "--archive-dir",
                                   (work / "archive").string(),
                                   "--no-mail",
                                   "--orchestrator",
                                   kOrchestrator,
                                   "-logical_testbed_file",
                                   (examples_dir() / "logical_testbed.yaml").string(),
                                   "-tb_yaml_output_file_name",
                                   final_testbed().string(),
                                   "-sim_work_dir",
                                   (work / "simtopology").string()};
  // `extra` comes last, so an option repeated there follows the one set above.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Outcome BringUpRun::bringup(std::vector<std::string> extra) {
  extra.insert(extra.end(), {"-interactive", "False"});
  return run(varnit_clean_launch(bringup_args(extra)), outputs);
}

RunningProgram BringUpRun::start(const std::vector<std::string>& extra) {
  Launch launch = varnit_clean_launch(bringup_args(extra));
  // The group's id is the run's pid, so a test can signal the whole run with kill(-pid) without
  // hitting itself.
  launch.new_process_group = true;
  return RunningProgram(launch, outputs);
}

std::string BringUpRun::log() const { return read_file(runinfo() / "Wispen.log"); }

std::string BringUpRun::all_logs() const {
  std::string text;
  // Directory order is unspecified: search or count in the joined text, but don't rely on the
  // order of the files.
  for (const auto& entry : fs::directory_iterator(runinfo())) {
    if (entry.path().extension() == ".log") text += read_file(entry.path());
  }
  return text;
}

std::vector<RecordedDevice> BringUpRun::recorded() const {
  std::vector<RecordedDevice> devices;
  std::error_code ec;
  // The error-code form makes a missing directory an empty list, so tests can poll this before the
  // first launch.
  for (fs::directory_iterator it(work / "simtopology", ec), end; !ec && it != end;
       it.increment(ec)) {
    for (const auto& device : wispen_examples::read_device_record(it->path() / "devices.txt")) {
      devices.push_back(device);
    }
  }
  return devices;
}

fs::path BringUpRun::device_state(const std::string& name) const {
  for (const auto& topology : fs::directory_iterator(work / "simtopology")) {
    return topology.path() / name;
  }
  return {};
}

void BringUpRun::expect_nothing_left() {
  for (const RecordedDevice& device : recorded()) {
    // An orphaned device that ended is this process's zombie until reaped.
    EXPECT_TRUE(eventually([&] {
      running_children();
      return varnit::testing::process_gone(device.pid);
    })) << "device "
        << device.name << " (pid " << device.pid << ") still runs";
    EXPECT_TRUE(simdevice::test_support::refuses_connections(device.port))
        << "port of " << device.name;
  }
  std::vector<pid_t> left;
  // The message is built when the expectation fails, and then `left` has a first element.
  EXPECT_TRUE(eventually([&] { return (left = running_children()).empty(); }))
      << "processes of the run left: " << left.size() << ", first pid " << left.front();
  // Processes still there are killed after the failure is noted, and the last call collects them,
  // so they do not disturb the next test.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  running_children();
}

}  // namespace wispen_e2e
