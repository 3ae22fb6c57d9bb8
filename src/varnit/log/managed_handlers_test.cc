/*
 * Checks the process-wide screen and task log handlers by logging through real loggers, forking
 * real children, and reading back the files they leave behind. Most tests use a fixture that
 * points the task log at a scratch directory and attaches it to the root logger. Children are
 * forked through one helper that waits for each to end, so a child's records are on disk before
 * the parent reads them. The handler's state lives in process memory: a child starts with a copy
 * of it, and what the child changes there does not reach the parent. The last test uses a handler
 * of its own to watch the hooks that run before a fork.
 */
#include "varnit/log/managed_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "varnit/core/error.h"
#include "varnit/core/fork_hooks.h"
#include "varnit/log/logging.h"
#include "varnit/testing/log_test_support.h"

namespace varnit {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Forks a child that runs `body` and ends with _exit; returns the child's process id once it has
// ended successfully.
pid_t run_in_child(const std::function<void()>& body) {
  // Must come before fork(): the hooks flush the attached handlers, and text still buffered at the
  // fork would be copied into the child and could be written twice.
  run_before_fork_hooks();
  pid_t pid = fork();
  if (pid == 0) {
    // A failed expectation inside `body` would be recorded in the child's memory and lost, since
    // the child exits with 0 all the same. Bodies therefore just log, and the parent checks the
    // files.
    body();
    // _exit skips static destructors and exit handlers, so the child does not run the test
    // program's own shutdown.
    _exit(0);
  }
  int status = 0;
  // Waiting here also fixes the order of records: whatever the parent logs after the call follows
  // the child's lines.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return pid;
}

// The task log attached to the root at INFO, writing to "Wispen.log" in a scratch directory;
// everything is put back afterwards.
class TaskLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = dir_.path() / "Wispen.log";
    managed_handlers.tasklog->changeFile(log_path_.string());
    get_logger("").set_level(kInfo);
    get_logger("").add_handler(managed_handlers.tasklog);
  }

  // Members are built before SetUp runs and destroyed in reverse order, so the two scoped state
  // members exist before the handler and root logger are changed, and the directory goes last.
  test_support::TempDir dir_;
  fs::path log_path_;
  test_support::ScopedTaskLog tasklog_state_;
  test_support::ScopedLoggerState root_state_;
};

TEST(ManagedHandlers, ScreenWritesToStandardOutputInTheFrameworkFormat) {
  auto screen = managed_handlers.screen.get();
  EXPECT_EQ(screen, managed_handlers.screen.get());
  EXPECT_EQ(screen->stream_name(), "<stdout>");
  EXPECT_EQ(screen->stream(), stdout);

  ::testing::internal::CaptureStdout();
  // Handed straight to the handler, so no logger's level or attachment plays a part in the result.
  screen->handle(LogRecord{kInfo, "a.b", "hello", get_time(), 1});
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::MatchesRegex("[0-9-]+T[0-9:]+: %a\\.b-INFO: hello\n"));
}

TEST_F(TaskLogTest, ChangeFileSwitchesWhereRecordsGo) {
  Logger& logger = get_logger("varnit.wispen.test");
  logger.info("to the first file");
  fs::path second = dir_.path() / "second.log";
  managed_handlers.tasklog->changeFile(second.string());
  EXPECT_EQ(managed_handlers.tasklog->logfile(), second.string());
  EXPECT_EQ(managed_handlers.tasklog->stream_name(), second.string());
  logger.warning("to the second file");
  // Closing leaves the handler attached to the root logger, so the next warning still reaches it
  // and is dropped there.
  managed_handlers.tasklog->closeFile();
  EXPECT_EQ(managed_handlers.tasklog->logfile(), "");
  EXPECT_EQ(managed_handlers.tasklog->stream_name(), std::nullopt);
  logger.warning("to no file");

  // The pattern must match the whole file, so a record leaking in from after the switch would fail
  // it too.
  EXPECT_THAT(read_file(log_path_),
              ::testing::MatchesRegex("[0-9-]+T[0-9:]+: %varnit.wispen.test-INFO: to the first "
                                      "file\n"));
  EXPECT_THAT(read_file(second), ::testing::MatchesRegex("[^\n]*-WARNING: to the second file\n"));
}

