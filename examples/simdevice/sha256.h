// SHA-256 digests, as lower-case hexadecimal text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace simdevice {

/// A digest computed piece by piece.
class Sha256 {
 public:
  /// Starts an empty digest. Throws std::runtime_error when the crypto library refuses.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  /// Adds `data`. Throws std::runtime_error when the crypto library refuses.
  void update(std::string_view data);
  /// The digest of everything added, as 64 lower-case hexadecimal digits; the object is spent.
  /// Throws std::runtime_error when the crypto library refuses.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// The digest of the file at `path`. Throws std::system_error when it cannot be read.
std::string sha256_of_file(const std::filesystem::path& path);

/// Whether `text` has the form of a digest: 64 hexadecimal digits, either case.
bool looks_like_sha256(std::string_view text);

}  // namespace simdevice
