/*
 * Runs the reporter against a real report server in a temporary directory. While the server is up
 * the tests read the live report through the client; after stop() they read the results file,
 * since the client is closed by then. The later tests disturb the shutdown, by never starting, by
 * removing the directory and by a signal during the write, and check that stop() still finishes
 * its steps before it throws.
 */
#include "wispen/reporter/standalone.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rename_hook.h"
#include "varnit/process/signals.h"
#include "varnit/report/report_model.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"

namespace wispen {
namespace {

using varnit::Map;
using varnit::Value;

// The fields an entry of the live report was opened with (timing and children left out).
Map opened_fields(const Value& entry) {
  Map fields;
  for (const Map::Entry& field : entry.as_map()) {
    if (field.key != "started" && field.key != "stopped" && field.key != "duration" &&
        field.key != "closed" && field.key != "plugins" && field.key != "sections") {
      fields.set(field.key, field.value);
    }
  }
  return fields;
}

// The directory is new for each test and is the one the report is written to, so a test can tell
// exactly which files a run left.
class WispenReporterTest : public varnit::testing::ProcessTest {
 protected:
  varnit::test_support::TempDir dir;
};

TEST_F(WispenReporterTest, StartOpensTheSuiteAndThePluginEntryWithTheArgumentsThatAreSet) {
  struct Case {
    ReporterStartArgs args;
    Map suite;
    Map plugin;
  };
  const Map plain_plugin{{"id", "Standalone-1"},
                         {"name", "Wispen"},
                         {"type", "Standalone"},
                         {"logfile", "/l/Wispen.log"}};
  // The second case sets arguments to empty values, which count as not set: the id stays "Wispen"
  // and no other key appears. In the third the given id replaces "Wispen", and clean_files goes to
  // the plug-in entry while the rest goes to the suite.
  const Case cases[] = {
      {{}, Map{{"id", "Wispen"}, {"type", "CleanSuite"}}, plain_plugin},
      {{.result_id = "", .testbed = Value(), .clean_files = Value::list(), .user = ""},
       Map{{"id", "Wispen"}, {"type", "CleanSuite"}},
       plain_plugin},
      {{.result_id = "run-7",
        .testbed = "tb1",
        .clean_files = Value::list({"a.yaml"}),
        .submitter = "sub",
        .user = "usr",
        .cli = "wispen -x",
        .host = "h1"},
       Map{{"id", "run-7"},
           {"type", "CleanSuite"},
           {"testbed", "tb1"},
           {"submitter", "sub"},
           {"user", "usr"},
           {"cli", "wispen -x"},
           {"host", "h1"}},
       Map{{"id", "Standalone-1"},
           {"name", "Wispen"},
           {"type", "Standalone"},
           {"logfile", "/l/Wispen.log"},
           {"clean_files", Value::list({"a.yaml"})}}},
  };
  for (const Case& c : cases) {
    WispenReporter reporter(dir.path().string(), "/l/Wispen.log");
    reporter.start(c.args);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(reporter.socketpath().has_value());
    EXPECT_EQ(*reporter.socketpath(), reporter.server()->socketpath());
    Value suite = reporter.client()->report()[0];
    EXPECT_EQ(opened_fields(suite), c.suite);
    EXPECT_EQ(opened_fields(suite["plugins"][0]), c.plugin);
    reporter.stop();
  }
}

// Unlike the start arguments, the log file is not dropped when it is empty: the key is present
// with nothing as its value.
TEST_F(WispenReporterTest, ALogfileOfNothingIsStillSent) {
  WispenReporter reporter(dir.path().string(), Value());
  reporter.start();
  Value plugin = reporter.client()->report()[0]["plugins"][0];
  ASSERT_TRUE(plugin.contains("logfile"));
  EXPECT_TRUE(plugin["logfile"].is_none());
  reporter.stop();
}

TEST_F(WispenReporterTest, StopClosesTheEntriesWritesTheReportAndEndsTheServer) {
  WispenReporter reporter(dir.path().string(), "Wispen.log");
  EXPECT_EQ(reporter.details(), nullptr);
  reporter.start();
  auto first = reporter.details();
  auto second = reporter.details();
  ASSERT_NE(first, nullptr);
  // Each call to details() makes a new explorer over the same client, so the pointers differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->tasks().size(), 1u);
  reporter.stop();
  // stop() keeps the server and client objects, so their state can still be asked afterwards.
  EXPECT_FALSE(reporter.server()->running());
  EXPECT_FALSE(reporter.client()->connected());
  Value report = varnit::load_yaml_file((dir.path() / varnit::kResultsFileName).string());
  Value suite = report["testsuites"][0];
  EXPECT_TRUE(suite.contains("stopped"));
  EXPECT_TRUE(suite["plugins"][0].contains("stopped"));
  // No device section was reported, and the entry then holds an empty list rather than no key.
  EXPECT_EQ(suite["plugins"][0]["sections"], Value::list());
}

// Every step of stop() fails here for want of a client or server, and the combined failure is
// still a MissingAttributeError.
TEST_F(WispenReporterTest, StopBeforeStartFailsAndChangesNothing) {
  WispenReporter reporter(dir.path().string(), "Wispen.log");
  EXPECT_THROW(reporter.stop(), varnit::MissingAttributeError);
  EXPECT_EQ(reporter.client(), nullptr);
  EXPECT_EQ(reporter.server(), nullptr);
  EXPECT_FALSE(reporter.socketpath().has_value());
}

TEST_F(WispenReporterTest, AFailingReportStillEndsClientAndServer) {
  std::filesystem::path gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  WispenReporter reporter(gone.string(), "Wispen.log");
  reporter.start();
  // remove() deletes only an empty directory, so this also relies on start() having left no file
  // in it.
  std::filesystem::remove(gone);  // the report cannot be written any more
  EXPECT_THROW(reporter.stop(), varnit::Error);
  EXPECT_FALSE(reporter.server()->running());
  EXPECT_FALSE(reporter.client()->connected());
}

// Control-C that comes while the report file is being written (the server sends it to the run
// once the content is in its temporary file, before it renames it into place, then takes its
// time): the run waits until the file is whole and the
// server ended, and then raises the interrupt.
TEST_F(WispenReporterTest, AnInterruptDuringTheReportWriteIsRaisedOnceTheReportIsWritten) {
  // Without this the default action of SIGINT would end the test process. With it the signal waits
  // until stop() asks for it.
  varnit::install_signal_recorder(SIGINT);
  // Must be set before start(), as the server is a forked process that takes its own copy of the
  // hook. Inside it, getppid() is therefore the test process.
  wispen_test::set_rename_hook([](const char*) {
    ::kill(::getppid(), SIGINT);
    ::usleep(300000);  // long enough for the run to act, were it to act during the write
  });
  WispenReporter reporter(dir.path().string(), "Wispen.log");
  reporter.start();  // the server took the hook with it
  wispen_test::set_rename_hook(nullptr);
  // 1 << 20 is 1,048,576 characters, so a report cut short by the interrupt would show in the
  // comparison at the end.
  const std::string detail(1 << 20, 'd');
  reporter.client()->add_detail(Value(detail));

  // The interrupt comes from the last step of stop(), which checks for signals after the hold is
  // over and the server has ended.
  EXPECT_THROW(reporter.stop(), varnit::KeyboardInterrupt);
  EXPECT_FALSE(reporter.server()->running());
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files.push_back(entry.path().filename().string());
  }
  // The results file alone means that the temporary file was renamed and not left behind.
  EXPECT_EQ(files, std::vector<std::string>{varnit::kResultsFileName});
  Value report = varnit::load_yaml_file((dir.path() / varnit::kResultsFileName).string());
  EXPECT_EQ(report["testsuites"][0]["plugins"][0]["details"], Value::list({detail}));
}

}  // namespace
}  // namespace wispen
