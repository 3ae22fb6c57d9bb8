// The report server, client and explorer working across real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "varnit/process/fork.h"
#include "varnit/process/signals.h"
#include "varnit/report/explorer.h"
#include "varnit/report/report_client.h"
#include "varnit/report/report_model.h"
#include "varnit/report/report_server.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/yaml/yaml.h"

namespace varnit {
namespace {

class ReportTest : public testing::ProcessTest {
 protected:
  void SetUp() override {
    server = std::make_unique<ReportServer>(dir.path().string());
    server->start_server();
    client = std::make_shared<ReportClient>(server->socketpath());
    client->connect();
    client->enable_forked();
    client->start_testsuite(Map{{"id", "Suite"}, {"type", "CleanSuite"}});
    client->start_plugin(Map{{"id", "Standalone-1"}, {"name", "Wispen"}});
  }
  void TearDown() override {
    server->stop_server();
    server.reset();
    testing::ProcessTest::TearDown();
  }

  // Forks a child that reports one section through the inherited client; `close` false leaves
  // the section open when the child ends.
  void report_in_child(const std::string& id, const Result& result, bool close) {
    ChildProcess child = fork_child([this, id, result, close] {
      client->start_section(Map{{"id", id}, {"type", "Device"}});
      client->add_detail("detail of " + id);
      if (close) client->stop_section(Map{{"result", result.to_value()}});
      return 0;
    });
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_EQ(child.exit_code(), 0);
  }

  test_support::TempDir dir;
  std::unique_ptr<ReportServer> server;
  std::shared_ptr<ReportClient> client;
};

TEST_F(ReportTest, SectionsFromForkedProcessesReachTheReportAndTheFile) {
  report_in_child("R1", Passed, true);
  report_in_child("R2", Failed.clone("broken", "trace"), true);
  report_in_child("R3", Passed, false);  // ends without closing its section

  Explorer explorer(client);
  ASSERT_EQ(explorer.tasks().size(), 1u);
  const ReportedTask& task = explorer.tasks()[0];
  EXPECT_EQ(task.id, "Standalone-1");
  EXPECT_EQ(task.name, "Wispen");
  ASSERT_EQ(task.sections.size(), 3u);
  EXPECT_EQ(task.sections[0].id, "R1");
  EXPECT_EQ(task.sections[0].result, Passed);
  EXPECT_EQ(task.sections[1].result, Failed.clone("broken", "trace"));
  EXPECT_EQ(task.sections[1].details, List{Value("detail of R2")});
  ASSERT_TRUE(task.sections[2].result.has_value());
  EXPECT_TRUE(same_outcome(*task.sections[2].result, Errored));
  Report summary = explorer.report();
  ASSERT_EQ(summary.tasks.size(), 1u);
  EXPECT_EQ(summary.tasks[0].name, "Wispen");
  ASSERT_EQ(summary.tasks[0].sections.size(), 3u);
  EXPECT_EQ(summary.tasks[0].sections[1].id, "R2");
  EXPECT_EQ(summary.tasks[0].sections[1].result, "failed");

  client->stop_plugin();
  client->stop_testsuite();
  std::string path = client->generate_report();
  EXPECT_EQ(path, (dir.path() / kResultsFileName).string());
  Value report = load_yaml_file(path);
  Value suite = report["testsuites"][0];
  EXPECT_EQ(suite["id"], Value("Suite"));
  Value sections = suite["plugins"][0]["sections"];
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[1]["result"], Value("failed"));
  EXPECT_EQ(sections[1]["reason"], Value("broken"));
  EXPECT_FALSE(sections[1].contains("result_data"));
  EXPECT_EQ(sections[2]["result"], Value("errored"));
  EXPECT_TRUE(sections[0].contains("started"));
  EXPECT_TRUE(sections[0]["duration"].is_number());
  client->close();
}

TEST_F(ReportTest, SettlingASectionAddsClosesOrLeavesIt) {
  report_in_child("done", Passed, true);
  report_in_child("open", Passed, false);
  Map errored{{"result", Errored.clone("worker killed").to_value()}};
  EXPECT_FALSE(client->settle_section("done", errored));
  EXPECT_TRUE(client->settle_section("open", errored));  // its orphan result is replaced
  EXPECT_FALSE(client->settle_section("open", errored));
  EXPECT_TRUE(client->settle_section("never", errored));
  EXPECT_FALSE(client->settle_section("never", errored));

  Explorer explorer(client);
  const auto& sections = explorer.tasks()[0].sections;
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].result, Passed);
  EXPECT_EQ(sections[1].result, Errored.clone("worker killed"));
  EXPECT_EQ(sections[2].id, "never");
  EXPECT_EQ(sections[2].result, Errored.clone("worker killed"));
}

