// The program run end to end through `varnit clean` on the example.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "example_fixture.h"
#include "varnit/core/value.h"
#include "varnit/yaml/yaml.h"
#include "wispen/wispen_main/zip_test_support.h"

namespace wispen_e2e {
namespace {

namespace fs = std::filesystem;
using varnit::Value;
using wispen::wispen_main::testing::read_zip_file;
using wispen::wispen_main::testing::ZipEntry;

bool cleaned(const fs::path& device, const std::string& image) {
  return fs::is_empty(device / "config") && fs::exists(device / "flash" / image) &&
         !fs::exists(device / "flash" / "old-1.0.bin");
}

TEST_F(ExampleRun, CleansEveryDeviceAndKeepsTheRunInformation) {
  Outcome outcome = varnit_clean();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  fs::path dir = runinfo();
  EXPECT_TRUE(dir.filename().string().starts_with("Wispen_")) << dir;
  for (const char* name : {"Wispen.log", "env.txt", "testbed.static.yaml", "testbed.clean.yaml",
                           "testbed.clean.extended.yaml", "results.yaml"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(read_file(dir / "testbed.clean.yaml"), read_file(examples_dir() / "clean.yaml"));
  EXPECT_EQ(read_file(dir / "testbed.static.yaml"), read_file(examples_dir() / "testbed.yaml"));
  Value extended = varnit::load_yaml_file((dir / "testbed.clean.extended.yaml").string());
  EXPECT_EQ(extended["cleaners"]["SimDeviceClean"]["class"],
            Value("<class 'wispen_examples.simdevice.SimDeviceClean'>"));
  EXPECT_EQ(
      device_results(dir / "results.yaml"),
      (std::map<std::string, std::string>{{"R1", "passed"}, {"R2", "passed"}, {"SW1", "passed"}}));
  EXPECT_TRUE(cleaned(work / "devices" / "R1", "simos-2.1.bin"));
  EXPECT_TRUE(cleaned(work / "devices" / "SW1", "simswitch-5.0.bin"));
  std::string log = read_file(dir / "Wispen.log");
  EXPECT_NE(log.find("Executing wispen on testbed: example"), std::string::npos);
  EXPECT_NE(log.find("Clean finished!"), std::string::npos);
  EXPECT_TRUE(tmp_entries().empty());
}

// Every file the run keeps, in directories named plainly or with blanks and letters beyond ASCII,
// goes through the one whole-file writer, whichever process writes it (the report server writes
// results.yaml): a temporary file beside it named as the writer names it is synced, renamed over
// it, and then its directory is synced. Only the logs, written as the run goes, are not.
TEST_F(ExampleRun, EveryFileTheRunKeepsIsSyncedRenamedIntoPlaceAndItsDirectorySynced) {
  for (const std::string name : {"kept", "kept files ü #1"}) {
    SCOPED_TRACE(name);
    fs::path runs = work / (name + " runinfo");
    fs::path archive_dir = work / (name + " archive");
    fs::path steps_log = work / (name + ".steps");
    preload(WISPEN_REPLACEMENT_LOG);
    environment["WISPEN_TEST_REPLACEMENT_LOG"] = steps_log.string();
    Outcome outcome =
        run(varnit_clean_launch({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                 "--clean-file", (examples_dir() / "clean.yaml").string(),
                                 "--runinfo-dir", runs.string(), "--archive-dir",
                                 archive_dir.string(), "--no-mail"}),
            outputs);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    std::vector<fs::path> dirs(fs::directory_iterator(runs), fs::directory_iterator{});
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path dir = dirs.front();
    std::vector<fs::path> zips;
    for (const auto& entry : fs::recursive_directory_iterator(archive_dir)) {
      if (entry.is_regular_file()) zips.push_back(entry.path());
    }
    ASSERT_EQ(zips.size(), 1u);

    std::map<fs::path, bool> renamed = renamed_files(steps_log);
    std::set<fs::path> renamed_names;
    for (const auto& [target, through_the_writer] : renamed) {
      // Only the run's own files: the example's devices keep state of their own.
      if (!target.string().starts_with(runs.string()) &&
          !target.string().starts_with(archive_dir.string())) {
        continue;
      }
      EXPECT_TRUE(through_the_writer) << target;
      renamed_names.insert(target);
    }
    std::set<fs::path> kept = {zips.front()};
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() != ".log") kept.insert(entry.path());
    }
    EXPECT_EQ(renamed_names, kept);
    for (const char* file : {"env.txt", "testbed.static.yaml", "testbed.clean.yaml",
                             "testbed.clean.extended.yaml", "results.yaml"}) {
      EXPECT_EQ(renamed_names.count(dir / file), 1u) << file;
    }
  }
}

// The files under `dir` that a /proc/<pid>/maps text maps, each once.
std::set<std::string> mapped_files_in(const std::string& maps, const fs::path& dir) {
  std::set<std::string> files;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t path = line.find('/');
    if (path != std::string::npos && line.compare(path, dir.string().size(), dir.string()) == 0) {
      files.insert(line.substr(path));
    }
  }
  return files;
}

// Workers are forks of the main process, and each fork copies the page tables of every mapped
// object: the project's own code is one library, and a clean-only run keeps the bring-up broker
// and its transport out of that image (they are opened when a run brings a topology up).
TEST_F(ExampleRun, AWorkerOfACleanOnlyRunMapsOneLibraryOfTheProjectAndNoneOfTheBroker) {
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  fs::path clean = write("probe.yaml",
                         "cleaners:\n  ProbeClean: {module: wispen_tests.probe, "
                         "devices: [R1]}\ndevices:\n  R1: {maps: " +
                             (work / "maps_R1").string() + "}\n");
  Outcome outcome =
      run(varnit_clean_launch({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                               "--clean-file", clean.string(), "--clean-devices", "R1",
                               "--runinfo-dir", (work / "runinfo").string(), "--archive-dir",
                               (work / "archive").string(), "--no-mail"}),
          outputs);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::string maps = read_file(work / "maps_R1");
  std::set<std::string> own = mapped_files_in(maps, fs::canonical(binary_dir() / "lib"));
  EXPECT_EQ(own, std::set<std::string>{fs::canonical(binary_dir() / "lib" / "libwispen.so")})
      << maps;
  for (const char* library : {"libwispen_broker.so", "libxmlrpc"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
}

// Lowers this process's file-size limit while it lives, so that a program started meanwhile
// runs under that limit (as `prlimit --fsize` would start it).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    rlimit lowered = before_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~ScopedFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before_); }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit before_{};
};

// Under a file-size limit that the report (two devices add 1 MiB each) exceeds: the report server
// is not killed by the limit but says it cannot write the report file and why, no part of one is
// left, and the archive holds none.
TEST_F(ExampleRun, UnderAFileSizeLimitTheReportThatCannotBeWrittenIsAFailureSaidSo) {
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "probe").string();
  fs::path clean = write("large_report.yaml",
                         "cleaners:\n  ProbeClean: {module: wispen_tests.probe, "
                         "devices: [R1, R2]}\n"
                         "devices:\n  R1: {report_mib: 1}\n  R2: {report_mib: 1}\n");
  Launch launch = varnit_clean_launch({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                       "--clean-file", clean.string(), "--runinfo-dir",
                                       (work / "runinfo").string(), "--archive-dir",
                                       (work / "archive").string(), "--no-mail"});
  std::optional<RunningProgram> running;
  {
    ScopedFileSizeLimit limit(1000000);
    running.emplace(launch, outputs);
  }
  int exit_code = running->wait();
  std::string shown = running->stdout_text() + running->stderr_text();
  EXPECT_EQ(exit_code, 1) << shown;

  fs::path dir = runinfo();
  EXPECT_NE(shown.find("cannot write the report file '" + (dir / "results.yaml").string() +
                       "': File too large"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("closed the connection"), std::string::npos) << shown;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != "results.yaml" && !name.starts_with(".results.yaml")) << "left: " << name;
  }
  std::vector<fs::path> zips = archives();
  ASSERT_EQ(zips.size(), 1u) << shown;
  for (const ZipEntry& entry : read_zip_file(zips.front().string())) {
    EXPECT_FALSE(entry.name.find("results.yaml") != std::string::npos) << entry.name;
  }
}

