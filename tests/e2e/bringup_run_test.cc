// Runs with a dynamic topology: the example orchestrator launches the logical test bed's devices as
// simulated devices, the run binds, micro-cleans, cleans and tears them down. After every test,
// every device a run recorded has ended, its port refuses connections, and no process the run
// started is left (the test adopts the run's orphans, so it sees them all).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_client.h"
#include "device_record.h"
#include "device_test_support.h"
#include "example_fixture.h"
#include "varnit/unique_fd.h"
#include "varnit/value.h"
#include "varnit/yaml.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using varnit::Value;
using wispen_examples::RecordedDevice;

constexpr const char* kOrchestrator = "wispen_examples.simtopology.SimTopology";
constexpr const char* kHoldLine = "*** Press Control-C to take down the testbed.";

size_t count(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

using simdevice::test_support::refuses_connections;

// Reaps every child that has ended; returns the pids of the children still running.
std::vector<pid_t> running_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> running;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = read_file(entry.path() / "stat");
    size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + end_of_name + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state != 'Z') running.push_back(std::stoi(entry.path().filename()));
  }
  return running;
}

class BringUpRun : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_), 0);
    // Orphans of the run (a device whose worker died) come to this process, which sees them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    expect_nothing_left();
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
    ExampleRun::TearDown();
  }

  // The `varnit clean` arguments of a bring-up run of the example, `extra` after them.
  std::vector<std::string> bringup_args(const std::vector<std::string>& extra) const {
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
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A run that does not hold the topology.
  Outcome bringup(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-interactive", "False"});
    return run(varnit_clean_launch(bringup_args(extra)), outputs);
  }

  // A run started in a process group of its own, as a terminal starts a job.
  RunningProgram start(const std::vector<std::string>& extra = {}) {
    Launch launch = varnit_clean_launch(bringup_args(extra));
    launch.new_process_group = true;
    return RunningProgram(launch, outputs);
  }

  fs::path final_testbed() const { return work / "final.yaml"; }
  std::string log() const { return read_file(runinfo() / "Wispen.log"); }
  // The run's log and the task logs beside it (the device cleans', the micro-clean's).
  std::string all_logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(runinfo())) {
      if (entry.path().extension() == ".log") text += read_file(entry.path());
    }
    return text;
  }

  // Every device any run recorded, over every topology.
  std::vector<RecordedDevice> recorded() const {
    std::vector<RecordedDevice> devices;
    std::error_code ec;
    for (fs::directory_iterator it(work / "simtopology", ec), end; !ec && it != end;
         it.increment(ec)) {
      for (const auto& device : wispen_examples::read_device_record(it->path() / "devices.txt")) {
        devices.push_back(device);
      }
    }
    return devices;
  }

  // The state directory of the launched device `name` (of the only topology).
  fs::path device_state(const std::string& name) const {
    for (const auto& topology : fs::directory_iterator(work / "simtopology")) {
      return topology.path() / name;
    }
    return {};
  }

  void expect_nothing_left() {
    for (const RecordedDevice& device : recorded()) {
      // An orphaned device that ended is this process's zombie until reaped.
      EXPECT_TRUE(eventually([&] {
        running_children();
        return ::kill(device.pid, 0) == -1 && errno == ESRCH;
      })) << "device "
          << device.name << " (pid " << device.pid << ") still runs";
      EXPECT_TRUE(refuses_connections(device.port)) << "port of " << device.name;
    }
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] { return (left = running_children()).empty(); }))
        << "processes of the run left: " << left.size() << ", first pid " << left.front();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    running_children();
  }

  int was_subreaper_ = 0;
};

// Waits until the file `path` holds `text`, or `running` ended.
bool shows(RunningProgram& running, const fs::path& path, const std::string& text) {
  return eventually(
             [&] {
               return read_file(path).find(text) != std::string::npos ||
                      ::kill(running.pid(), 0) != 0;
             },
             std::chrono::seconds(120)) &&
         read_file(path).find(text) != std::string::npos;
}

