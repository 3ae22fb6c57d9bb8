/*
 * Starts real child programs and checks what the caller of spawn_process() can observe: the
 * arguments a script receives, the signal that ended a program, and the exception for one that
 * cannot start. The tests that start a program wait on its handle with a time limit before they
 * read the exit code or signal.
 */
#include "varnit/process/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "varnit/core/error.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

TEST(SpawnProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  wispen_test::TempDir dir;
  std::string out = (dir.path / "args").string();
  // The script writes each argument on a line of its own: a shell would split or expand them.
  dir.write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n");
  std::filesystem::permissions(dir.path / "record.sh", std::filesystem::perms::owner_all);
  wispen_test::ScopedEnv env("OUT", out);
  ChildProcess child =
      spawn_process({(dir.path / "record.sh").string(), "two words", "$HOME", "; rm -rf x", "*"});
  ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
  EXPECT_EQ(child.exit_code(), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // Four arguments must give exactly four lines: the space does not split the first, and `$HOME`,
  // `;` and `*` arrive as plain text.
  EXPECT_EQ(text.str(), "two words\n$HOME\n; rm -rf x\n*\n");
}

TEST(SpawnProcess, ProgramFoundOnPathAndTerminated) {
  ChildProcess child = spawn_process({"sleep", "30"});
  // The handle comes back only after the exec, so this already sees `sleep` itself running.
  EXPECT_TRUE(child.is_alive());
  EXPECT_TRUE(child.terminate());
  ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
  EXPECT_EQ(child.term_signal(), SIGTERM);
}

TEST(SpawnProcess, AParentDeathSignalEndsTheProgramWithItsParent) {
  pid_t pid = testing::start_orphan([] {
    return spawn_process({"sleep", "60"}, {.parent_death_signal = SIGTERM}).pid();
  });
  ASSERT_GT(pid, 0);
  ChildProcess orphan(pid);
  ASSERT_TRUE(orphan.wait(std::chrono::seconds(60)));
  EXPECT_EQ(orphan.term_signal(), SIGTERM);
}

TEST(SpawnProcess, MissingProgramNamesIt) {
  std::string message =
      wispen_test::failure_message<OsError>([] { spawn_process({"wispen-no-such-program-xyz"}); });
  EXPECT_NE(message.find("wispen-no-such-program-xyz"), std::string::npos);
  // An empty list is refused before the pipe or the fork, so no child exists here.
  EXPECT_THROW(spawn_process({}), InvalidValueError);
}

}  // namespace
}  // namespace varnit
