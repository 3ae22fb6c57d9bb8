#include "varnit/host/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"

namespace varnit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporarySuffix = "XXXXXX";  // mkostemp's letters and digits

void (*midway_hook)(const std::string& path) = nullptr;

[[noreturn]] void fail(const std::string& path, int error) {
  throw OsError("Cannot write " + path + ": " + std::strerror(error));
}

// The file a write to `path` lands in: symbolic links followed, however deep.
fs::path write_target(const fs::path& path) {
  fs::path target = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(target, error))) return target;
    fs::path next = fs::read_symlink(target, error);
    if (error) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

void write_all(int fd, std::string_view content, const std::string& path) {
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, errno);
    written += static_cast<size_t>(n);
  }
}

}  // namespace

bool is_replacement_temporary(std::string_view name, std::string_view target_name) noexcept {
  if (name.size() != target_name.size() + 2 + kTemporarySuffix.size() || !name.starts_with('.') ||
      name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.') {
    return false;
  }
  std::string_view suffix = name.substr(name.size() - kTemporarySuffix.size());
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void set_replace_file_midway_hook_for_testing(void (*hook)(const std::string& path)) noexcept {
  midway_hook = hook;
}

mode_t replacement_mode(const std::string& path) {
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  mode_t mask = umask(0);  // the process has one thread: nothing can race the read-back
  umask(mask);
  return 0666 & ~mask;
}

void replace_file(const std::string& path, std::string_view content) {
  fs::path target = write_target(path);
  fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temporary =
      (directory / ("." + target.filename().string() + "." + std::string(kTemporarySuffix)))
          .string();

  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) fail(path, errno);
  try {
    if (fchmod(fd.get(), replacement_mode(target.string())) != 0) fail(path, errno);
    size_t half = content.size() / 2;
    write_all(fd.get(), content.substr(0, half), path);
    if (midway_hook) midway_hook(path);
    write_all(fd.get(), content.substr(half), path);
    if (::fsync(fd.get()) != 0) fail(path, errno);
    if (::close(fd.release()) != 0) fail(path, errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace varnit
