#include "varnit/host/new_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varnit {

namespace {

// Plenty for runs started within one clock tick; past it something else is wrong.
constexpr int kMostNamesTried = 1000;

// Tries `stem``extension`, then `stem`_2`extension`, ... until `make` takes one (true) or fails
// for a reason other than the name being taken (errno EEXIST).
template <typename Make>
std::string first_free_name(const std::string& stem, std::string_view extension,
                            std::error_code& error, Make make) {
  error.clear();
  for (int n = 1; n <= kMostNamesTried; ++n) {
    std::string path =
        n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{}_{}{}", stem, n, extension);
    if (make(path)) return path;
    if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category());
      return "";
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return "";
}

}  // namespace

std::string make_new_directory(const std::string& path, std::error_code& error) {
  return first_free_name(path, "", error,
                         [](const std::string& name) { return ::mkdir(name.c_str(), 0777) == 0; });
}

std::string claim_new_file(const std::string& stem, std::string_view extension,
                           std::error_code& error) {
  return first_free_name(stem, extension, error, [](const std::string& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

}  // namespace varnit