// After an interrupt the report is written while the run's entries are still open.
TEST_F(ReportTest, AReportWrittenBeforeEverythingIsClosedMarksWhatIsOpen) {
  report_in_child("done", Passed, true);
  client->start_section(Map{{"id", "open"}});
  const Value suite = load_yaml_file(client->generate_report())["testsuites"][0];
  const Value& plugin = suite["plugins"][0];
  const Value& open_section = plugin["sections"][1];
  for (const Value* open : {&suite, &plugin, &open_section}) {
    EXPECT_EQ((*open)["closed"], Value(false)) << dump_yaml(*open);
    EXPECT_FALSE(open->contains("stopped"));
  }
  EXPECT_FALSE(plugin["sections"][0].contains("closed"));
  EXPECT_TRUE(plugin["sections"][0].contains("stopped"));
}

// A disk that fills while the report is written (a file-size limit stands in for it) keeps the
// report written before: a truncated file would read as a run that failed nothing.
TEST(ReportFile, AWriteThatFailsMidwayLeavesTheFormerReportWhole) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / kResultsFileName).string();
  const std::string former = "testsuites: []\n";
  { std::ofstream(path) << former; }
  ReportModel model;
  int64_t suite = model.open(ReportModel::Kind::kTestsuite, 0, Map{{"id", "Suite"}}, 1);
  int64_t plugin = model.open(ReportModel::Kind::kPlugin, suite, Map{{"id", "Wispen"}}, 1);
  for (int device = 0; device < 200; ++device) {
    int64_t section = model.open(ReportModel::Kind::kSection, plugin,
                                 Map{{"id", "device-" + std::to_string(device)}}, 1);
    model.add_detail(section, std::string(100, 'x'));
  }

  ChildProcess child = fork_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    struct rlimit limit = {.rlim_cur = 8192, .rlim_max = 8192};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    try {
      model.generate(dir.path().string());
    } catch (const OsError& e) {
      return std::string(e.what()) == "cannot write the report file '" + path + "': File too large"
                 ? 0
                 : 4;
    }
    return 5;
  });
  ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
  EXPECT_EQ(child.exit_code(), 0) << "3: no limit, 4: another message, 5: no failure";
  EXPECT_EQ(test_support::read_file(path), former);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // Without the limit the same report replaces it.
  EXPECT_EQ(model.generate(dir.path().string()), path);
  EXPECT_EQ(load_yaml_file(path)["testsuites"][0]["plugins"][0]["sections"].size(), 200u);
}

// An interrupt while a request waits for its answer leaves that answer on the way: the next
// request must still get its own.
TEST_F(ReportTest, ARequestInterruptedBeforeItsAnswerLeavesTheConnectionInStep) {
  install_signal_recorder(SIGINT);
  Map errored{{"result", Errored.clone("interrupted").to_value()}};
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // recorded: the next wait is interrupted
  EXPECT_THROW(client->settle_section("first", errored), KeyboardInterrupt);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_THROW(client->settle_section("second", errored), KeyboardInterrupt);
  EXPECT_TRUE(client->settle_section("third", errored));
  std::string written = client->generate_report();
  EXPECT_TRUE(std::filesystem::exists(written)) << written;

  Explorer explorer(client);
  const auto& sections = explorer.tasks()[0].sections;
  ASSERT_EQ(sections.size(), 3u);  // the interrupted requests were carried out all the same
  EXPECT_EQ(sections[2].id, "third");
}

