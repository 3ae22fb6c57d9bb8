// Control-C at each point of a run: during the run's guarded steps it is that step's failure
// (exit 1, the later steps still run); during the set-up, the mail or the file-server stop it ends
// the program (130). A request to end the run (SIGTERM, SIGHUP) is handled as Control-C is. Each
// interrupt is sent when the run is known to be at that point: on an event the test observes, or
// by a stand-in plug-in from inside the step.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "example_fixture.h"
#include "varnit/core/unique_fd.h"
#include "varnit/host/replace_file.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_servers.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using wispen::wispen_main::testing::by_name;
using wispen::wispen_main::testing::read_zip_file;
using wispen::wispen_main::testing::ZipEntry;

// Waits (at most 60 s) until `fd` is readable; whether it became so.
bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 60000) == 1;
}

// The example run with recording file servers and log-archive uploader, and the probe cleaner
// for R1 (its clean data given per test).
class InterruptedRun : public ExampleRun {
 protected:
  void SetUp() override {
    ExampleRun::SetUp();
    record = work / "record.txt";
    for (const char* tree : {"recording", "probe"}) {
      environment["WISPEN_PLUGIN_PATH"] +=
          ":" + (binary_dir() / "wispen_test_plugins" / tree).string();
    }
    environment["WISPEN_TEST_RECORD_FILE"] = record.string();
    std::string testbed_text = read_file(examples_dir() / "testbed.yaml");
    testbed_text.replace(testbed_text.find("  name: example\n"), 16,
                         "  name: example\n  servers:\n    scp: {address: 127.0.0.1}\n");
    testbed = write("testbed.yaml", testbed_text);
  }

  // Starts `varnit clean` on R1 with `r1_data` as its clean data and `extra` arguments.
  RunningProgram start(const std::string& r1_data, const std::vector<std::string>& extra = {}) {
    fs::path clean = write("probe.yaml",
                           "cleaners:\n  ProbeClean: {module: wispen_tests.probe, devices: [R1]}\n"
                           "devices:\n  R1: " +
                               r1_data + "\n");
    std::vector<std::string> args = {"--testbed-file",  testbed.string(),
                                     "--clean-file",    clean.string(),
                                     "--clean-devices", "R1",
                                     "--runinfo-dir",   (work / "runinfo").string(),
                                     "--archive-dir",   (work / "archive").string()};
    if (!mail) args.push_back("--no-mail");
    args.insert(args.end(), extra.begin(), extra.end());
    return RunningProgram(varnit_clean_launch(args), outputs);
  }

  fs::path record;  // what the recording plug-ins were called for, in order
  fs::path testbed;
};

// Control-C, or a request to end the run (SIGTERM, SIGHUP), sent to the main process while the
// archive is written: the begun archive is finished and kept whole, and the interrupt is the
// results step's failure after it. Interrupted again, the run stops waiting: no archive and no
// folder of it is left, and one line says the archive is missing and where the run's information
// is. Either way the run goes on to its end, leaving nothing running and nothing in the temporary
// area.
struct ArchiveInterrupt {
  int signo;
  bool again;
};

class InterruptedArchive : public InterruptedRun,
                           public ::testing::WithParamInterface<ArchiveInterrupt> {
 protected:
  varnit::testing::ScopedSubreaper subreaper_;  // what the run leaves behind comes to the test
};

