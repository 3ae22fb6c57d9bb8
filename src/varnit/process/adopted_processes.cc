#include "varnit/process/adopted_processes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "varnit/core/directory_listing.h"
#include "varnit/core/os_error.h"
#include "varnit/process/fork.h"

namespace varnit {

namespace {

// Rounds of end_adopted_processes: each ends what the round before orphaned, so a process that
// keeps forking cannot hold the caller forever.
constexpr int kEndRounds = 8;

bool is_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The children of this process as each thread's "children" file lists them; false when the kernel
// offers no such file.
bool read_children_files(std::vector<pid_t>& children) {
  // Listed with the system's calls: the standard library's walk ends the process when memory
  // runs out inside it, and this runs at the clean's end, whatever ended it.
  bool found = false;
  for (const DirectoryEntry& task : list_directory_entries("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + task.name + "/children");
    if (!in) continue;
    found = true;
    for (pid_t pid; in >> pid;) children.push_back(pid);
  }
  return found;
}

// The children of this process found by reading the parent of every process in /proc.
void scan_process_table(std::vector<pid_t>& children) {
  const pid_t self = ::getpid();
  for (const DirectoryEntry& process : list_directory_entries("/proc")) {
    const std::string& name = process.name;
    if (!is_number(name)) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    size_t end_of_command = stat.rfind(')');
    if (end_of_command == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + end_of_command + 1, " %c %ld", &state, &parent) == 2 &&
        parent == self) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
}

}  // namespace

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) raise_os_error("prctl(PR_SET_CHILD_SUBREAPER)");
}

bool is_child_subreaper() {
  int flag = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &flag) != 0) {
    raise_os_error("prctl(PR_GET_CHILD_SUBREAPER)");
  }
  return flag != 0;
}

bool has_child_processes() noexcept {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

std::vector<pid_t> adopted_processes() {
  // Only a subreaper adopts: any other child was started here, by a fork of someone else's.
  if (!is_child_subreaper()) return {};
  std::vector<pid_t> children;
  if (!read_children_files(children)) scan_process_table(children);
  std::erase_if(children, [](pid_t pid) { return started_by_this_process(pid); });
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

void end_adopted_processes(std::chrono::nanoseconds grace, const std::set<pid_t>& spared) noexcept {
  try {
    for (int round = 0; round < kEndRounds; ++round) {
      std::vector<ChildProcess> adopted;
      for (pid_t pid : adopted_processes()) {
        if (!spared.contains(pid)) adopted.emplace_back(pid);
      }
      if (adopted.empty()) return;
      std::vector<ChildProcess*> ending;
      for (ChildProcess& process : adopted) ending.push_back(&process);
      end_children(ending, grace);
    }
  } catch (...) {
    // /proc cannot be read: nothing more can be found to end.
  }
}

}  // namespace varnit
