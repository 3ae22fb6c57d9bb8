#include "varnit/process/close_descriptors.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace varnit {

namespace {

constexpr int kFirst = 3;  // above standard input, output and error

// The descriptors to keep, above standard error, in ascending order without repeats.
std::vector<int> kept_above_stderr(std::span<const int> kept) {
  std::vector<int> sorted;
  for (int fd : kept) {
    if (fd >= kFirst) sorted.push_back(fd);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// Closes the descriptors with one call per gap between the kept ones; false when the kernel has
// no close_range (before Linux 5.9) or a sandbox refuses it: the other ways close what is left.
bool close_gaps(const std::vector<int>& kept) {
  unsigned first = kFirst;
  for (int fd : kept) {
    if (static_cast<unsigned>(fd) > first && ::close_range(first, fd - 1, 0) != 0) {
      return false;
    }
    first = fd + 1;
  }
  return ::close_range(first, UINT_MAX, 0) == 0;
}

bool is_kept(const std::vector<int>& kept, int fd) {
  return fd < kFirst || std::binary_search(kept.begin(), kept.end(), fd);
}

// The open descriptors as /proc lists them; false when it cannot be read.
bool close_listed(const std::vector<int>& kept) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  std::vector<int> open;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir) && !is_kept(kept, fd)) open.push_back(fd);
  }
  ::closedir(dir);
  for (int fd : open) ::close(fd);
  return true;
}

void close_each_below_limit(const std::vector<int>& kept) {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > INT_MAX) limit = INT_MAX;
  for (int fd = kFirst; fd < limit; ++fd) {
    if (!is_kept(kept, fd)) ::close(fd);
  }
}

}  // namespace

void close_descriptors_above_stderr(std::span<const int> kept) noexcept {
  std::vector<int> sorted = kept_above_stderr(kept);
  if (close_gaps(sorted)) return;
  if (close_listed(sorted)) return;
  close_each_below_limit(sorted);
}

}  // namespace varnit
