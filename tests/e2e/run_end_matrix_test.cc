// The run's end through the one wait: a generated table of runs, in which every pair of values of
// what is stuck, when the user interrupts, how often, with which signal and in which kind of run
// meets in some row (a pairwise table, not the whole product). One checker for every row:
//   - when the first interrupt lands under a hold that waits, a line says so within a second;
//   - after the second interrupt the run ends promptly (the grace, and the work that answers at
//     once); after only one, within the bound, unless what it waits on is a teardown, which no
//     clock cuts;
//   - results.yaml and the archive are whole, or absent and said so; no temporary file is left;
//   - the exit code is 1 (an interrupt during a step fails that step), 130 when the interrupt came
//     during the set-up; no process is left.
// Every wait site the run registers with the one wait must be reached by some row, so that a wait
// added later cannot escape the table.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bringup_fixture.h"
#include "varnit/host/replace_file.h"
#include "varnit/testing/test_servers.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A result peer accepts the upload and never answers; an input FIFO is never written.
enum class Stuck {
  kNothing,
  kReportServer,
  kDeviceWorker,
  kBringUpWorker,
  kResultPeer,
  kInputFifo
};
enum class When { kClean, kReportWrite, kArchive, kTeardown, kUploads, kSetUp };
enum class Kind { kCleanOnly, kBringUp };

struct Signal {
  int signo;
  bool to_group;  // Control-C reaches the whole foreground group
  const char* name;
};
constexpr std::array<Signal, 3> kSignals{
    {{SIGINT, true, "ControlC"}, {SIGTERM, false, "Sigterm"}, {SIGHUP, false, "Sighup"}}};
constexpr std::array<const char*, 6> kStuckNames{"Nothing",       "ReportServer", "DeviceWorker",
                                                 "BringUpWorker", "ResultPeer",   "InputFifo"};
constexpr std::array<const char*, 6> kWhenNames{"Clean",    "ReportWrite", "Archive",
                                                "Teardown", "Uploads",     "SetUp"};
constexpr std::array<const char*, 2> kKindNames{"CleanOnly", "BringUp"};

// The run's policy for these runs: a short bound; the grace is the run's own (2 s).
constexpr auto kBound = 3s;
constexpr auto kGrace = 2s;
// What the run may still do once its waits are cut (a teardown by SIGTERM, the archive, the
// sanitizers' exit), on a loaded machine.
constexpr auto kWorkAfterTheWaits = 20s;

struct Row {
  Stuck stuck;
  When when;
  int count;
  int signal;  // index in kSignals
  Kind kind;

  std::string name() const {
    return fmt::format("{}_{}_{}x{}_{}", kStuckNames[static_cast<int>(stuck)],
                       kWhenNames[static_cast<int>(when)], count, kSignals[signal].name,
                       kKindNames[static_cast<int>(kind)]);
  }
};

// A clean-only run has no bring-up worker and no teardown. The uploads are where only a peer
// that does not answer holds the run, and the set-up where only an input that never comes does;
// both are the same in either kind of run, so a clean-only run plays them.
bool possible(const Row& row) {
  const bool peer = row.stuck == Stuck::kResultPeer || row.when == When::kUploads;
  const bool input = row.stuck == Stuck::kInputFifo || row.when == When::kSetUp;
  if (peer) {
    return row.stuck == Stuck::kResultPeer && row.when == When::kUploads &&
           row.kind == Kind::kCleanOnly;
  }
  if (input) {
    return row.stuck == Stuck::kInputFifo && row.when == When::kSetUp &&
           row.kind == Kind::kCleanOnly;
  }
  return row.kind == Kind::kBringUp ||
         (row.stuck != Stuck::kBringUpWorker && row.when != When::kTeardown);
}