TEST_P(InterruptedArchive, TheBegunArchiveIsKeptUnlessInterruptedAgain) {
  const ArchiveInterrupt sent = GetParam();
  fs::create_directories(work / "archive");
  varnit::UniqueFd watch(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(inotify_add_watch(watch.get(), (work / "archive").c_str(), IN_CREATE), 0);
  // 32 MiB that do not compress: the archive takes a while to write.
  RunningProgram running = start("{fill_mib: 32}", {"--no-archive-subdir"});
  // The archive is written to a temporary file beside it, ".<name>.zip.XXXXXX", made first.
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  ASSERT_TRUE(readable(watch.get())) << "no archive was started\n" << running.stdout_text();
  ASSERT_GT(::read(watch.get(), event, sizeof event), 0);
  std::string being_written = reinterpret_cast<inotify_event*>(event)->name;
  ASSERT_EQ(kill(running.pid(), sent.signo), 0);
  if (sent.again) {
    ASSERT_TRUE(eventually([&] {
      return running.stdout_text().find("it is let finish first") != std::string::npos;
    })) << running.stdout_text();
    ASSERT_EQ(kill(running.pid(), sent.signo), 0);
  }
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();

  fs::path interrupted = work / "archive" / being_written;
  ASSERT_GT(being_written.size(), 8u) << being_written;
  fs::path archive = work / "archive" / being_written.substr(1, being_written.size() - 8);
  ASSERT_TRUE(varnit::is_replacement_temporary(being_written, archive.filename().string()))
      << being_written;
  EXPECT_FALSE(fs::exists(interrupted)) << interrupted;
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << log;
  const std::string missing =
      "Failed to create archive file: interrupted while it was written "
      "(the run's information is in '" +
      runinfo().string() + "')";
  if (sent.again) {
    EXPECT_FALSE(fs::exists(archive)) << "the archive the user stopped waiting for was kept";
    EXPECT_EQ(count(log, missing), 1u) << log;
    EXPECT_EQ(count(log, "Interrupted again while waiting for the results archive"), 1u) << log;
  } else {
    ASSERT_TRUE(fs::exists(archive)) << "the begun archive was not finished\n" << log;
    std::map<std::string, ZipEntry> archived = by_name(read_zip_file(archive.string()));
    EXPECT_EQ(archived["results.yaml"].data, read_file(runinfo() / "results.yaml"));
    EXPECT_EQ(log.find("Failed to create archive file"), std::string::npos) << log;
  }
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{{"R1", "passed"}}));
  // The later steps ran: the log-archive upload sent the archive (one of its own when the first
  // was stopped), the file servers were stopped.
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(read_file(record), "start_servers example " + runinfo().string() +
                                   "\nupload_via_rest " + archives().front().string() +
                                   "\nfile server 1 exit\nfile server 2 exit\n");
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  EXPECT_TRUE(eventually([] { return running_children().empty(); }))
      << "a process of the run is left";
}

INSTANTIATE_TEST_SUITE_P(
    SentToTheMainProcess, InterruptedArchive,
    ::testing::Values(ArchiveInterrupt{SIGINT, false}, ArchiveInterrupt{SIGTERM, false},
                      ArchiveInterrupt{SIGHUP, false}, ArchiveInterrupt{SIGTERM, true},
                      ArchiveInterrupt{SIGINT, true}),
    [](const auto& info) {
      return varnit::signal_name(info.param.signo).value() + (info.param.again ? "Twice" : "Once");
    });

// How the interrupt of a run reaches it: to the main process alone, or to the run's process
// group, as Control-C at a terminal does (the report server and the workers get it too).
struct Interrupt {
  int signo;
  bool to_group;
};

