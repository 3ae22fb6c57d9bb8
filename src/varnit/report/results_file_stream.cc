/*
 * Writes a file's new content to a temporary sibling and renames it over the target as the last
 * step. Until that rename the former file is untouched, and a failure after the temporary file
 * exists removes it and passes the exception on.
 */
#include "varnit/report/results_file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/host/replace_file.h"

namespace varnit {

namespace {

[[noreturn]] void fail_write(const std::string& path, int error) {
  throw OsError("Cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

void replace_file_streamed(const std::string& path,
                           const std::function<void(const StreamedWrite& write)>& writer) {
  std::filesystem::path target(path);
  // The temporary name the run's archive knows to leave out (is_replacement_temporary).
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X's in place, so `temporary` then holds the real name that the rename
  // and the unlink need.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) fail_write(path, errno);
  try {
    if (::fchmod(fd.get(), replacement_mode(path)) != 0) fail_write(path, errno);
    writer([&fd, &path](std::string_view text) {
      while (!text.empty()) {
        ssize_t written = ::write(fd.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) fail_write(path, errno);
        // write() may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(written));
      }
    });
    // Flushed before the rename, so that a crash does not leave the final name on content that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) fail_write(path, errno);
    // release() gives up ownership first, so the descriptor is not closed a second time.
    if (::close(fd.release()) != 0) fail_write(path, errno);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) fail_write(path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace varnit