TEST_F(ReportTest, AForkedProcessNeedsTheClientEnabledForIt) {
  client->disable_forked();
  ChildProcess child = fork_child([this] {
    try {
      client->start_section(Map{{"id", "R1"}});
    } catch (const InvalidValueError&) {
      return 3;
    }
    return 0;
  });
  ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
  EXPECT_EQ(child.exit_code(), 3);
  // The parent's connection is untouched.
  EXPECT_TRUE(Explorer(client).tasks()[0].sections.empty());
}

TEST_F(ReportTest, EventsWithoutAnOpenEntryAreRefused) {
  client->stop_plugin();
  client->stop_testsuite();
  EXPECT_THROW(client->add_detail("late"), InvalidValueError);
  EXPECT_THROW(client->stop_section(Map{}), InvalidValueError);
}

TEST(ReportServerLife, EndsWithTheProcessThatStartedItAndRemovesItsSocketDirectory) {
  test_support::TempDir dir;
  std::filesystem::path tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  ChildProcess starter = fork_child([&] {
    setenv("TMPDIR", tmp.c_str(), 1);
    ReportServer server(dir.path().string());
    server.start_server();
    pid_t pid = server.pid();
    if (write(pids[1], &pid, sizeof pid) != sizeof pid) return 1;
    _exit(0);  // ends without stopping the server, as an interrupted run would
  });
  pid_t server_pid = -1;
  ASSERT_EQ(read(pids[0], &server_pid, sizeof server_pid), static_cast<ssize_t>(sizeof server_pid));
  close(pids[0]);
  close(pids[1]);
  ASSERT_TRUE(starter.wait(std::chrono::seconds(20)));
  // Ended: no such process any more, or a zombie waiting for whoever adopted it to reap it.
  bool gone = testing::eventually([server_pid] { return testing::process_ended(server_pid); },
                                  std::chrono::seconds(5));
  EXPECT_TRUE(gone) << "the report server outlived the process that started it";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the socket directory was left behind";
}

// Control-C, a hang-up or SIGTERM sent to the run's process group reach the server too: the run
// handles them and still reports, so the server goes on serving.
TEST(ReportServerLife, SignalsMeantForTheRunDoNotEndIt) {
  test_support::TempDir dir;
  ReportServer server(dir.path().string());
  server.start_server();
  ReportClient client(server.socketpath());
  client.connect();
  client.start_testsuite(Map{{"id", "Suite"}, {"type", "CleanSuite"}});  // the server serves
  for (int signo : {SIGINT, SIGHUP, SIGTERM}) ASSERT_EQ(kill(server.pid(), signo), 0) << signo;
  // Answered after the server took the signals (they are delivered before it runs on).
  client.start_plugin(Map{{"id", "Standalone-1"}, {"name", "Wispen"}});
  EXPECT_TRUE(server.running());
  std::string path = server.socketpath();
  server.stop_server();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  testing::expect_no_children_left();
}

TEST(ReportServerLife, StopRemovesTheSocketAndAStoppedServerRefusesClients) {
  test_support::TempDir dir;
  ReportServer server(dir.path().string());
  server.start_server();
  std::string path = server.socketpath();
  EXPECT_LT(path.size(), 100u);
  EXPECT_TRUE(server.running());
  server.stop_server();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(std::filesystem::exists(path));
  ReportClient client(path);
  EXPECT_THROW(client.connect(), ConnectionRefusedError);
  testing::expect_no_children_left();
}

}  // namespace
}  // namespace varnit
