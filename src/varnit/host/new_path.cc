/*
 * Claims a free name by trying to take it and moving on when it exists. Nothing looks beforehand
 * whether a name is free, since another process could take it in between.
 */
#include "varnit/host/new_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace varnit {

namespace {

// Plenty for runs started within one clock tick; past it something else is wrong.
constexpr int kMostNamesTried = 1000;

}  // namespace

std::string take_first_free_name(const std::string& stem, std::string_view extension,
                                 std::error_code& error,
                                 const std::function<bool(const std::string&)>& take) {
  error.clear();
  for (int n = 1; n <= kMostNamesTried; ++n) {
    // The first try has no number, so the second is "_2".
    std::string path =
        n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{}_{}{}", stem, n, extension);
    if (take(path)) return path;
    // Read straight after the call: a callback that returns false must leave errno as its failed
    // system call set it.
    if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category());
      return "";
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return "";
}

std::string make_new_directory(const std::string& path, std::error_code& error) {
  return take_first_free_name(
      path, "", error, [](const std::string& name) { return ::mkdir(name.c_str(), 0777) == 0; });
}

}  // namespace varnit
