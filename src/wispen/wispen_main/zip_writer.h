// Writing a ZIP archive to a file or into memory, entry by entry, with each entry's modification
// time and mode. A signal recorded while entries are added or the archive is written stops the
// work: the signal's action runs (an interrupt throws KeyboardInterrupt) and nothing is written.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <list>
#include <optional>
#include <string>

struct zip;
struct zip_source;

namespace wispen::wispen_main {

enum class ZipCompression { kDeflate, kStore };

class ZipWriter {
 public:
  /// An archive that finish() writes to `path`, replacing a file of that name. Throws OsError
  /// naming the path when it cannot be started.
  static ZipWriter to_file(const std::string& path, ZipCompression compression);
  /// An archive that finish() returns as bytes. Throws OsError when it cannot be started.
  static ZipWriter in_memory(ZipCompression compression);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  /// Drops an archive that was not finished.
  ~ZipWriter();

  /// Adds the directory entry `name` (a "/" is appended). Throws OsError.
  void add_directory(const std::string& name, time_t mtime, mode_t mode);
  /// Adds the entry `name` whose content is read from `path` when the archive is finished.
  /// Throws OsError.
  void add_file(const std::string& name, const std::string& path, time_t mtime, mode_t mode);
  /// Adds the entry `name` holding `data`. Throws OsError.
  void add_bytes(const std::string& name, std::string data, time_t mtime, mode_t mode);

  /// Writes the central directory. For a file archive, writes the file and returns nothing; for
  /// an in-memory archive, returns its bytes. An archive without entries is still a valid, empty
  /// ZIP. Throws OsError with the writer's message (the system's error text included), or what
  /// the action of a signal recorded meanwhile throws.
  std::optional<std::string> finish();

 private:
  ZipWriter(zip* archive, zip_source* memory, std::string path, ZipCompression compression);
  void add_source(const std::string& name, zip_source* source, time_t mtime, mode_t mode);
  [[noreturn]] void fail(const std::string& what) const;

  zip* archive_;
  zip_source* memory_;  // the buffer an in-memory archive is written to, else null
  std::string path_;    // the file a file archive is written to, else ""
  ZipCompression compression_;
  int entries_ = 0;
  std::list<std::string> kept_data_;  // the data of add_bytes, read when the archive is written
};

}  // namespace wispen::wispen_main