TEST_F(TaskLogTest, ChangeFileToAnUnopenablePathFailsAndKeepsTheCurrentFile) {
  // Neither "no" nor "such" exists, so the open fails whatever the permissions are.
  std::string bad = (dir_.path() / "no" / "such" / "Wispen.log").string();
  try {
    managed_handlers.tasklog->changeFile(bad);
    FAIL() << "opened " << bad;
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), HasSubstr(bad));
  }
  get_logger("").error("still here");
  EXPECT_THAT(read_file(log_path_), HasSubstr("still here"));
}

TEST_F(TaskLogTest, ForkedChildWritesItsOwnFileNamedByThePattern) {
  managed_handlers.tasklog->enableForked();
  managed_handlers.tasklog->forked_log_pattern = "{parent}_DeviceLaunch_:pid-{pid}";
  EXPECT_TRUE(managed_handlers.tasklog->forkRegistered());
  get_logger("").info("parent before");

  pid_t child = run_in_child([] { get_logger("varnit.wispen.bases").info("child record"); });
  get_logger("").info("parent after");

  // The name depends on the child's process id, which the parent learns from the fork, so the
  // expected path can be built only now.
  fs::path child_log = dir_.path() / ("Wispen_DeviceLaunch_:pid-" + std::to_string(child) + ".log");
  EXPECT_EQ(managed_handlers.tasklog->forked_logfile(child), child_log.string());
  ASSERT_TRUE(fs::exists(child_log)) << child_log;
  EXPECT_THAT(read_file(child_log),
              ::testing::MatchesRegex("[^\n]*: %varnit.wispen.bases-INFO: child record\n"));
  std::string parent_log = read_file(log_path_);
  EXPECT_THAT(parent_log, HasSubstr("parent before"));
  EXPECT_THAT(parent_log, HasSubstr("parent after"));
  EXPECT_THAT(parent_log, Not(HasSubstr("child record")));
}

TEST_F(TaskLogTest, ChildKeepsTheParentsFileWhenForkedLoggingIsOff) {
  managed_handlers.tasklog->enableForked();
  // Enabled first, so that the test shows disableForked() undoing the setting and not merely the
  // default.
  managed_handlers.tasklog->disableForked();
  EXPECT_FALSE(managed_handlers.tasklog->forkRegistered());
  get_logger("").info("parent line");
  run_in_child([] { get_logger("").info("child line"); });
  get_logger("").info("parent again");

  EXPECT_THAT(read_file(log_path_), ::testing::MatchesRegex("[^\n]*parent line\n"
                                                            "[^\n]*child line\n"
                                                            "[^\n]*parent again\n"));
  // One directory entry means Wispen.log alone; a log made for the child would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(TaskLogTest, NextForkLogfileNamesTheLogOfChildrenForkedInsideTheScope) {
  pid_t inside = 0;
  {
    auto scope = managed_handlers.tasklog->next_fork_logfile("BringUp_42.log");
    inside = run_in_child([] {
      get_logger("").info("worker line");
      // A grandchild is not part of the scope: it shares its parent's file.
      run_in_child([] { get_logger("").info("grandchild line"); });
    });
  }
  EXPECT_GT(inside, 0);
  // Forked logging is off here, so once the scope is gone this child falls back to Wispen.log.
  run_in_child([] { get_logger("").info("after the scope"); });

  std::string worker_log = read_file(dir_.path() / "BringUp_42.log");
  EXPECT_THAT(worker_log, ::testing::MatchesRegex("[^\n]*worker line\n[^\n]*grandchild line\n"));
  EXPECT_THAT(read_file(log_path_), HasSubstr("after the scope"));
  EXPECT_THAT(read_file(log_path_), Not(HasSubstr("worker line")));
}

TEST_F(TaskLogTest, AScopeEndedInAChildLeavesItsLaterChildrenOutOfThePendingScopeItInherited) {
  std::string own_log = (dir_.path() / "own.log").string();
  {
    auto scope = managed_handlers.tasklog->next_fork_logfile("worker.log");
    run_in_child([&own_log] {
      // Changes the child's copy of the handler; the test process goes on logging to Wispen.log.
      managed_handlers.tasklog->changeFile(own_log);
      {
        // Replaces the inherited pending "worker.log". Leaving the block puts that name back
        // together with the process it belonged to, which is why the later child stays with
        // own.log.
        auto inner = managed_handlers.tasklog->next_fork_logfile("inner.log");
        run_in_child([] { get_logger("").info("inner child"); });
      }
      // The scope pending when this process was forked was its parent's, not its own.
      run_in_child([] { get_logger("").info("later child"); });
    });
  }
  EXPECT_THAT(read_file(dir_.path() / "inner.log"), HasSubstr("inner child"));
  EXPECT_THAT(read_file(own_log), HasSubstr("later child"));
  EXPECT_THAT(read_file(dir_.path() / "worker.log"), Not(HasSubstr("later child")));
}

