#include "varnit/process/close_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnit {
namespace {

constexpr int kReportFd = 900;  // where the child reports; kept open by every case
constexpr int kCannotHideProc = 77;

// In a forked child: opens `opened` (on /dev/null), closes with `kept` (plus its report pipe),
// and reports which of `opened` and standard error are still open. With `hide_proc`, /proc is
// first covered by an empty file system in a mount namespace of the child's own. Returns the
// open descriptors, or nothing when /proc could not be hidden.
std::optional<std::set<int>> open_after_closing(const std::vector<int>& opened,
                                                std::vector<int> kept, bool hide_proc) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::dup2(report[1], kReportFd);
    ::close(report[1]);
    if (hide_proc && (::unshare(CLONE_NEWNS) != 0 ||
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
      ::_exit(kCannotHideProc);
    }
    int null = ::open("/dev/null", O_RDONLY);
    for (int fd : opened) ::dup2(null, fd);
    if (null != kReportFd && std::find(opened.begin(), opened.end(), null) == opened.end()) {
      ::close(null);
    }
    kept.push_back(kReportFd);
    close_descriptors_above_stderr(kept);
    std::string text;
    std::vector<int> asked = opened;
    asked.push_back(2);
    for (int fd : asked) {
      if (::fcntl(fd, F_GETFD) != -1) text += std::to_string(fd) + " ";
    }
    ssize_t written = ::write(kReportFd, text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotHideProc) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<int> open;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    open.insert(std::stoi(text.substr(at, end - at)));
    at = end + 1;
  }
  return open;
}

TEST(CloseDescriptorsAboveStderr, ClosesAllButTheKeptAndStandardError) {
  struct Case {
    const char* what;
    std::vector<int> opened, kept;
    std::set<int> open_after;
  };
  const Case cases[] = {
      {"nothing kept", {3, 4, 10, 700}, {}, {2}},
      {"kept at both ends of a gap", {3, 4, 5, 6, 7, 700}, {3, 7}, {2, 3, 7}},
      {"kept side by side, and far up", {5, 6, 8, 600, 601, 950}, {5, 6, 950}, {2, 5, 6, 950}},
      {"repeated, unordered, below 3 or not open",
       {4, 9, 12},
       {12, 4, 12, -1, 0, 2, 30},
       {2, 4, 12}},
  };
  for (const Case& c : cases) {
    std::optional<std::set<int>> open = open_after_closing(c.opened, c.kept, false);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(*open, c.open_after) << c.what;
  }
}

// A process whose /proc shows no descriptors (a sandbox without /proc, or another one mounted)
// still ends up holding none of what it inherited.
TEST(CloseDescriptorsAboveStderr, ClosesWithoutTheListInProc) {
  std::optional<std::set<int>> open = open_after_closing({3, 4, 50, 700}, {50}, true);
  if (!open) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(*open, (std::set<int>{2, 50}));
}

}  // namespace
}  // namespace varnit
