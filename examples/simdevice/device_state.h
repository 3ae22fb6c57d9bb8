// The state of one simulated device: a directory of its own holding its configuration in config/
// and its images in flash/. Every operation stays inside that directory: images are named by
// plain file names only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/unique_fd.h"

namespace simdevice {

/// One entry of config/ or flash/: a file with its size, or a directory (size 0).
struct StateEntry {
  std::string name;
  std::uintmax_t size = 0;
  bool directory = false;
};

class DeviceState {
 public:
  struct Options {
    /// A fault for tests of the clean: every image is stored with its first byte changed.
    bool corrupt_images = false;
  };

  /// An image being received; it appears in flash only when committed, and a partial one is
  /// removed when the upload goes away uncommitted.
  class ImageUpload {
   public:
    ImageUpload(ImageUpload&&) noexcept = default;
    ImageUpload& operator=(ImageUpload&&) = delete;
    ~ImageUpload();
    /// Appends `data`. Throws std::system_error when writing fails.
    void write(std::string_view data);
    /// Puts the received image into flash under its name, replacing an image of that name.
    /// Throws std::system_error when that fails.
    void commit();
    /// The bytes written so far.
    std::uintmax_t size() const { return written_; }

   private:
    friend class DeviceState;
    ImageUpload(varnit::UniqueFd fd, std::filesystem::path partial, std::filesystem::path target,
                bool corrupt);
    varnit::UniqueFd fd_;
    std::filesystem::path partial_, target_;
    bool corrupt_;
    std::uintmax_t written_ = 0;
  };

  /// The device `name` whose state is `dir`; makes dir, config/ and flash/ when absent. Throws
  /// std::filesystem::filesystem_error when they cannot be made.
  DeviceState(std::string name, std::filesystem::path dir, Options options);

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }

  /// The entries of config/ and of flash/, sorted by name; flash leaves out partial images.
  /// Throw std::filesystem::filesystem_error.
  std::vector<StateEntry> config_entries() const;
  std::vector<StateEntry> flash_images() const;

  /// Removes everything in config/, or in flash/. Throw std::filesystem::filesystem_error.
  void erase_config();
  void erase_flash();

  /// Starts receiving the image `name`. Throws std::invalid_argument for a name that is no plain
  /// image name, std::system_error when the partial file cannot be made.
  ImageUpload begin_image(std::string_view name);

  /// Checks the image `name` against `expected`, a SHA-256 digest or a byte count; returns the
  /// confirmation line. Throws std::invalid_argument for a bad name or expectation,
  /// std::runtime_error when the image is missing or differs (saying how), std::system_error
  /// when it cannot be read.
  std::string verify_image(std::string_view name, std::string_view expected) const;

 private:
  std::filesystem::path image_path(std::string_view name) const;

  std::string name_;
  std::filesystem::path dir_;
  Options options_;
};

}  // namespace simdevice
