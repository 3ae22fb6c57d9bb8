/*
 * Opens a path once and does everything else through that descriptor, so the file whose type was
 * checked is the very file that is read.
 */
#include "varnit/host/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"

namespace varnit {

std::string read_regular_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) raise_os_error("Cannot open '" + path + "'");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) raise_os_error("Cannot examine '" + path + "'");
  if (!S_ISREG(status.st_mode)) throw OsError("'" + path + "' is not a regular file");
  std::string content;
  // The size only saves reallocations. Reading goes on until read returns 0, so a file that grows
  // meanwhile, or one that reports size 0, is still read to its end.
  content.reserve(static_cast<size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      raise_os_error("Cannot read '" + path + "'");
    }
  }
}

}  // namespace varnit
