/*
 * Creates a uniquely named directory under the temporary area and keeps its path for later
 * removal, which cleanup() reports on and the destructor attempts silently.
 */
#include "varnit/host/temp_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "varnit/core/error.h"
#include "varnit/core/os_error.h"

namespace varnit {

namespace fs = std::filesystem;

std::string temporary_area() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? "/tmp" : base.string();
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (fs::path(temporary_area()) / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so afterwards the pattern is the real path.
  if (mkdtemp(pattern.data()) == nullptr) raise_os_error("cannot make a directory " + pattern);
  name_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (removed_) return;
  std::error_code ec;
  fs::remove_all(name_, ec);
}

void TemporaryDirectory::cleanup() {
  if (removed_) return;
  std::error_code ec;
  fs::remove_all(name_, ec);
  if (ec) {
    throw OsError("cannot remove the temporary directory " + name_ + ": " + ec.message());
  }
  // Set only after success, so after a throw the destructor tries again.
  removed_ = true;
}

}  // namespace varnit
