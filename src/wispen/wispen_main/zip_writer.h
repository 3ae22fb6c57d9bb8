// Writing a ZIP archive to a file or to a temporary file without a name, entry by entry, with each
// entry's modification time and mode. A signal recorded while entries are added or the archive is
// written stops the work: the signal's action runs (an interrupt throws KeyboardInterrupt) and
// nothing is written.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "varnit/core/unique_fd.h"

struct zip;
struct zip_source;

namespace wispen::wispen_main {

/// Opens the ZIP library now, while memory is there: a run that later runs out of memory still
/// archives what it reached. A library that cannot be opened is left to the first archive, which
/// then names it. Throws nothing but std::bad_alloc.
void open_zip_library_ahead();

enum class ZipCompression { kDeflate, kStore };

class ZipWriter {
 public:
  /// An archive that finish() writes to `path` whole or not at all, as every file the run keeps
  /// (varnit::WholeFileWriter: a temporary ".<name>.XXXXXX" beside it, synced, renamed over a file
  /// of that name, its directory synced), with the mode a file written there gets but no more
  /// readable than the least readable file added to it (varnit::read_bits_allowed_by). Throws
  /// OsError naming the path when it cannot be started.
  static ZipWriter to_file(const std::string& path, ZipCompression compression);
  /// As to_file(), but the archive never replaces a file: when `path` is taken (another run's
  /// archive), it takes the next free name (see varnit::WholeFileWriter::commit_new), which
  /// written_path() then gives. Throws as to_file().
  static ZipWriter to_new_file(const std::string& path, ZipCompression compression);
  /// An archive that finish() hands over as an open temporary file without a name, so that a
  /// large archive takes room on disk rather than in memory. Throws OsError naming the temporary
  /// directory when it cannot be started.
  static ZipWriter to_temporary_file(ZipCompression compression);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  /// Drops an archive that was not finished.
  ~ZipWriter();

  /// Adds the directory entry `name` (a "/" is appended). Throws OsError.
  void add_directory(const std::string& name, time_t mtime, mode_t mode);
  /// Adds the entry `name` whose content is read from `path`, a block at a time, when the archive
  /// is finished. Throws OsError.
  void add_file(const std::string& name, const std::string& path, time_t mtime, mode_t mode);

  /// Writes the entries and the central directory. A file archive is then whole at its path and
  /// an empty descriptor is returned; a temporary archive is returned as its open file. An archive
  /// without entries is still a valid, empty ZIP. Throws OsError with the writer's message (the
  /// system's error text included), or what the action of a signal recorded meanwhile throws.
  varnit::UniqueFd finish();
  /// The path a file archive was written to once finish() returned (for to_new_file(), the free
  /// name it took), else the path it was to be written to. Throws nothing.
  const std::string& written_path() const noexcept { return written_ ? *written_ : path_; }

 private:
  ZipWriter(zip* archive, varnit::UniqueFd temporary, std::string path, ZipCompression compression);
  // A file archive; with `written`, one that replaces nothing (to_new_file).
  static ZipWriter to_path(const std::string& path, std::shared_ptr<std::string> written,
                           ZipCompression compression);
  void add_source(const std::string& name, zip_source* source, time_t mtime, mode_t mode);
  [[noreturn]] void fail(const std::string& what) const;
  // "the archive '<path>'", or the temporary archive and the directory it is in, for messages.
  std::string description() const;

  zip* archive_;
  varnit::UniqueFd temporary_;            // the file a temporary archive is written to, else none
  std::string path_;                      // the file a file archive is written to, else ""
  std::shared_ptr<std::string> written_;  // the path taken, for an archive that replaces nothing
  ZipCompression compression_;
  int entries_ = 0;
  // A file archive: the files it holds, whose modes bound its own (shared with its source).
  std::shared_ptr<std::vector<std::string>> held_;
};

}  // namespace wispen::wispen_main