TEST_F(TaskLogTest, FilesOpenedAheadServeChildrenForkedBackToBack) {
  // Both files are opened before either child is forked, as a parent forking a batch does.
  ForkLogFile first = managed_handlers.tasklog->open_fork_logfile("first.log");
  ForkLogFile second = managed_handlers.tasklog->open_fork_logfile("second.log");
  // A file that could not be opened comes back closed, and the rest would then prove nothing about
  // opening ahead.
  ASSERT_TRUE(first.file.is_open());
  {
    auto scope = managed_handlers.tasklog->next_fork_logfile(std::move(first));
    run_in_child([] { get_logger("").info("first child"); });
  }
  {
    auto scope = managed_handlers.tasklog->next_fork_logfile(std::move(second));
    run_in_child([] { get_logger("").info("second child"); });
  }
  get_logger("").info("parent line");

  EXPECT_THAT(read_file(dir_.path() / "first.log"), ::testing::MatchesRegex("[^\n]*first child\n"));
  EXPECT_THAT(read_file(dir_.path() / "second.log"),
              ::testing::MatchesRegex("[^\n]*second child\n"));
  EXPECT_THAT(read_file(log_path_), ::testing::MatchesRegex("[^\n]*parent line\n"));
}

TEST_F(TaskLogTest, TheScopesLogIsOpenedBeforeTheForkAndTheChildOnlyTakesItOver) {
  fs::path worker_log = dir_.path() / "Wispen_R7.log";
  {
    auto scope = managed_handlers.tasklog->next_fork_logfile("Wispen_R7.log");
    // Opened here: a child forked now needs no path handling nor open() of its own.
    EXPECT_TRUE(fs::exists(worker_log));
    // Even when the name no longer leads to the file, the child writes to the one opened.
    fs::rename(worker_log, dir_.path() / "moved.log");
    run_in_child([] { get_logger("").info("worker line"); });
  }
  EXPECT_THAT(read_file(dir_.path() / "moved.log"), HasSubstr("worker line"));
  // A child opening the log by name would have created it again at the old path, so its absence
  // shows that the descriptor was used.
  EXPECT_FALSE(fs::exists(worker_log));
  EXPECT_THAT(read_file(log_path_), Not(HasSubstr("worker line")));
}

TEST_F(TaskLogTest, ARelativeLogDirectoryIsJoinedToTheChildsLogNameOnce) {
  // The run logs to a relative path, as with a relative run-information directory.
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so `back` restores it on any way out of
  // the test, before the fixture removes the scratch directory.
  fs::current_path(dir_.path());
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{cwd};
  // Needed first, as changeFile fails when the directory is missing.
  fs::create_directory("ri");
  managed_handlers.tasklog->changeFile("ri/Wispen.log");
  // The first name has a directory part and is used as given; the second is bare and is joined to
  // "ri". Both must end up directly in ri/, whereas joining the first as well would give
  // ri/ri/Wispen_R1.log.
  for (std::string name : {"ri/Wispen_R1.log", "Wispen_R2.log"}) {
    auto scope = managed_handlers.tasklog->next_fork_logfile(name);
    run_in_child([&] { get_logger("").info("worker of " + name); });
  }
  EXPECT_THAT(read_file(dir_.path() / "ri" / "Wispen_R1.log"), HasSubstr("worker of ri/"));
  EXPECT_THAT(read_file(dir_.path() / "ri" / "Wispen_R2.log"), HasSubstr("worker of Wispen_R2"));
  EXPECT_FALSE(fs::exists(dir_.path() / "ri" / "ri"));
}

TEST(ForkHooks, BeforeForkFlushesEveryAttachedHandler) {
  struct CountingFlush : Handler {
    void emit(const LogRecord&) override {}
    void flush() override { ++flushes; }
    int flushes = 0;
  };
  auto counting = std::make_shared<CountingFlush>();
  get_logger("flush.me").add_handler(counting);
  // Called without a fork, so the count is read in the same process that flushed.
  run_before_fork_hooks();
  // Detached before the check, so the handler does not stay on a logger that outlives the test;
  // `counting` keeps it alive for reading the count.
  get_logger("flush.me").remove_handler(counting);
  EXPECT_EQ(counting->flushes, 1);
}

}  // namespace
}  // namespace varnit