// The run's three devices with the probe cleaner, each adding `mib` MiB to the report, interrupted
// while the clean step closes the report.
class InterruptedReportClosing : public InterruptedRun,
                                 public ::testing::WithParamInterface<Interrupt> {
 protected:
  RunningProgram start_large_report(int mib) {
    environment["WISPEN_PLUGIN_PATH"] +=
        ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
    std::string devices;
    for (const char* device : {"R1", "R2", "SW1"}) {
      devices += fmt::format("  {}: {{report_mib: {}}}\n", device, mib);
    }
    fs::path clean = write("large_report.yaml",
                           "cleaners:\n  ProbeClean: {module: wispen_tests.probe, "
                           "devices: [R1, R2, SW1]}\ndevices:\n" +
                               devices);
    Launch launch = varnit_clean_launch(
        {"--testbed-file", testbed.string(), "--clean-file", clean.string(), "--runinfo-dir",
         (work / "runinfo").string(), "--archive-dir", (work / "archive").string(), "--no-mail"});
    launch.new_process_group = GetParam().to_group;
    return RunningProgram(launch, outputs);
  }

  void interrupt(const RunningProgram& running) {
    const Interrupt sent = GetParam();
    ASSERT_EQ(kill(sent.to_group ? -running.pid() : running.pid(), sent.signo), 0);
  }

  // The run ended on the interrupt with every device's result in a whole report, and no part of
  // a report is left beside it.
  void expect_whole_report(RunningProgram& running, int mib) {
    EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
    fs::path results = runinfo() / "results.yaml";
    ASSERT_TRUE(fs::exists(results)) << running.stdout_text();
    EXPECT_EQ(device_results(results), (std::map<std::string, std::string>{
                                           {"R1", "passed"}, {"R2", "passed"}, {"SW1", "passed"}}));
    EXPECT_GT(fs::file_size(results), 3u * mib << 20);
    for (const auto& entry : fs::directory_iterator(runinfo())) {
      std::string name = entry.path().filename().string();
      EXPECT_FALSE(varnit::is_replacement_temporary(name, "results.yaml")) << "left: " << name;
    }
    std::string log = read_file(runinfo() / "Wispen.log");
    EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << log;
  }
};

// While the report file is written (a preloaded library holds it once its content is written,
// before it is renamed into place): the write completes before the interrupt is acted on, and the
// run archives the whole report, no part of one.
TEST_P(InterruptedReportClosing, DuringTheWriteTheReportIsWrittenWholeAndArchived) {
  fs::path hold = work / "hold";
  hold_report_writes(hold, WISPEN_REPORT_WRITE_HOLD);
  RunningProgram running = start_large_report(1);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold / "writing"); }, std::chrono::seconds(60)))
      << "the report was never written\n"
      << running.stdout_text() << running.stderr_text();
  interrupt(running);
  // A run that acted on the interrupt now would leave the clean step at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(running.stdout_text().find("Clean finished!"), std::string::npos)
      << "the run went on while the report was written\n"
      << running.stdout_text();
  std::ofstream(hold / "go").close();
  expect_whole_report(running, 1);

  ASSERT_EQ(archives().size(), 1u);
  std::map<std::string, ZipEntry> archived = by_name(read_zip_file(archives().front().string()));
  EXPECT_EQ(archived["results.yaml"].data, read_file(runinfo() / "results.yaml"));
  for (const auto& [name, entry] : archived) {
    EXPECT_FALSE(name.starts_with(".results.yaml")) << "archived: " << name;
  }
}

// As the last device passes, while the clean step reads the large report back for its summary:
// the report is still closed and written.
TEST_P(InterruptedReportClosing, WhileTheSummaryIsReadTheReportIsStillWritten) {
  RunningProgram running = start_large_report(4);
  ASSERT_TRUE(eventually([&] {
    std::string out = running.stdout_text();
    size_t passed = 0;
    for (size_t at = out.find("clean passed"); at != std::string::npos;
         at = out.find("clean passed", at + 1)) {
      ++passed;
    }
    return passed == 3;
  })) << running.stdout_text();
  interrupt(running);
  expect_whole_report(running, 4);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedReportClosing,
                         ::testing::Values(Interrupt{SIGTERM, false}, Interrupt{SIGINT, true}),
                         [](const auto& info) {
                           return varnit::signal_name(info.param.signo).value() +
                                  (info.param.to_group ? "ToTheProcessGroup" : "ToTheMainProcess");
                         });

// The report server stuck in its write (a hung disk; the probe holds the write and is never let
// go) as the clean step closes the report: the first interrupt lets the write go on, a further one,
// or the first once the wait has lasted the bound (1 s here), stops the server. The former report
// (none) is kept with no part of one beside it, the stop is said once, and the run goes on to its
// archive and end.
struct RunEndWaitRow {
  const char* name;
  Interrupt sent;
  int times;
};

void PrintTo(const RunEndWaitRow& row, std::ostream* os) { *os << row.name; }

class RunEndWait : public InterruptedRun, public ::testing::WithParamInterface<RunEndWaitRow> {
 protected:
  varnit::testing::ScopedSubreaper subreaper_;
};