TEST_F(BringUpRun, LaunchesBindsCleansWritesTheFinalTestBedAndTearsDown) {
  Outcome outcome = bringup();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;

  std::vector<RecordedDevice> devices = recorded();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "sim-R1");
  // The final test bed: logical names as aliases, interfaces bound, each device checked ready.
  Value launched = varnit::load_yaml_file(final_testbed().string());
  for (const auto& [actual, logical] : std::vector<std::pair<std::string, std::string>>{
           {"sim-R1", "R1"}, {"sim-R2", "R2"}, {"sim-SW1", "SW1"}}) {
    EXPECT_EQ(launched["devices"][actual]["alias"], Value(logical));
    EXPECT_TRUE(launched["devices"][actual].contains("auto_bringup")) << actual;
  }
  EXPECT_EQ(launched["topology"]["sim-R1"]["interfaces"]["eth1"]["alias"], Value("Gi0/2"));
  EXPECT_EQ(launched["topology"]["sim-SW1"]["interfaces"]["eth0"]["alias"], Value("port1"));

  // The launched devices were cleaned, over the connection the orchestrator named just in time.
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"sim-R1", "passed"}, {"sim-R2", "passed"}, {"sim-SW1", "passed"}}));
  EXPECT_EQ(read_file(device_state("sim-SW1") / "flash" / "simswitch-5.0.bin"),
            read_file(examples_dir() / "images" / "simswitch-5.0.bin"));
  std::string log = all_logs();
  EXPECT_NE(log.find("sim-R2: cleaning over the command port at 127.0.0.1:" +
                     std::to_string(devices[1].port) + " (connection cli)"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "Stopped simulated device sim-R1."), 1u) << log;
  EXPECT_EQ(outcome.out.find(kHoldLine), std::string::npos);
}

struct FailedStep {
  const char* name;
  std::vector<std::string> args;
  size_t recorded;     // devices launched
  const char* logged;  // in the run's log
  bool cleaned;        // the clean ran
};

void PrintTo(const FailedStep& step, std::ostream* os) { *os << step.name; }