// A file of the run's set-up that passes the file-size limit: the run ends with 1 at once, the
// file is absent (no part of it is left or archived), and the failure names it and the reason.
struct SetUpFileTooLarge {
  const char* name;
  const char* file;  // in the run-information directory
  rlim_t limit;
};

void PrintTo(const SetUpFileTooLarge& row, std::ostream* os) { *os << row.name; }

class SetUpFileUnderAFileSizeLimit : public ExampleRun,
                                     public ::testing::WithParamInterface<SetUpFileTooLarge> {};

TEST_P(SetUpFileUnderAFileSizeLimit, IsAbsentAndTheFailureSaysWhich) {
  const SetUpFileTooLarge& row = GetParam();
  // The environment file lists 300 kB of variables (one may hold 128 KiB at most); the clean
  // file's copy holds 1 MB.
  for (const char* name :
       {"WISPEN_TEST_PADDING_1", "WISPEN_TEST_PADDING_2", "WISPEN_TEST_PADDING_3"}) {
    environment[name] = std::string(100000, 'e');
  }
  fs::path clean = write("large_clean.yaml", read_file(examples_dir() / "clean.yaml") + "# " +
                                                 std::string(1000000, 'c') + "\n");
  Launch launch = varnit_clean_launch({"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                       "--clean-file", clean.string(), "--runinfo-dir",
                                       (work / "runinfo").string(), "--archive-dir",
                                       (work / "archive").string(), "--no-mail"});
  std::optional<RunningProgram> running;
  {
    ScopedFileSizeLimit limit(row.limit);
    running.emplace(launch, outputs);
  }
  int exit_code = running->wait();
  std::string shown = running->stdout_text() + running->stderr_text();
  EXPECT_EQ(exit_code, 1) << shown;
  fs::path dir = runinfo();
  EXPECT_NE(shown.find("Cannot write " + (dir / row.file).string() + ": File too large"),
            std::string::npos)
      << shown;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != row.file && !name.starts_with(".")) << "left: " << name;
  }
  for (const fs::path& zip : archives()) {
    for (const ZipEntry& entry : read_zip_file(zip.string())) {
      EXPECT_TRUE(!entry.name.ends_with(row.file) && entry.name.find("/.") == std::string::npos &&
                  !entry.name.starts_with("."))
          << "archived: " << entry.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SetUpFileUnderAFileSizeLimit,
                         ::testing::Values(SetUpFileTooLarge{"EnvironmentFile", "env.txt", 200000},
                                           SetUpFileTooLarge{"CleanFileCopy", "testbed.clean.yaml",
                                                             500000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExampleRun, CleansOnlyTheSelectedGroups) {
  Outcome outcome = varnit_clean({"--clean-devices", "[[core-1], SW1]"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(device_results(runinfo() / "results.yaml"),
            (std::map<std::string, std::string>{{"R1", "passed"}, {"SW1", "passed"}}));
  EXPECT_TRUE(cleaned(work / "devices" / "R1", "simos-2.1.bin"));
  EXPECT_TRUE(fs::exists(work / "devices" / "R2" / "flash" / "old-1.0.bin"));
}

TEST_F(ExampleRun, NoLogdirLeavesNoDirectoryBehind) {
  Outcome outcome = varnit_clean({"--no-logdir"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_FALSE(fs::exists(work / "runinfo"));
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_TRUE(cleaned(work / "devices" / "R2", "simos-2.1.bin"));
}

TEST_F(ExampleRun, TokensAreMaskedInTheLogTheKeptCommandLineAndTheEnvironmentFile) {
  environment["WISPEN_E2E_API_TOKEN"] = "env-secret-4711";
  Outcome outcome = varnit_clean({"--liveview-callback-token", "tok-secret-0815", "--loglevel",
                                  "debug", "--submitter", "alice"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  fs::path dir = runinfo();
  for (const char* name : {"Wispen.log", "env.txt", "results.yaml"}) {
    std::string text = read_file(dir / name);
    EXPECT_EQ(text.find("tok-secret-0815"), std::string::npos) << name;
    EXPECT_EQ(text.find("env-secret-4711"), std::string::npos) << name;
  }
  EXPECT_EQ(outcome.out.find("tok-secret-0815"), std::string::npos);
  EXPECT_NE(read_file(dir / "env.txt").find("WISPEN_E2E_API_TOKEN=***"), std::string::npos);
  Value suite = varnit::load_yaml_file((dir / "results.yaml").string())["testsuites"][0];
  EXPECT_NE(suite["cli"].as_text().find("--liveview-callback-token *** --loglevel debug"),
            std::string::npos)
      << suite["cli"].as_text();
  EXPECT_EQ(suite["submitter"], Value("alice"));
}

// A relative run-information directory keeps its form, and each device log lies in it once.
TEST_F(ExampleRun, ARelativeRunInformationDirectoryHoldsTheDeviceLogs) {
  std::vector<std::string> args = {"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                                   "--clean-file",   (examples_dir() / "clean.yaml").string(),
                                   "--runinfo-dir",  "runinfo",
                                   "--archive-dir",  "archive",
                                   "--no-mail"};
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ((outcome.out + outcome.err).find("Cannot open log file"), std::string::npos);
  fs::path dir = fs::path("runinfo") / runinfo().filename();  // as the user gave it
  Value report = varnit::load_yaml_file((runinfo() / "results.yaml").string());
  std::vector<std::string> logfiles;
  for (const auto& plugin : report["testsuites"][0]["plugins"].as_list()) {
    logfiles.push_back(plugin["logfile"].as_text());
    for (const auto& section : plugin.get("sections", varnit::List()).as_list()) {
      logfiles.push_back(section["logfile"].as_text());
    }
  }
  std::sort(logfiles.begin(), logfiles.end());
  EXPECT_EQ(logfiles, (std::vector<std::string>{
                          (dir / "Wispen.log").string(), (dir / "Wispen_R1.log").string(),
                          (dir / "Wispen_R2.log").string(), (dir / "Wispen_SW1.log").string()}));
  for (const auto& logfile : logfiles) {
    EXPECT_NE(read_file(work / logfile), "") << logfile;
  }
}

// Device names too long for a file name: each device still logs to a file of its own in the
// run-information directory, which its section of the results names.
TEST_F(ExampleRun, DevicesNamedTooLongForAFileNameLogToFilesOfTheirOwn) {
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "scripted").string();
  const std::string shared(299, 'r');
  const std::vector<std::string> names = {shared + "1", shared + "2"};
  std::string testbed = "testbed:\n  name: long\ndevices:\n";
  std::string settings;
  for (const std::string& name : names) {
    testbed += "  " + name + ": {os: simos, platform: simrouter, type: router}\n";
    settings += "  " + name + ": {script: return}\n";
  }
  std::string clean =
      "cleaners:\n  ScriptedClean:\n    module: wispen_tests.scripted\n"
      "    devices: [" +
      names[0] + ", " + names[1] + "]\ndevices:\n" + settings;
  std::vector<std::string> args = {"--testbed-file", write("testbed.yaml", testbed).string(),
                                   "--clean-file",   write("clean.yaml", clean).string(),
                                   "--runinfo-dir",  (work / "runinfo").string(),
                                   "--archive-dir",  (work / "archive").string(),
                                   "--no-mail"};
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ((outcome.out + outcome.err).find("File name too long"), std::string::npos)
      << outcome.out << outcome.err;
  Value report = varnit::load_yaml_file((runinfo() / "results.yaml").string());
  std::set<fs::path> logfiles;
  for (const auto& plugin : report["testsuites"][0]["plugins"].as_list()) {
    for (const auto& section : plugin.get("sections", varnit::List()).as_list()) {
      fs::path logfile = section["logfile"].as_text();
      std::string device = section["id"].as_text();
      SCOPED_TRACE(device.substr(296));
      EXPECT_EQ(logfile.parent_path(), runinfo());
      EXPECT_TRUE(logfile.filename().string().starts_with("Wispen_" + shared.substr(0, 200)));
      EXPECT_NE(read_file(logfile).find("Starting to clean device '" + device + "'"),
                std::string::npos);
      logfiles.insert(logfile);
    }
  }
  EXPECT_EQ(logfiles.size(), names.size());
  EXPECT_EQ(read_file(runinfo() / "Wispen.log").find("Starting to clean device"),
            std::string::npos);
}

// A run with a dynamic topology: the orchestrator is built and served in a worker of its own,
// which has ended (and been reaped) by the time the run ends.
TEST_F(ExampleRun, BringsUpAnOrchestratorAroundTheClean) {
  fs::path record = work / "record.txt";
  environment["WISPEN_PLUGIN_PATH"] +=
      ":" + (binary_dir() / "wispen_test_plugins" / "orchestrators").string();
  environment["WISPEN_TEST_RECORD_FILE"] = record.string();
  Outcome outcome = varnit_clean({"--orchestrator", "wispen_test.orchestrators.FakeOrchestrator"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // No logical devices: nothing launched or torn down, the worker stopped.
  EXPECT_EQ(read_file(record), "construct\nupdate_help\n");
  EXPECT_TRUE(cleaned(work / "devices" / "R1", "simos-2.1.bin"));
  std::string log = read_file(runinfo() / "Wispen.log");
  EXPECT_NE(log.find("Using the following bringup class : "
                     "<class 'wispen_test.orchestrators.FakeOrchestrator'>."),
            std::string::npos)
      << log;
}

struct SetupFailure {
  const char* name;
  std::vector<std::string> args;  // replace the example's test bed / clean file
  std::string clean_file_text;    // written to broken.yaml when not empty
  std::vector<std::string> message_parts;
};

void PrintTo(const SetupFailure& failure, std::ostream* os) { *os << failure.name; }

class FailedSetup : public ExampleRun, public ::testing::WithParamInterface<SetupFailure> {};

// A group of 70 devices whose settings hold a value of nearly 1 MiB: the copies into its members
// would pass the bound on what expansion adds after some 64 of them.
// A group of 1,000 devices with 100 KB of settings: 100 MB of copies, a thousand times the files.
std::string group_with_large_settings() {
  std::string devices;
  for (int i = 0; i < 1000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "x%03d", i);
    devices += (i ? ", " : "") + std::string(name);
  }
  return "groups:\n  big:\n    devices: [" + devices + "]\n    pad: " + std::string(100'000, 'p') +
         "\n";
}

TEST_P(FailedSetup, EndsWithOneAndAClearMessage) {
  const SetupFailure& failure = GetParam();
  std::vector<std::string> args = failure.args;
  if (!failure.clean_file_text.empty()) {
    args = {"--testbed-file", (examples_dir() / "testbed.yaml").string(), "--clean-file",
            write("broken.yaml", failure.clean_file_text).string()};
  }
  args.insert(args.end(), {"--runinfo-dir", (work / "runinfo").string(), "--no-mail"});
  Outcome outcome = run(varnit_clean_launch(args), outputs);
  EXPECT_EQ(outcome.exit_code, 1);
  std::string shown = outcome.out + outcome.err;
  for (const auto& part : failure.message_parts) {
    EXPECT_NE(shown.find(part), std::string::npos) << "missing '" << part << "' in:\n" << shown;
  }
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_TRUE(fs::exists(work / "devices" / "R1" / "flash" / "old-1.0.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSetup,
    ::testing::Values(
        SetupFailure{"missing_testbed",
                     {"--testbed-file", "/no/such/testbed.yaml"},
                     "",
                     {"Wispen has failed at an early stage", "/no/such/testbed.yaml"}},
        SetupFailure{"broken_clean_file",
                     {},
                     "cleaners:\n  SimDeviceClean: [unclosed\n",
                     {"Wispen has failed at an early stage", "broken.yaml"}},
        SetupFailure{"unknown_cleaner_class",
                     {},
                     "cleaners:\n  NoSuchClean:\n    module: wispen_examples.simdevice\n"
                     "    devices: [R1]\ndevices:\n  R1:\n    images: [images/simos-2.1.bin]\n",
                     {"Wispen has failed at an early stage", "NoSuchClean"}},
        SetupFailure{"markup_taking_in_its_own_section",
                     {},
                     "platforms: {simrouter: {note: \"f%{devices}\"}}\n",
                     {"Wispen has failed at an early stage",
                      "Markups at 'devices.R1.note' still unresolved after 16 rounds (a reference "
                      "cycle?)",
                      "broken.yaml:1:25"}},
        SetupFailure{"group_settings_copied_past_the_bound",
                     {},
                     group_with_large_settings(),
                     {"Wispen has failed at an early stage",
                      "groups.big: copying its settings into device 'x",
                      "' expands the clean information past both 8 MiB (8388608 bytes) and 100 "
                      "times the ",
                      "broken.yaml:2:3"}},
        SetupFailure{"empty_clean_file",
                     {},
                     "# the devices are listed elsewhere\n",
                     {"Wispen has failed at an early stage", "broken.yaml' is empty"}},
        SetupFailure{"orchestrator_that_does_not_import",
                     {"--testbed-file", (examples_dir() / "testbed.yaml").string(),
                      "--orchestrator", "acme.Orchestrator"},
                     "",
                     {"Could not import bringup class.",
                      "ClassNotFoundError: cannot import 'acme.Orchestrator'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The run's time stamps are local times of its zone: one whose offset has half an hour in it shows
// a stamp worked out in whole hours, in UTC, or from a stale minute.
constexpr std::chrono::minutes kIndiaOffset = std::chrono::hours(5) + std::chrono::minutes(30);

// A stamp "Wispen_<%Y%b%d_%H:%M:%S.%f>" at the start of `name`, read as a local time of the zone
// `kIndiaOffset` ahead of UTC; its local "yy-mm" in `year_month`.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> india_stamp(
    const std::string& name, std::string* year_month = nullptr) {
  using namespace std::chrono;
  std::smatch parts;
  if (!std::regex_search(
          name, parts,
          std::regex(R"(^Wispen_(\d{4})([A-Z][a-z]{2})(\d\d)_(\d\d):(\d\d):(\d\d)\.(\d{6}))"))) {
    return std::nullopt;
  }
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  size_t month_at = months.find(parts[2].str());
  if (month_at == std::string::npos || month_at % 3 != 0) return std::nullopt;
  auto number = [&](int i) { return std::stoi(parts[i].str()); };
  year_month_day date{year(number(1)), month(static_cast<unsigned>(month_at / 3 + 1)),
                      day(static_cast<unsigned>(number(3)))};
  if (!date.ok()) return std::nullopt;
  if (year_month) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d-%02u", number(1) % 100,
                  static_cast<unsigned>(date.month()));
    *year_month = text;
  }
  return sys_days(date) + hours(number(4)) + minutes(number(5)) + seconds(number(6)) +
         microseconds(number(7)) - kIndiaOffset;
}

class LocalTimeStamps : public ExampleRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalTimeStamps, NameTheRunInformationAndTheArchiveAtTheWallClockTime) {
  using namespace std::chrono;
  environment["TZ"] = GetParam();
  auto before = floor<microseconds>(system_clock::now());
  Outcome outcome = varnit_clean();
  auto after = system_clock::now();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;

  auto run_stamp = india_stamp(runinfo().filename().string());
  ASSERT_TRUE(run_stamp) << runinfo();
  EXPECT_LE(before, *run_stamp) << runinfo();
  EXPECT_LE(*run_stamp, after) << runinfo();

  std::vector<fs::path> zips = archives();
  ASSERT_EQ(zips.size(), 1u);
  std::string year_month;
  auto archive_stamp = india_stamp(zips[0].filename().string(), &year_month);
  ASSERT_TRUE(archive_stamp) << zips[0];
  EXPECT_LE(*run_stamp, *archive_stamp) << zips[0];
  EXPECT_LE(*archive_stamp, after) << zips[0];
  EXPECT_EQ(zips[0].parent_path().filename().string(), year_month);
}

// A zone from the time-zone database and the same offset as a POSIX rule.
INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeStamps, ::testing::Values("Asia/Kolkata", "<+0530>-5:30"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "database_zone" : "posix_rule");
                         });

}  // namespace
}  // namespace wispen_e2e
