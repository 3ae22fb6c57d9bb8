#include "varnit/host/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "varnit/core/os_error.h"
#include "varnit/host/temp_directory.h"

namespace varnit {

UniqueFd open_anonymous_temporary_file() {
  std::string directory = temporary_area();
  UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // Not every file system has unnamed files: a named one, unlinked at once, serves the same.
  if (errno == EOPNOTSUPP || errno == EISDIR) {
    std::string pattern = directory + "/wispen-XXXXXX";
    fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.valid()) {
      ::unlink(pattern.c_str());
      return fd;
    }
  }
  raise_os_error("Cannot make a temporary file in '" + directory + "'");
}

}  // namespace varnit
