#include "varnit/yaml/input_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "varnit/core/byte_size.h"
#include "varnit/core/deadline.h"
#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/log/logging.h"
#include "varnit/process/signals.h"
#include "varnit/process/wait.h"

namespace varnit {

namespace {

// The least a read asks for once the content is full; the room then doubles with the content, so a
// device without end reaches the bound in few reads.
constexpr size_t kLeastReadBytes = size_t{1} << 16;

// The reads that keep their bytes, the innermost last.
std::vector<InputFilesReadOnce*>& living_keepers() {
  static std::vector<InputFilesReadOnce*> keepers;
  return keepers;
}

[[noreturn]] void cannot_read(const std::string& path, int error) {
  throw OsError(fmt::format("cannot read '{}': {}", path, std::strerror(error)));
}

[[noreturn]] void refuse_past_bound(const std::string& path, size_t bound) {
  throw InvalidValueError(past_bound_text("'" + path + "'", bound, "an input file"));
}

WaitSite kInputContentWaitSite("an input file to give its content");

// Waits until `fd` (a pipe, FIFO, socket or device) has something to read or has ended; says once
// that the wait goes on when nothing came for a while.
void wait_readable(int fd, const std::string& path, bool& noticed) {
  std::vector<pollfd> entries{{fd, POLLIN, 0}};
  Deadline notice_at(kInputWaitNoticeAfter);
  for (;;) {
    Timeout step = noticed ? Timeout() : notice_at.remaining();
    if (interruptible_poll_at(kInputContentWaitSite, entries, step) > 0) return;
    if (!noticed) {
      noticed = true;
      get_logger("varnit.yaml")
          .warning(fmt::format(
              "Waiting for '{}' to give its content: nothing came for {} s (an interrupt, such as "
              "Control-C, stops the wait)",
              path, kInputWaitNoticeAfter.count()));
    }
  }
}

}  // namespace

std::string read_input_file(const std::string& path, size_t bound) {
  // Without blocking: opening a FIFO nobody writes would otherwise wait where no signal is seen.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) cannot_read(path, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) cannot_read(path, errno);
  if (S_ISDIR(status.st_mode)) cannot_read(path, EISDIR);
  const bool plain = S_ISREG(status.st_mode);
  if (plain && static_cast<uint64_t>(status.st_size) > bound) refuse_past_bound(path, bound);

  std::string content;
  // A plain file as large as it says, and one byte to find its end, in one piece.
  if (plain) content.reserve(static_cast<size_t>(status.st_size) + 1);
  bool noticed = false;
  for (;;) {
    // A plain file never waits: its read is only a loop to be interrupted between chunks. What
    // is not plain is read only once it is ready, so that a FIFO nobody has written yet (whose
    // read gives an end at once) is waited on, not taken as empty.
    if (plain) {
      check_signals();
    } else {
      wait_readable(fd.get(), path, noticed);
    }
    // One byte past the bound is enough to know it is passed.
    const size_t before = content.size();
    const size_t room = content.capacity() - before;
    const size_t wanted =
        std::min(bound - before + 1, room > 0 ? room : std::max(kLeastReadBytes, before));
    content.resize(before + wanted);
    ssize_t n = ::read(fd.get(), content.data() + before, wanted);
    content.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) {
      // Kept for the run: not with the room of a read more.
      if (content.capacity() - content.size() > kLeastReadBytes) content.shrink_to_fit();
      return content;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      cannot_read(path, errno);
    }
    if (content.size() > bound) refuse_past_bound(path, bound);
  }
}

InputFilesReadOnce::InputFilesReadOnce() { living_keepers().push_back(this); }

InputFilesReadOnce::~InputFilesReadOnce() {
  auto& keepers = living_keepers();
  keepers.erase(std::remove(keepers.begin(), keepers.end(), this), keepers.end());
}

std::shared_ptr<const std::string> InputFilesReadOnce::bytes(const std::string& path) {
  if (auto found = kept_.find(path); found != kept_.end()) return found->second;
  auto read = std::make_shared<const std::string>(read_input_file(path));
  kept_.emplace(path, read);
  return read;
}

std::shared_ptr<const std::string> input_file_bytes(const std::string& path) {
  auto& keepers = living_keepers();
  if (!keepers.empty()) return keepers.back()->bytes(path);
  return std::make_shared<const std::string>(read_input_file(path));
}

}  // namespace varnit