TEST_P(RunEndWait, AFurtherInterruptOrTheBoundStopsTheStuckReportServer) {
  const RunEndWaitRow& row = GetParam();
  fs::path hold = work / "hold";
  hold_report_writes(hold, WISPEN_REPORT_WRITE_HOLD);
  if (row.times == 1) environment["VARNIT_HELD_INTERRUPT_BOUND"] = "1";
  std::string devices;
  for (const char* device : {"R1", "R2", "SW1"}) devices += fmt::format("  {}: {{}}\n", device);
  fs::path clean = write("stuck.yaml",
                         "cleaners:\n  ProbeClean: {module: wispen_tests.probe, "
                         "devices: [R1, R2, SW1]}\ndevices:\n" +
                             devices);
  Launch launch = varnit_clean_launch({"--testbed-file", testbed.string(), "--clean-file",
                                       clean.string(), "--runinfo-dir", (work / "runinfo").string(),
                                       "--archive-dir", (work / "archive").string(), "--no-mail"});
  launch.new_process_group = row.sent.to_group;
  RunningProgram running(launch, outputs);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold / "writing"); }, std::chrono::seconds(60)))
      << running.stdout_text() << running.stderr_text();
  const pid_t target = row.sent.to_group ? -running.pid() : running.pid();
  ASSERT_EQ(kill(target, row.sent.signo), 0);
  if (row.times == 2) {
    ASSERT_TRUE(eventually([&] {
      return running.stdout_text().find("it is let finish first") != std::string::npos;
    })) << running.stdout_text();
    ASSERT_EQ(kill(target, row.sent.signo), 0);
  }
  EXPECT_EQ(running.wait(std::chrono::seconds(40)), 1)
      << running.stdout_text() << running.stderr_text();

  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_EQ(count(log, "Stopped the report server (pid "), 1u) << log;
  EXPECT_EQ(count(log, "no longer waiting."), 1u) << log;
  EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(runinfo() / "results.yaml")) << "a report the server never finished";
  for (const auto& entry : fs::directory_iterator(runinfo())) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(varnit::is_replacement_temporary(name, "results.yaml")) << "left: " << name;
  }
  ASSERT_EQ(archives().size(), 1u) << "the run did not go on to its archive";
  EXPECT_EQ(tmp_entries(), std::vector<std::string>());
  EXPECT_TRUE(eventually([] { return running_children().empty(); }))
      << "a process of the run is left";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RunEndWait,
    ::testing::Values(RunEndWaitRow{"SigtermOnceToTheMainProcess", {SIGTERM, false}, 1},
                      RunEndWaitRow{"SigtermTwiceToTheMainProcess", {SIGTERM, false}, 2},
                      RunEndWaitRow{"SigintTwiceToTheProcessGroup", {SIGINT, true}, 2},
                      RunEndWaitRow{"SighupOnceToTheMainProcess", {SIGHUP, false}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Rule of the run's end: an interrupt is never dropped. Interrupted while the report is written,
// and the write then fails (as past the file-size limit): the run ends on the interrupt, and the
// write's failure is told as well.
TEST_P(InterruptedReportClosing, AnInterruptDuringAWriteThatFailsStillEndsTheRun) {
  fs::path hold = work / "hold";
  hold_report_writes(hold, WISPEN_REPORT_WRITE_HOLD);
  RunningProgram running = start_large_report(1);
  ASSERT_TRUE(eventually([&] { return fs::exists(hold / "writing"); }, std::chrono::seconds(60)))
      << running.stdout_text() << running.stderr_text();
  interrupt(running);
  ASSERT_TRUE(eventually([&] {
    return running.stdout_text().find("it is let finish first") != std::string::npos;
  })) << running.stdout_text();
  std::ofstream(hold / "fail").close();  // the write fails at its end, as past the size limit
  std::ofstream(hold / "go").close();
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();

  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << "the interrupt was dropped\n"
                                                              << log;
  EXPECT_EQ(count(log, "Failed as well (the run ends on the interrupt)"), 1u) << log;
  EXPECT_NE(log.find("cannot write the report file"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(runinfo() / "results.yaml"));
  for (const auto& entry : fs::directory_iterator(runinfo())) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(varnit::is_replacement_temporary(name, "results.yaml")) << "left: " << name;
  }
}

TEST_F(InterruptedRun, DuringTheLogArchiveUploadThatStepFailsAndTheRunGoesOn) {
  environment["WISPEN_TEST_UPLOAD_INTERRUPT"] = "1";
  RunningProgram running = start("{}");
  EXPECT_EQ(running.wait(), 1) << running.stdout_text() << running.stderr_text();
  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_NE(log.find("KeyboardInterrupt"), std::string::npos) << log;
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(read_file(record), "start_servers example " + runinfo().string() +
                                   "\nupload_via_rest " + archives().front().string() +
                                   "\nfile server 1 exit\nfile server 2 exit\n");
}

TEST_F(InterruptedRun, DuringTheSummaryMailTheProgramEndsWith130) {
  // A relay of the test's own that takes the connection and never answers.
  varnit::testing::SilentPort relay;
  environment["WISPEN_MAIL_RELAY"] = "127.0.0.1:" + std::to_string(relay.port());
  mail = true;

  RunningProgram running = start("{}");
  ASSERT_TRUE(relay.connected()) << "the mail was never attempted\n" << running.stdout_text();
  ASSERT_EQ(kill(running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 130) << running.stdout_text() << running.stderr_text();
  // What the run reached before the mail is kept whole.
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{{"R1", "passed"}}));
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
  // The interrupt left the run: the file servers were not stopped.
  EXPECT_EQ(read_file(record).find("file server"), std::string::npos) << read_file(record);
}

TEST_F(InterruptedRun, DuringTheFileServerStopTheProgramEndsWith130) {
  environment["WISPEN_TEST_FILE_SERVER_INTERRUPT"] = "1";
  RunningProgram running = start("{}");
  EXPECT_EQ(running.wait(), 130) << running.stdout_text() << running.stderr_text();
  EXPECT_NE(read_file(record).find("file server 1 exit\nfile server 2 exit\n"), std::string::npos)
      << read_file(record);
}

// A 4 MB clean file: Control-C while it loads ends the program before the clean information is
// shown, without waiting for the load to finish; as after an early failure, what the set-up
// reached is archived.
TEST_F(InterruptedRun, DuringALargeLoadTheProgramEndsWith130BeforeTheCleanInformation) {
  std::string text = read_file(examples_dir() / "clean.yaml") + "notes:\n";
  for (int i = 0; text.size() < (4u << 20); ++i) {
    text += "  note" + std::to_string(i) + ": {text: 'a note of the lab, number " +
            std::to_string(i) + "', owner: bench}\n";
  }
  fs::path big = write("big.yaml", text);
  RunningProgram running(
      varnit_clean_launch({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                           "--clean-file", big.string(), "--runinfo-dir",
                           (work / "runinfo").string(), "--archive-dir",
                           (work / "archive").string(), "--no-mail", "--loglevel", "debug"}),
      outputs);
  // The options are logged right before the test bed and the clean file are loaded.
  ASSERT_TRUE(eventually([&] {
    return running.stdout_text().find("cli_options") != std::string::npos;
  })) << running.stdout_text();
  ASSERT_EQ(kill(running.pid(), SIGINT), 0);
  EXPECT_EQ(running.wait(), 130) << running.stderr_text();
  EXPECT_EQ(running.stdout_text().find("Clean Information"), std::string::npos);
  EXPECT_FALSE(fs::exists(runinfo() / "testbed.clean.extended.yaml")) << "the load ran to its end";
  ASSERT_EQ(archives().size(), 1u) << "the set-up's information was not archived\n"
                                   << running.stdout_text();
  EXPECT_EQ(by_name(read_zip_file(archives().front())).count("Wispen.log"), 1u);
  EXPECT_EQ(archive_leftovers(), std::vector<std::string>());
}

}  // namespace
}  // namespace wispen_e2e