// A greedy pairwise table: each row is the possible combination that covers the most pairs of
// values not covered yet, until every pair that some possible row has is covered.
std::vector<Row> pairwise_rows() {
  std::vector<Row> all;
  for (int s = 0; s < static_cast<int>(kStuckNames.size()); ++s)
    for (int w = 0; w < static_cast<int>(kWhenNames.size()); ++w)
      for (int c = 1; c <= 3; ++c)
        for (int g = 0; g < 3; ++g)
          for (int k = 0; k < 2; ++k) {
            Row row{static_cast<Stuck>(s), static_cast<When>(w), c, g, static_cast<Kind>(k)};
            if (possible(row)) all.push_back(row);
          }
  auto values = [](const Row& row) {
    return std::array<int, 5>{static_cast<int>(row.stuck), static_cast<int>(row.when), row.count,
                              row.signal, static_cast<int>(row.kind)};
  };
  auto pairs_of = [&](const Row& row) {
    std::array<int, 5> v = values(row);
    std::vector<std::array<int, 4>> pairs;
    for (int i = 0; i < 5; ++i)
      for (int j = i + 1; j < 5; ++j) pairs.push_back({i, v[i], j, v[j]});
    return pairs;
  };
  std::set<std::array<int, 4>> uncovered;
  for (const Row& row : all) {
    for (const auto& pair : pairs_of(row)) uncovered.insert(pair);
  }
  std::vector<Row> table;
  while (!uncovered.empty()) {
    const Row* best = nullptr;
    size_t best_gain = 0;
    for (const Row& row : all) {
      size_t gain = 0;
      for (const auto& pair : pairs_of(row)) gain += uncovered.count(pair);
      if (gain > best_gain) {
        best_gain = gain;
        best = &row;
      }
    }
    for (const auto& pair : pairs_of(*best)) uncovered.erase(pair);
    table.push_back(*best);
  }
  return table;
}

std::vector<pid_t> pids_in(const std::string& report, const char* who) {
  std::vector<pid_t> pids;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = std::string(who) + " ";
    if (line.rfind(prefix, 0) == 0) pids.push_back(std::atoi(line.c_str() + prefix.size()));
  }
  return pids;
}

class RunEndMatrix : public BringUpRun {
 protected:
  void SetUp() override {
    BringUpRun::SetUp();
    environment["WISPEN_PLUGIN_PATH"] +=
        ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
    environment["VARNIT_HELD_INTERRUPT_BOUND"] = std::to_string(kBound.count());
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] =
        std::string(sanitizer_options ? sanitizer_options : "") + ":verify_asan_link_order=0";
  }

  void run_row(const Row& row);
  void record_sites(const fs::path& file);

  std::map<std::string, bool> sites_;  // every registered site: whether a row reached it
};

void RunEndMatrix::record_sites(const fs::path& file) {
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    bool& reached = sites_[line.substr(blank + 1)];
    reached = reached || line.substr(0, blank) == "reached";
  }
}

// Where the row's interrupts go: where what is stuck holds the run, else the row's moment.
When point_of(const Row& row) {
  if (row.stuck == Stuck::kResultPeer || row.stuck == Stuck::kInputFifo) return row.when;
  if (row.stuck == Stuck::kDeviceWorker) return When::kClean;
  if (row.stuck == Stuck::kReportServer && row.when != When::kReportWrite) return When::kClean;
  // The teardown comes before the archive: a stuck worker holds the run there.
  if (row.stuck == Stuck::kBringUpWorker && row.when == When::kArchive) return When::kTeardown;
  return row.when;
}

// The devices the example orchestrator launched under its work directory `sim_work_dir`.
std::vector<wispen_examples::RecordedDevice> devices_under(const fs::path& sim_work_dir) {
  std::vector<wispen_examples::RecordedDevice> devices;
  std::error_code ec;
  for (fs::directory_iterator it(sim_work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    for (const auto& device : wispen_examples::read_device_record(it->path() / "devices.txt")) {
      devices.push_back(device);
    }
  }
  return devices;
}

// The run-information directory the run made under `parent` (empty until it is made).
fs::path made_in(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    return it->path();
  }
  return {};
}