class FailedBringUp : public BringUpRun, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedBringUp, EndsWith1AndLeavesNoDevice) {
  const FailedStep& step = GetParam();
  Outcome outcome = bringup(step.args);
  EXPECT_EQ(outcome.exit_code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(recorded().size(), step.recorded);
  std::string log = all_logs();
  EXPECT_NE(log.find(step.logged), std::string::npos) << log;
  EXPECT_EQ(
      fs::exists(runinfo() / "results.yaml") && !device_results(runinfo() / "results.yaml").empty(),
      step.cleaned);
  // A launch that failed wrote no final test bed.
  EXPECT_EQ(fs::exists(final_testbed()), step.cleaned);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedBringUp,
                         ::testing::Values(FailedStep{"launch",
                                                      {"-sim_fail", "launch"},
                                                      1,
                                                      "Launch failed on purpose (-sim_fail launch)",
                                                      false},
                                           // A failed micro-clean is a failed launch.
                                           FailedStep{"readiness_check",
                                                      {"-sim_fail", "ready"},
                                                      3,
                                                      "runs version 1.0, not version 0.0",
                                                      false},
                                           FailedStep{
                                               "teardown",
                                               {"-sim_fail", "teardown"},
                                               3,
                                               "Teardown failed on purpose (-sim_fail teardown)",
                                               true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hold: the line once, then Control-C ends it whether it reaches the whole process group (as
// from a terminal) or the main process only; the topology is torn down once and the run ends
// with 0.
class HeldBringUp : public BringUpRun, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldBringUp, ControlCEndsTheHoldAndTheTopologyIsTornDownOnce) {
  bool to_group = GetParam();
  RunningProgram running = start();
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", kHoldLine)) << running.stdout_text();
  EXPECT_EQ(recorded().size(), 3u);
  ASSERT_EQ(::kill(to_group ? -running.pid() : running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 0) << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(count(running.stdout_text(), kHoldLine), 1u);
  std::string log = this->log();
  for (const char* name : {"sim-R1", "sim-R2", "sim-SW1"}) {
    EXPECT_EQ(count(log, std::string("Stopped simulated device ") + name + "."), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(SigintTo, HeldBringUp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Group" : "MainProcess"; });

TEST_F(BringUpRun, ControlCDuringTheLaunchFailsTheRunAndLeavesNoDevice) {
  // Each device takes long to come up: the interrupt finds the launch waiting for the first.
  RunningProgram running = start({"-interactive", "False", "-sim_boot_time", "60"});
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(-running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_FALSE(fs::exists(final_testbed()));
  std::string log = this->log();
  EXPECT_NE(log.find("Stopped simulated device sim-R1."), std::string::npos) << log;
}

TEST_F(BringUpRun, ControlCDuringThePauseBeforeTeardownStillTearsDown) {
  RunningProgram running = start({"-interactive", "False"});
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", "Clean finished!")) << running.stdout_text();
  ASSERT_EQ(::kill(-running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(BringUpRun, KillingTheWorkerTakesItsDevicesWithIt) {
  RunningProgram running = start({"-interactive", "False", "-sim_boot_time", "60"});
  ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }, std::chrono::seconds(60)));
  // The device's parent is the bring-up worker.
  std::string stat = read_file("/proc/" + std::to_string(recorded()[0].pid) + "/stat");
  int worker = 0;
  ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &worker), 1) << stat;
  ASSERT_NE(worker, running.pid());
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
}

TEST_F(BringUpRun, HelpModeShowsTheOrchestratorsOptionsAndStartsNoDevice) {
  Outcome outcome = run(varnit_clean_launch(bringup_args({"-help"})), outputs);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("Simulated topology options"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("-sim_fail {launch,ready,teardown}"), std::string::npos);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(fs::exists(final_testbed()));
}

TEST_F(BringUpRun, TwoRunsBackToBackEachLaunchTheirOwnTopology) {
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = bringup({"--runinfo-dir", (work / ("runinfo" + std::to_string(i))).string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(recorded().size(), 3u * (i + 1));
    expect_nothing_left();
  }
}

// What a root process sees of the run's loopback traffic: the Authorization credentials of the
// broker's requests to its worker, and the worker's port.
class LoopbackCapture {
 public:
  LoopbackCapture()
      : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (fd_.valid() &&
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fd_.reset();
    }
  }
  bool valid() const { return fd_.valid(); }

  /// Reads what arrived: the Authorization value of each request, by the port it went to.
  void read() {
    unsigned char packet[65536];
    ssize_t size;
    while ((size = ::recv(fd_.get(), packet, sizeof packet, 0)) > 0) {
      if (size < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
      size_t ip_header = (packet[0] & 0xf) * 4u;
      if (static_cast<size_t>(size) < ip_header + 20) continue;
      size_t tcp_header = (packet[ip_header + 12] >> 4) * 4u;
      std::string payload(reinterpret_cast<char*>(packet) + ip_header + tcp_header,
                          reinterpret_cast<char*>(packet) + size);
      const std::string header = "Authorization: Basic ";
      size_t at = payload.find(header);
      if (at == std::string::npos) continue;
      size_t end = payload.find("\r\n", at);
      int port = (packet[ip_header + 2] << 8) | packet[ip_header + 3];
      authorizations[port] = payload.substr(at + header.size(), end - at - header.size());
    }
  }

  /// The secret within the credentials `token` ("rpc:<secret>" in base64), or "".
  static std::string secret_of(const std::string& token) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : token) {
      size_t value = alphabet.find(c);
      if (value == std::string::npos) break;
      bits = (bits << 6) | static_cast<unsigned>(value);
      if ((count += 6) >= 8) out.push_back(static_cast<char>((bits >> (count -= 8)) & 0xff));
    }
    return out.starts_with("rpc:") ? out.substr(4) : "";
  }

  /// Port -> the base64 credentials of the requests to it.
  std::map<int, std::string> authorizations;

 private:
  varnit::UniqueFd fd_;
};

// The status line of an XML-RPC request to 127.0.0.1:`port` made by a shell (run by `prefix`),
// with `authorization` as its Authorization header when not empty.
std::string rpc_status(const std::vector<std::string>& prefix, int port,
                       const std::string& authorization, const fs::path& outputs) {
  std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>help</methodName><params/></methodCall>";
  std::string request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" +
                        (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
                        "\r\n" + body;
  Launch launch{.argv = prefix};
  launch.argv.insert(launch.argv.end(), {"/bin/bash", "-c",
                                         "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                             " && printf '%s' \"$0\" >&3 && head -n 1 <&3",
                                         request});
  Outcome outcome = run(launch, outputs);
  return outcome.out.substr(0, outcome.out.find('\r'));
}

// The ports on which `pid` or one of its children listens (TCP, IPv4).
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = read_file(entry.path() / "stat");
    size_t end_of_name = stat.rfind(')');
    int parent = 0;
    if (end_of_name == std::string::npos ||
        std::sscanf(stat.c_str() + end_of_name + 1, " %*c %d", &parent) != 1) {
      continue;
    }
    if (parent != pid && entry.path().filename() != std::to_string(pid)) continue;
    std::error_code ec;
    for (fs::directory_iterator fd(entry.path() / "fd", ec), end; !ec && fd != end;
         fd.increment(ec)) {
      std::string target = fs::read_symlink(fd->path(), ec).string();
      if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<int> ports;
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && sockets.contains(inode)) {
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A uid no account has.
uid_t unused_uid() {
  uid_t uid = 61000;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// Another local user cannot use the worker: its RPC answers 401 without the secret, and the secret
// shows in no process's command line and in none of the files the run keeps.
TEST_F(BringUpRun, TheWorkersRpcRefusesAnotherUserAndItsSecretShowsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user, and the loopback traffic";
  LoopbackCapture capture;
  ASSERT_TRUE(capture.valid());
  RunningProgram running = start();
  ASSERT_TRUE(eventually(
      [&] {
        capture.read();
        return read_file(outputs / "stdout.txt").find(kHoldLine) != std::string::npos;
      },
      std::chrono::seconds(120)))
      << running.stdout_text();
  // Other runs may talk on the loopback meanwhile: this run's worker is the one listening.
  int port = 0;
  for (int listening : listening_ports(running.pid())) {
    if (capture.authorizations.contains(listening)) port = listening;
  }
  ASSERT_NE(port, 0) << "no request to this run's worker was seen";
  const std::string authorization = "Basic " + capture.authorizations[port];
  const std::string secret = LoopbackCapture::secret_of(capture.authorizations[port]);
  ASSERT_EQ(secret.size(), 64u);

  std::string other = std::to_string(unused_uid());
  std::vector<std::string> as_other = {"/usr/bin/setpriv", "--reuid=" + other, "--regid=" + other,
                                       "--clear-groups", "--"};
  EXPECT_EQ(rpc_status(as_other, port, "", outputs), "HTTP/1.1 401 Unauthorized");
  // What was captured is the worker's secret: with it, the same request is served.
  EXPECT_EQ(rpc_status({}, port, authorization, outputs), "HTTP/1.1 200 OK");

  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string command_line = read_file(entry.path() / "cmdline");
    EXPECT_EQ(command_line.find(secret), std::string::npos) << entry.path();
  }
  ASSERT_EQ(::kill(-running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 0) << running.stdout_text() << running.stderr_text();

  EXPECT_EQ((running.stdout_text() + running.stderr_text()).find(secret), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(runinfo())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
  EXPECT_TRUE(fs::exists(runinfo() / "env.txt"));
  ASSERT_EQ(archives().size(), 1u);
  for (const auto& entry : wispen::wispen_main::testing::read_zip_file(archives()[0].string())) {
    EXPECT_EQ(entry.data.find(secret), std::string::npos) << entry.name;
  }
}

}  // namespace
}  // namespace wispen_e2e
