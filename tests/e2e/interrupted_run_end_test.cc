// Control-C at each point of a bring-up run's end, after the one that ended the hold: while the
// teardown is waited for, through the stop of a worker whose teardown hangs (SIGTERM, then SIGKILL
// after the grace, or at once on yet another Control-C), and during each upload. The interrupt is
// the failure of the step it came in, reported once; every later step still runs, so the results,
// the results archive and the uploads are kept, and nothing of the run is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bringup_fixture.h"
#include "varnit/testing/test_servers.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;

enum class Point {
  kTeardownWait,     // the worker is let go and ends on the broker's SIGTERM
  kEscalation,       // the worker stays stuck: killed once the grace has passed
  kEscalationGrace,  // a further Control-C in the grace: killed at once
  kResultUpload,     // the result service takes the upload and never answers
  kLogArchiveUpload,
};

struct EndingInterrupt {
  Point point;
  const char* name;
};

void PrintTo(const EndingInterrupt& row, std::ostream* os) { *os << row.name; }

class InterruptedRunEnd : public BringUpRun, public ::testing::WithParamInterface<EndingInterrupt> {
 protected:
  void SetUp() override {
    BringUpRun::SetUp();
    // The recording log-archive uploader: the run has a log-archive upload step.
    environment["WISPEN_PLUGIN_PATH"] +=
        ":" + (binary_dir() / "wispen_test_plugins" / "recording").string();
    environment["WISPEN_TEST_RECORD_FILE"] = (work / "record.txt").string();
  }

  // Waits (at most 120 s) until the run's log holds `text`; false when the run ended first.
  bool logs(RunningProgram& running, const std::string& text) {
    return shows(running, runinfo() / "Wispen.log", text);
  }
};

TEST_P(InterruptedRunEnd, TheStepFailsOnceAndTheResultsAndTheArchiveAreKept) {
  const Point point = GetParam().point;
  const bool stuck_teardown = point == Point::kTeardownWait || point == Point::kEscalation ||
                              point == Point::kEscalationGrace;
  // Every run uploads its results: to a service that answers, or (its row) to one that hangs.
  varnit::testing::SilentPort hanging_service;
  std::unique_ptr<varnit::testing::ScriptServer> result_service;
  std::string result_url =
      "http://127.0.0.1:" + std::to_string(hanging_service.port()) + "/results";
  if (point != Point::kResultUpload) {
    result_service = varnit::testing::start_http_server({R"(json:{"log_viewer_link": "x"})"});
    result_url = result_service->url("/results");
  }
  std::vector<std::string> extra = {"-bringup_log_level",      "debug",
                                    "--result-postback-url",   result_url,
                                    "--result-postback-token", "run-token"};
  if (point == Point::kLogArchiveUpload) environment["WISPEN_TEST_UPLOAD_INTERRUPT"] = "1";
  RunningProgram running = start(extra);
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", kHoldLine)) << running.stdout_text();
  ASSERT_FALSE(recorded().empty());
  const pid_t worker = worker_of(recorded()[0]);
  ASSERT_GT(worker, 0);
  // A teardown that hangs: the worker is stopped while it idles.
  if (stuck_teardown) {
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  }
  // Control-C (to the main process alone) ends the hold: no failure.
  ASSERT_EQ(::kill(running.pid(), SIGINT), 0);

  if (stuck_teardown) {
    ASSERT_TRUE(logs(running, "Commanding bringup worker to tear down topology..."));
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    ASSERT_TRUE(logs(running, "Interrupted while waiting for the bringup worker server"));
    if (point == Point::kTeardownWait) {
      ASSERT_EQ(::kill(worker, SIGCONT), 0);
    } else if (point == Point::kEscalationGrace) {
      ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    }
  } else if (point == Point::kResultUpload) {
    ASSERT_TRUE(hanging_service.connected()) << running.stdout_text();
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
  }
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();

  std::string log = this->log();
  EXPECT_EQ(count(log, "KeyboardInterrupt"), 1u) << log;
  EXPECT_EQ(count(log, "Wispen has failed"), 1u) << log;
  if (point == Point::kEscalation) {
    EXPECT_EQ(count(log, "did not end after SIGTERM; killing it."), 1u) << log;
  }
  if (point == Point::kEscalationGrace) {
    EXPECT_EQ(count(log, "did not end after SIGTERM"), 0u) << "the grace was waited out\n" << log;
    EXPECT_EQ(count(log, "Interrupted again while the bringup worker server"), 1u) << log;
  }
  // The results read back whole, the archive was made, and both uploads ran.
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{
                {"sim-R1", "passed"}, {"sim-R2", "passed"}, {"sim-SW1", "passed"}}));
  if (result_service) {
    EXPECT_EQ(result_service->records("request").size(), 1u);
  }
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_NE(read_file(work / "record.txt").find("upload_via_rest " + archives().front().string()),
            std::string::npos)
      << read_file(work / "record.txt");
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  // The fixture checks that no device and no process of the run is left.
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheHold, InterruptedRunEnd,
    ::testing::Values(EndingInterrupt{Point::kTeardownWait, "TeardownWait"},
                      EndingInterrupt{Point::kEscalation, "Escalation"},
                      EndingInterrupt{Point::kEscalationGrace, "EscalationGrace"},
                      EndingInterrupt{Point::kResultUpload, "ResultUpload"},
                      EndingInterrupt{Point::kLogArchiveUpload, "LogArchiveUpload"}),
    [](const auto& info) { return std::string(info.param.name); });

// An interrupt is never dropped: SIGTERM while the report is written, and the write then fails
// (as past the file-size limit). The clean step fails on the interrupt, so the teardown follows at
// once: no pause and no hold for Control-C, as after any interrupt of the clean.
TEST_F(BringUpRun, AnInterruptDuringAReportWriteThatFailsTearsDownAtOnce) {
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  fs::path hold = work / "hold";
  hold_report_writes(hold, WISPEN_REPORT_WRITE_HOLD);
  fs::path clean = write("large_report.yaml",
                         "cleaners:\n  ProbeClean: {module: wispen_tests.probe, "
                         "devices: [R1, R2, SW1]}\ndevices:\n  R1: {report_mib: 1}\n"
                         "  R2: {report_mib: 1}\n  SW1: {report_mib: 1}\n");
  std::vector<std::string> args = bringup_args({});
  *std::find(args.begin(), args.end(), (examples_dir() / "topology_clean.yaml").string()) =
      clean.string();
  Launch launch = varnit_clean_launch(args);
  RunningProgram running(launch, outputs);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold / "writing"); }, std::chrono::seconds(90)))
      << running.stdout_text() << running.stderr_text();
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  ASSERT_TRUE(shows(running, outputs / "stdout.txt", "it is let finish first"));
  std::ofstream(hold / "fail").close();  // the write fails at its end, as past the size limit
  std::ofstream(hold / "go").close();
  // A run that holds the topology would wait for Control-C: it is ended after a minute.
  EXPECT_EQ(running.wait(std::chrono::seconds(60)), 1)
      << running.stdout_text() << running.stderr_text();
  EXPECT_EQ(running.stdout_text().find(kHoldLine), std::string::npos)
      << "the run held the topology after the interrupt";
  std::string log = this->log();
  EXPECT_EQ(count(log, "Failed as well (the run ends on the interrupt)"), 1u) << log;
  EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << log;
  // The fixture checks that no device and no process of the run is left.
}

}  // namespace
}  // namespace wispen_e2e