// The archive is whole, or absent and said; nothing else is left beside it.
void check_archive(const fs::path& archive_dir, const std::string& said) {
  std::vector<fs::path> zips;
  for (const auto& entry : fs::directory_iterator(archive_dir)) {
    if (entry.path().extension() == ".zip") {
      zips.push_back(entry.path());
    } else {
      ADD_FAILURE() << "left in the archive directory: " << entry.path();
    }
  }
  if (zips.empty()) {
    EXPECT_NE(said.find("Failed to create archive file"), std::string::npos)
        << "the archive is missing and nothing says so\n"
        << said;
  } else {
    EXPECT_EQ(zips.size(), 1u);
    EXPECT_FALSE(wispen::wispen_main::testing::read_zip_file(zips[0]).empty())
        << "the archive is not whole";
  }
}

// The files of a run that reached its steps: whole, or absent and said; no temporary file.
void check_run_files(const fs::path& info, const fs::path& archive_dir, const std::string& output) {
  ASSERT_FALSE(info.empty()) << output;
  const std::string log = read_file(info / "Wispen.log");
  const std::string said = output + log;
  if (fs::exists(info / "results.yaml")) {
    EXPECT_EQ(device_results(info / "results.yaml").size(), 3u) << "results.yaml is not whole";
  } else {
    EXPECT_NE(said.find("no report file was written"), std::string::npos)
        << "results.yaml is missing and nothing says so\n"
        << said;
  }
  for (const auto& entry : fs::directory_iterator(info)) {
    EXPECT_FALSE(varnit::is_replacement_temporary(entry.path().filename().string(), "results.yaml"))
        << "left: " << entry.path();
  }
  check_archive(archive_dir, said);
}
void RunEndMatrix::run_row(const Row& row) {
  const fs::path dir = work / row.name();
  const fs::path runinfo_dir = dir / "runinfo";
  const fs::path archive_dir = dir / "archive";
  const fs::path go = dir / "go";
  const fs::path hold = dir / "hold";
  const fs::path sites = dir / "sites.txt";
  fs::create_directories(archive_dir);
  const When point = point_of(row);
  // The teardown is reached with the bring-up worker stopped, so that it waits there; where the
  // worker is not what is stuck, it goes on at the first interrupt.
  const bool stop_worker = row.stuck == Stuck::kBringUpWorker || point == When::kTeardown;

  // R1's clean decides when the run is where the row wants it; every device reports its worker's
  // view of the run, from which the report server's pid is read.
  std::string r1 = fmt::format("report: {}", (dir / "R1.txt").string());
  if (row.stuck == Stuck::kDeviceWorker) {
    r1 += fmt::format(", hang_for: {}", (dir / "never").string());
  } else if (point == When::kClean || row.stuck == Stuck::kReportServer || stop_worker) {
    r1 += fmt::format(", wait_for: {}", go.string());
  }
  if (point == When::kArchive) r1 += ", fill_mib: 24";
  fs::path clean = dir / "clean.yaml";
  std::ofstream(clean) << fmt::format(
      "cleaners:\n  ProbeClean: {{module: wispen_tests.probe, devices: [R1, R2, SW1]}}\n"
      "devices:\n  R1: {{{}}}\n  R2: {{report: {}}}\n  SW1: {{report: {}}}\n",
      r1, (dir / "R2.txt").string(), (dir / "SW1.txt").string());

  // The set-up reads the clean file from a FIFO that nobody writes.
  const fs::path fifo = dir / "clean.fifo";
  if (row.stuck == Stuck::kInputFifo) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    clean = fifo;
  }
  // The result service accepts the upload and never answers.
  varnit::testing::SilentPort result_peer;

  std::vector<std::string> args;
  if (row.kind == Kind::kBringUp) {
    // The broker's debug lines say when the teardown step begins (its first question to the
    // worker).
    args = bringup_args({"-interactive", "False", "-bringup_log_level", "debug"});
    auto replace = [&args](const std::string& option, const std::string& value) {
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) args[i + 1] = value;
      }
    };
    replace("--clean-file", clean.string());
    replace("--runinfo-dir", runinfo_dir.string());
    replace("--archive-dir", archive_dir.string());
    replace("-tb_yaml_output_file_name", (dir / "final.yaml").string());
    replace("-sim_work_dir", (dir / "simtopology").string());
  } else {
    args = {"--testbed-file", (examples_dir() / "testbed.yaml").string(),
            "--clean-file",   clean.string(),
            "--runinfo-dir",  runinfo_dir.string(),
            "--archive-dir",  archive_dir.string(),
            "--no-mail"};
  }
  args.push_back("--no-archive-subdir");
  if (row.stuck == Stuck::kResultPeer) {
    args.insert(args.end(),
                {"--result-postback-url", fmt::format("http://127.0.0.1:{}/", result_peer.port()),
                 "--result-postback-token", "tok"});
  }
  Launch launch = varnit_clean_launch(args);
  launch.new_process_group = true;
  launch.environment["WISPEN_TEST_WAIT_SITES"] = sites.string();
  launch.environment["LD_PRELOAD"] = WISPEN_WAIT_SITE_RECORD;
  if (point == When::kReportWrite) {
    fs::create_directories(hold);
    launch.environment["WISPEN_TEST_HOLD_REPORT_WRITE"] = hold.string();
    launch.environment["LD_PRELOAD"] += std::string(":") + WISPEN_REPORT_WRITE_HOLD;
  }
  RunningProgram running(launch, outputs);
  auto output = [&] { return running.stdout_text() + running.stderr_text(); };
  auto alive = [&] { return ::kill(running.pid(), 0) == 0; };
  // A row that fails on the way leaves nothing running for the next.
  std::vector<pid_t> stopped;
  struct Sweep {
    RunningProgram& running;
    std::vector<pid_t>& stopped;
    ~Sweep() {
      for (pid_t pid : stopped) ::kill(pid, SIGCONT);
      if (::kill(running.pid(), 0) == 0) ::kill(-running.pid(), SIGKILL);
    }
  } sweep{running, stopped};
  auto reaches = [&](const std::function<bool()>& there) {
    return eventually([&] { return there() || !alive(); }, 120s) && there();
  };

  // To the clean, where R1 waits (or hangs).
  const fs::path started =
      row.stuck == Stuck::kDeviceWorker ? dir / "never.started" : dir / "go.started";
  if (r1.find("_for:") != std::string::npos) {
    ASSERT_TRUE(reaches([&] { return fs::exists(started); })) << output();
  }
  pid_t bringup_worker = 0;
  if (row.kind == Kind::kBringUp) {
    ASSERT_TRUE(reaches([&] {
      std::vector<wispen_examples::RecordedDevice> devices = devices_under(dir / "simtopology");
      return !devices.empty() && (bringup_worker = worker_of(devices[0])) > 0;
    })) << output();
  }
  if (row.stuck == Stuck::kReportServer && point == When::kClean) {
    // Each report is complete once it names the main process (the line after the worker's own).
    ASSERT_TRUE(eventually([&] {
      for (const char* device : {"R1.txt", "R2.txt", "SW1.txt"}) {
        if (pids_in(read_file(dir / device), "main").empty()) return false;
      }
      return true;
    }));
    std::set<pid_t> children, workers;
    for (const char* device : {"R1.txt", "R2.txt", "SW1.txt"}) {
      const std::string report = read_file(dir / device);
      for (pid_t pid : pids_in(report, "worker")) workers.insert(pid);
      for (pid_t pid : pids_in(report, "child")) children.insert(pid);
    }
    std::vector<pid_t> server;
    for (pid_t pid : children) {
      if (!workers.contains(pid) && pid != bringup_worker) server.push_back(pid);
    }
    ASSERT_EQ(server.size(), 1u) << "cannot tell the report server among the run's children";
    ASSERT_EQ(::kill(server[0], SIGSTOP), 0);
    stopped.push_back(server[0]);
  }
  if (stop_worker) {
    ASSERT_EQ(::kill(bringup_worker, SIGSTOP), 0);
    stopped.push_back(bringup_worker);
  }
  // Past the clean to the row's point.
  if (point != When::kClean) std::ofstream(go).close();
  if (point == When::kReportWrite) {
    ASSERT_TRUE(reaches([&] { return fs::exists(hold / "writing"); })) << output();
  } else if (point == When::kArchive) {
    ASSERT_TRUE(reaches([&] { return !fs::is_empty(archive_dir); })) << output();
  } else if (point == When::kUploads) {
    ASSERT_TRUE(reaches([&] { return result_peer.connected(0); })) << output();
  } else if (point == When::kSetUp) {
    // The main process has the FIFO open: it waits on it.
    ASSERT_TRUE(reaches([&] {
      std::error_code ec;
      for (fs::directory_iterator it(fmt::format("/proc/{}/fd", running.pid()), ec), end;
           !ec && it != end; it.increment(ec)) {
        if (fs::read_symlink(it->path(), ec) == fifo) return true;
      }
      return false;
    })) << output();
  } else if (point == When::kTeardown) {
    ASSERT_TRUE(reaches([&] {
      return read_file(made_in(runinfo_dir) / "Wispen.log")
                 .find("Retrieving help mode from bringup worker") != std::string::npos;
    })) << output();
  }
  ASSERT_TRUE(alive()) << "the run ended before its interrupts\n" << output();

  // The interrupts.
  const Signal& signal = kSignals[row.signal];
  auto send = [&] {
    ASSERT_EQ(::kill(signal.to_group ? -running.pid() : running.pid(), signal.signo), 0);
  };
  send();
  const bool held_wait =
      point == When::kReportWrite || point == When::kArchive || row.stuck == Stuck::kReportServer;
  if (held_wait) {
    EXPECT_TRUE(eventually(
        [&] { return output().find("interrupt again to stop waiting") != std::string::npos; }, 1s))
        << "no line within a second of the first interrupt under a hold\n"
        << output();
  }
  // What the run waits on answers where it is not what is stuck: it goes on, the interrupt taken.
  if (row.stuck != Stuck::kDeviceWorker) std::ofstream(go).close();
  if (point == When::kReportWrite && row.stuck != Stuck::kReportServer) {
    std::ofstream(hold / "go").close();
  }
  if (stop_worker && row.stuck != Stuck::kBringUpWorker) ::kill(bringup_worker, SIGCONT);
  // The first interrupt ends an upload at once, and the run is soon past its steps, where an
  // interrupt ends it with 130: there the user interrupts again at once.
  const auto between = point == When::kUploads ? 0ms : 300ms;
  for (int i = 1; i < row.count; ++i) {
    std::this_thread::sleep_for(between);
    if (alive()) send();
  }
  const auto last_interrupt = Clock::now();
  const bool teardown_without_clock = row.count == 1 && row.stuck == Stuck::kBringUpWorker;
  if (teardown_without_clock) {
    // A teardown the user interrupted once is not cut by a clock: still waiting past the bound.
    std::this_thread::sleep_for(kBound + kGrace);
    EXPECT_TRUE(alive()) << "a clock cut a teardown interrupted once\n" << output();
    ::kill(bringup_worker, SIGCONT);
  }
  const auto limit =
      row.count >= 2 ? kGrace + kWorkAfterTheWaits : 2 * kBound + kGrace + kWorkAfterTheWaits;
  const int code = running.wait(std::chrono::duration_cast<std::chrono::seconds>(limit + 60s));
  const auto took = Clock::now() - last_interrupt;
  if (row.stuck == Stuck::kBringUpWorker) ::kill(bringup_worker, SIGCONT);  // should it remain
  // An interrupt during the set-up ends the run before it starts; during a step it fails the step.
  const bool set_up = point == When::kSetUp;
  EXPECT_EQ(code, set_up ? 130 : 1) << output();
  if (!teardown_without_clock) {
    EXPECT_LE(took, limit) << "the run did not end promptly after its interrupts\n" << output();
  }

  // A run ended in its set-up cleaned nothing: it has no results, only the archive of its log.
  const fs::path info = made_in(runinfo_dir);
  if (set_up) {
    EXPECT_TRUE(info.empty() || !fs::exists(info / "results.yaml")) << output();
    check_archive(archive_dir, info.empty() ? output() : output() + read_file(info / "Wispen.log"));
  } else {
    check_run_files(info, archive_dir, output());
  }
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  for (const auto& device : devices_under(dir / "simtopology")) {
    EXPECT_TRUE(eventually([&] {
      running_children();
      return varnit::testing::process_gone(device.pid);
    })) << "device "
        << device.name << " still runs";
  }
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = running_children()).empty(); }))
      << "a process of the run is left";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  record_sites(sites);
}

