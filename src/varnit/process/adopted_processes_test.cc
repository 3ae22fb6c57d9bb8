#include "varnit/process/adopted_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "varnit/process/fork.h"
#include "varnit/testing/process_test_util.h"

namespace varnit {
namespace {

using namespace std::chrono_literals;
using testing::blocked_forever;
using testing::process_gone;
using testing::ScopedSubreaper;

// A raw child (not started through the fork helper) that waits for signals; `deaf` ignores
// SIGTERM.
pid_t raw_child(bool deaf) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (deaf) ::signal(SIGTERM, SIG_IGN);
    blocked_forever();
  }
  return pid;
}

using AdoptedProcessesTest = testing::ProcessTest;

TEST_F(AdoptedProcessesTest, OrphansAreEndedAndReapedAndStartedChildrenLeftAlone) {
  ChildProcess started = fork_child(blocked_forever);
  {
    // Not a subreaper: every child was started here, whichever way.
    pid_t raw = raw_child(false);
    EXPECT_TRUE(adopted_processes().empty());
    ::kill(raw, SIGKILL);
    testing::reap(raw);
  }

  ScopedSubreaper subreaper;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Orphans: one that ends on SIGTERM, one that ignores it, and one whose own child is orphaned
  // in turn once it is ended.
  ChildProcess middle = fork_child([&ends] {
    pid_t pids[4];
    pids[0] = raw_child(false);
    pids[1] = raw_child(true);
    int inner[2];
    if (::pipe(inner) != 0) return 1;
    pids[2] = ::fork();
    if (pids[2] == 0) {
      pid_t grandchild = raw_child(false);
      ssize_t written = ::write(inner[1], &grandchild, sizeof grandchild);
      (void)written;
      blocked_forever();
    }
    pids[3] = testing::read_pids(inner[0], 1).at(0);
    return ::write(ends[1], pids, sizeof pids) == static_cast<ssize_t>(sizeof pids) ? 0 : 1;
  });
  ::close(ends[1]);
  std::vector<pid_t> orphans = testing::read_pids(ends[0], 4);
  ::close(ends[0]);
  ASSERT_EQ(orphans.size(), 4u);
  ASSERT_TRUE(middle.wait(60s));
  ASSERT_EQ(middle.exit_code(), 0);

  std::vector<pid_t> adopted(orphans.begin(), orphans.begin() + 3);
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted_processes(), adopted);

  // A spared one stays; the rest, and what their ending orphans, are ended and reaped.
  end_adopted_processes(100ms, {orphans[0]});
  EXPECT_FALSE(process_gone(orphans[0]));
  for (size_t i = 1; i < orphans.size(); ++i) EXPECT_TRUE(process_gone(orphans[i])) << i;
  EXPECT_EQ(adopted_processes(), std::vector<pid_t>{orphans[0]});
  EXPECT_TRUE(started.is_alive());

  end_adopted_processes(100ms);
  EXPECT_TRUE(process_gone(orphans[0]));
  started.reap_or_kill();
}

}  // namespace
}  // namespace varnit
