#include "varnit/host/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "varnit/core/error.h"
#include "varnit/host/new_path.h"

namespace varnit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporarySuffix = "XXXXXX";  // mkostemp's letters and digits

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

}  // namespace

FileWriteError::FileWriteError(const std::string& path, int error)
    : OsError("Cannot write " + path + ": " + std::strerror(error)), error_(error) {}

const char* FileWriteError::reason() const noexcept { return std::strerror(error_); }

WholeFileWriter::WholeFileWriter(std::string path, std::optional<mode_t> mode)
    : path_(std::move(path)) {
  fs::path target = write_target(path_);
  target_ = target.string();
  fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Opened first: a directory that cannot be synced is said before anything is written into it.
  // One that may be written but not read (a drop box) cannot be opened to sync it: the file is
  // still written, and synced.
  directory_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_.valid() && errno != EACCES) fail(errno);
  temporary_ =
      (directory / ("." + target.filename().string() + "." + std::string(kTemporarySuffix)))
          .string();
  fd_.reset(mkostemp(temporary_.data(), O_CLOEXEC));
  if (!fd_.valid()) {
    int error = errno;
    temporary_.clear();  // nothing was made
    fail(error);
  }
  if (fchmod(fd_.get(), mode.value_or(replacement_mode(target_))) != 0) fail(errno);
}

WholeFileWriter::~WholeFileWriter() { abandon(); }

void WholeFileWriter::abandon() noexcept {
  fd_.reset();
  directory_.reset();
  if (!temporary_.empty()) ::unlink(std::exchange(temporary_, "").c_str());
}

void WholeFileWriter::fail(int error) {
  abandon();
  throw FileWriteError(path_, error);
}

void WholeFileWriter::write(std::string_view content) {
  if (!fd_.valid()) fail(EBADF);  // spent by an earlier failure, or committed
  while (!content.empty()) {
    ssize_t n = ::write(fd_.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    content.remove_prefix(static_cast<size_t>(n));
  }
}

void WholeFileWriter::seal() {
  if (!fd_.valid()) fail(EBADF);
  if (::fsync(fd_.get()) != 0) fail(errno);
  if (::close(fd_.release()) != 0) fail(errno);
}

void WholeFileWriter::sync_directory() {
  temporary_.clear();
  if (directory_.valid() && ::fsync(directory_.get()) != 0 && errno != EINVAL) fail(errno);
  directory_.reset();
}

void WholeFileWriter::commit() {
  seal();
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
  sync_directory();
}

std::string WholeFileWriter::commit_new() {
  seal();
  const fs::path target(target_);
  const std::string name = target.filename().string();
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  const std::string stem =
      (target.parent_path() / name.substr(0, name.size() - extension.size())).string();
  std::error_code error;
  std::string taken =
      take_first_free_name(stem, extension, error, [this](const std::string& candidate) {
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, candidate.c_str(),
                        RENAME_NOREPLACE) == 0) {
          return true;
        }
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without the no-replace rename: a hard link is made new or not at all.
        if (::link(temporary_.c_str(), candidate.c_str()) != 0) return false;
        ::unlink(temporary_.c_str());
        return true;
      });
  if (taken.empty()) fail(error.value());
  sync_directory();
  return taken;
}

void replace_file(const std::string& path, std::string_view content) {
  WholeFileWriter writer(path);
  writer.write(content);
  writer.commit();
}

mode_t mode_for_copy_of(const std::vector<std::string>& sources, const std::string& to) {
  // A copy of a file only its owner may read (a test bed with passwords) is no more readable; a
  // source that cannot be looked at any more gives its copy to the owner alone.
  const gid_t group = group_of_new_file(to);
  mode_t allowed = S_IRUSR | S_IRGRP | S_IROTH;
  for (const std::string& source : sources) {
    struct stat status {};
    allowed &= ::stat(source.c_str(), &status) == 0 ? read_bits_allowed_by(status, group)
                                                    : mode_t{S_IRUSR};
  }
  return readable_no_more_than(replacement_mode(to), allowed);
}

void write_copy(const std::string& from, const std::string& to, std::string_view content) {
  WholeFileWriter writer(to, mode_for_copy_of({from}, to));
  writer.write(content);
  writer.commit();
}

bool is_replacement_temporary(std::string_view name, std::string_view target_name) noexcept {
  if (name.size() != target_name.size() + 2 + kTemporarySuffix.size() || !name.starts_with('.') ||
      name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.') {
    return false;
  }
  std::string_view suffix = name.substr(name.size() - kTemporarySuffix.size());
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

mode_t read_bits_allowed_by(const struct stat& source, gid_t group) {
  mode_t allowed = S_IRUSR;
  bool others_read = (source.st_mode & S_IROTH) != 0;
  bool group_read = (source.st_mode & S_IRGRP) != 0;
  if (others_read) allowed |= S_IROTH;
  // The source's group reads by its group permission alone: another group may read the copy only
  // where everyone may read the source.
  if (group_read && (others_read || source.st_gid == group)) allowed |= S_IRGRP;
  return allowed;
}

mode_t readable_no_more_than(mode_t mode, mode_t allowed_read_bits) {
  constexpr mode_t kReadBits = S_IRUSR | S_IRGRP | S_IROTH;
  return mode & ~(kReadBits & ~allowed_read_bits);
}

gid_t group_of_new_file(const std::string& path) {
  fs::path directory = fs::path(path).parent_path();
  struct stat status;
  if (::stat(directory.empty() ? "." : directory.c_str(), &status) == 0 &&
      (status.st_mode & S_ISGID) != 0) {
    return status.st_gid;
  }
  return ::getegid();
}

mode_t replacement_mode(const std::string& path) {
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  mode_t mask = umask(0);  // the process has one thread: nothing can race the read-back
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace varnit