TEST_F(RunEndMatrix, EveryRowEndsAsItsInterruptsSayAndEveryWaitIsReached) {
  // By hand, $WISPEN_TEST_MATRIX_ROWS runs only the rows whose names hold it (and then cannot
  // tell whether every wait is reached).
  const char* only = std::getenv("WISPEN_TEST_MATRIX_ROWS");
  const std::vector<Row> rows = pairwise_rows();
  for (const Row& row : rows) {
    if (only && row.name().find(only) == std::string::npos) continue;
    SCOPED_TRACE(row.name());
    std::printf("[ ROW      ] %s\n", row.name().c_str());
    std::fflush(stdout);
    run_row(row);
    if (HasFatalFailure()) return;
  }
  if (only) return;
  ASSERT_FALSE(sites_.empty()) << "no run recorded its wait sites";
  for (const auto& [site, reached] : sites_) {
    EXPECT_TRUE(reached) << "no row reached the wait '" << site << "'";
  }
}

TEST(RunEndMatrixTable, MeetsEveryPairOfValuesInSomeRow) {
  const std::vector<Row> rows = pairwise_rows();
  std::set<std::string> met;
  for (const Row& row : rows) {
    const std::array<std::string, 5> values{kStuckNames[static_cast<int>(row.stuck)],
                                            kWhenNames[static_cast<int>(row.when)],
                                            std::to_string(row.count), kSignals[row.signal].name,
                                            kKindNames[static_cast<int>(row.kind)]};
    for (int i = 0; i < 5; ++i)
      for (int j = i + 1; j < 5; ++j) met.insert(values[i] + "|" + values[j]);
  }
  // Each pair a possible run has: a clean-only run has neither a bring-up worker nor a teardown.
  EXPECT_TRUE(met.contains("BringUpWorker|3"));
  EXPECT_TRUE(met.contains("Teardown|Sighup"));
  EXPECT_TRUE(met.contains("ReportServer|CleanOnly"));
  EXPECT_FALSE(met.contains("Teardown|CleanOnly"));
  EXPECT_FALSE(met.contains("BringUpWorker|CleanOnly"));
  EXPECT_TRUE(met.contains("ResultPeer|Uploads"));
  EXPECT_TRUE(met.contains("InputFifo|3"));
  EXPECT_TRUE(met.contains("SetUp|Sighup"));
  EXPECT_FALSE(met.contains("Nothing|Uploads"));
  EXPECT_FALSE(met.contains("InputFifo|BringUp"));
  // 6·6 + 6·3 + 6·3 + 6·2 + 6·3 + 6·3 + 6·2 + 3·3 + 3·2 + 3·2 = 153 pairs, less the impossible
  // ones: of a clean-only run the bring-up worker and the teardown (2); of a bring-up run the
  // result peer, the input FIFO, the uploads and the set-up (4); the result peer at any moment but
  // the uploads and the input FIFO at any but the set-up (5 + 5); the uploads and the set-up with
  // the four other stuck values (4 + 4).
  EXPECT_EQ(met.size(), 153u - 2u - 4u - 10u - 8u);
  EXPECT_LT(rows.size(), 30u) << "a pairwise table, not the whole product";
}

}  // namespace
}  // namespace wispen_e2e
