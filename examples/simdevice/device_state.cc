/*
 * Keeps a device's configuration and images as plain files and reads the directories afresh for
 * each query, so no listing is cached in memory. An image arrives in steps: begin_image opens a
 * hidden partial file, write appends to it, and commit renames it over the final name, so that
 * name shows either the old image or the complete new one. Image names are checked in image_path
 * before a path is built from them. verify_image then measures the stored file itself, by digest
 * or by size.
 */
#include "device_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "image_name.h"
#include "sha256.h"

namespace simdevice {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<StateEntry> entries_of(const fs::path& dir, bool skip_hidden) {
  std::vector<StateEntry> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Uploads in progress are named ".<name>.loading", and no image name may start with '.', so
    // this hides no finished image.
    if (skip_hidden && name.starts_with('.')) continue;
    bool directory = entry.is_directory();
    // Only a regular file is asked for its size; anything else is listed with size 0.
    std::uintmax_t size = !directory && entry.is_regular_file() ? entry.file_size() : 0;
    entries.push_back({std::move(name), size, directory});
  }
  // Directory iteration has no defined order, so sorting keeps listings the same from call to
  // call.
  std::sort(entries.begin(), entries.end(),
            [](const StateEntry& a, const StateEntry& b) { return a.name < b.name; });
  return entries;
}

// Keeps the directory itself, because config/ and flash/ are made only in the constructor. Hidden
// partial files go too, so an upload still open during erase_flash fails at the rename in commit.
void clear(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

void check_image_name(std::string_view name) {
  std::string problem = image_name_problem(name);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

}  // namespace

DeviceState::ImageUpload::ImageUpload(varnit::UniqueFd fd, fs::path partial, fs::path target,
                                      bool corrupt)
    : fd_(std::move(fd)),
      partial_(std::move(partial)),
      target_(std::move(target)),
      corrupt_(corrupt) {}

DeviceState::ImageUpload::~ImageUpload() {
  // commit releases the descriptor, so a valid one here means the upload was never stored and its
  // partial file must go.
  if (fd_.valid()) {
    fd_.reset();
    ::unlink(partial_.c_str());
  }
}

void DeviceState::ImageUpload::write(std::string_view data) {
  // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next round sends the
  // remaining 5904.
  while (!data.empty()) {
    ssize_t wrote = ::write(fd_.get(), data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) raise_errno("cannot write " + target_.filename().string() + " into flash");
    data.remove_prefix(static_cast<size_t>(wrote));
    written_ += static_cast<std::uintmax_t>(wrote);
  }
}

void DeviceState::ImageUpload::commit() {
  // XOR with a nonzero value changes the byte whatever it was (0x41 becomes 0x1b) but leaves the
  // length alone, so a size check still passes while a digest check fails. An empty image has no
  // byte to change.
  if (corrupt_ && written_ > 0) {
    char first = 0;
    if (::pread(fd_.get(), &first, 1, 0) != 1) raise_errno("cannot read back the image");
    first = static_cast<char>(first ^ 0x5a);
    if (::pwrite(fd_.get(), &first, 1, 0) != 1) raise_errno("cannot write the image");
  }
  // Whatever fails from here on, the partial file goes.
  int closed = ::close(fd_.release());
  // A failed close skips the rename, so an image whose last bytes may be lost never replaces the
  // old one.
  if (closed != 0 || ::rename(partial_.c_str(), target_.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(partial_.c_str());
    throw std::system_error(err, std::generic_category(),
                            "cannot store " + target_.filename().string() + " in flash");
  }
}

DeviceState::DeviceState(std::string name, fs::path dir, Options options)
    : name_(std::move(name)), dir_(std::move(dir)), options_(options) {
  fs::create_directories(dir_ / "config");
  fs::create_directories(dir_ / "flash");
}

std::vector<StateEntry> DeviceState::config_entries() const {
  return entries_of(dir_ / "config", false);
}

std::vector<StateEntry> DeviceState::flash_images() const {
  return entries_of(dir_ / "flash", true);
}

void DeviceState::erase_config() { clear(dir_ / "config"); }

void DeviceState::erase_flash() { clear(dir_ / "flash"); }

fs::path DeviceState::image_path(std::string_view name) const {
  check_image_name(name);
  return dir_ / "flash" / std::string(name);
}

DeviceState::ImageUpload DeviceState::begin_image(std::string_view name) {
  fs::path target = image_path(name);
  // The partial file lies in the same directory as the target, so the rename in commit stays
  // within one directory.
  fs::path partial = dir_ / "flash" / fmt::format(".{}.loading", name);
  // O_RDWR because commit may read the first byte back; O_TRUNC drops what an interrupted upload
  // left behind; O_NOFOLLOW refuses a symbolic link in the partial file's place.
  varnit::UniqueFd fd(
      ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) raise_errno(fmt::format("cannot make {} in flash", name));
  return ImageUpload(std::move(fd), std::move(partial), std::move(target), options_.corrupt_images);
}

std::string DeviceState::verify_image(std::string_view name, std::string_view expected) const {
  fs::path path = image_path(name);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error(fmt::format("no image {} in flash", name));
  }
  // The digest form is tried first; anything else must be a byte count. Digests are compared as
  // exact text, so the expected one is lowered beforehand.
  if (looks_like_sha256(expected)) {
    std::string wanted(expected);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string actual = sha256_of_file(path);
    if (actual != wanted) {
      throw std::runtime_error(fmt::format("image {} failed verification: sha256 {}, expected {}",
                                           name, actual, wanted));
    }
    return fmt::format("verified {} sha256 {}", name, actual);
  }
  std::uintmax_t size = 0;
  auto [end, ec] = std::from_chars(expected.data(), expected.data() + expected.size(), size);
  // The whole text must be digits: "1024k" stops at 'k' and is refused, as are an empty text and a
  // number too large for the type.
  if (expected.empty() || ec != std::errc() || end != expected.data() + expected.size()) {
    throw std::invalid_argument(
        fmt::format("expected a SHA-256 digest or a byte count, got '{}'", expected));
  }
  auto actual = static_cast<std::uintmax_t>(info.st_size);
  if (actual != size) {
    throw std::runtime_error(
        fmt::format("image {} failed verification: {} bytes, expected {}", name, actual, size));
  }
  return fmt::format("verified {} size {}", name, actual);
}

}  // namespace simdevice
