// Files written whole or not at all: the new content goes into a temporary file beside the target
// and is renamed over it once complete, so that a reader sees the old file or the new one, never a
// part, and a failed or interrupted write leaves the old one (or none).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/unique_fd.h"

namespace varnit {

/// The failure of a whole-file write: OsError "Cannot write <path>: <the system's reason>", which
/// also keeps the system's error number.
class FileWriteError : public OsError {
 public:
  /// Makes the failure of writing `path` for the system error `error`. Throws std::bad_alloc.
  FileWriteError(const std::string& path, int error);
  /// The system's error number (errno). Throws nothing.
  int error_number() const noexcept { return error_; }
  /// The system's reason ("No space left on device"). Throws nothing.
  const char* reason() const noexcept;

 private:
  int error_;
};

/// One file written whole or not at all: every file the run keeps is written through it. The
/// content goes into a temporary file beside `path` (symbolic links followed: their target is
/// replaced), named ".<name>.XXXXXX" (see is_replacement_temporary), and takes the place of `path`
/// on commit(): the file is synced, renamed over `path`, then its directory is synced, so that a
/// file the run says it wrote survives a crash. A writer destroyed before commit(), or whose write
/// failed, removes its temporary file and leaves `path` as it was. A new file gets `mode` when
/// given, else the mode a plain open would give it (0666 less the umask); an existing file keeps
/// its mode unless `mode` is given. Every failure is a FileWriteError "Cannot write <path>: <the
/// system's reason>" (such as "File too large" past the file-size limit).
class WholeFileWriter {
 public:
  /// Creates the temporary file and opens the directory it is in. Throws FileWriteError as above.
  explicit WholeFileWriter(std::string path, std::optional<mode_t> mode = std::nullopt);
  /// Removes the temporary file unless committed. Throws nothing.
  ~WholeFileWriter();
  WholeFileWriter(const WholeFileWriter&) = delete;
  WholeFileWriter& operator=(const WholeFileWriter&) = delete;

  /// Appends `content` to the new file. Throws FileWriteError as above; the writer is then spent.
  void write(std::string_view content);
  /// Syncs the new file, renames it over the target and syncs the target's directory. Throws
  /// FileWriteError as above: when the sync of the file or the rename failed, the target is as it
  /// was; when only the directory's sync failed, the new file is in place but may not outlive a
  /// crash. A file system that cannot sync a directory (EINVAL), or a directory the process may
  /// write but not read (which it cannot open to sync), is no failure.
  void commit();
  /// As commit(), but never replaces a file: when the target's name is taken, the new file takes
  /// the first free one of "<stem>_2<extension>", "<stem>_3<extension>", ... (the extension runs
  /// from the file name's last '.'), so that no other writer's file is lost. Returns the path of
  /// the file written. Throws FileWriteError as commit() (EEXIST when a thousand names are taken).
  std::string commit_new();
  /// The temporary file being written; empty once committed or abandoned. Throws nothing.
  const std::string& temporary_path() const noexcept { return temporary_; }
  /// The temporary file, open for writing, for a writer that must seek in it (an archive library);
  /// what is written through it is committed as write()'s content is. -1 once committed or
  /// abandoned. Throws nothing.
  int descriptor() const noexcept { return fd_.get(); }

 private:
  [[noreturn]] void fail(int error);
  void abandon() noexcept;
  // Syncs and closes the temporary file: what is renamed into place is on disk.
  void seal();
  // Syncs the directory after a rename: until then a crash may bring the former file back.
  void sync_directory();

  std::string path_;       // as given, for messages
  std::string target_;     // the file replaced: `path_` with links followed
  std::string temporary_;  // beside `target_`
  UniqueFd fd_;
  UniqueFd directory_;  // the directory of `target_` and `temporary_`, synced after the rename
};

/// Replaces the file `path` (relative to the working directory, or absolute) by `content`, as a
/// WholeFileWriter does. Throws OsError "Cannot write <path>: <reason>"; then nothing is left
/// behind and the previous file is intact.
void replace_file(const std::string& path, std::string_view content);

/// Writes `content`, the bytes read from the file `from`, to `to` whole (as replace_file), never
/// more readable than `from` (readable_no_more_than; only by the owner when `from` cannot be looked
/// at). Throws OsError "Cannot write <to>: <reason>"; then `to` is as it was.
void write_copy(const std::string& from, const std::string& to, std::string_view content);

/// The mode a file at `to` that holds what the files `sources` hold is given: replacement_mode(to),
/// no more readable than the least readable of them (read_bits_allowed_by; only by the owner when
/// one of them cannot be looked at). Throws nothing but std::bad_alloc.
mode_t mode_for_copy_of(const std::vector<std::string>& sources, const std::string& to);

/// The mode of a file written to replace `path`: the mode of the file there, else the mode a plain
/// open(path, O_CREAT, 0666) would give it (0666 less the umask). Throws nothing.
mode_t replacement_mode(const std::string& path);

/// The read permissions a file holding what `source` holds may give, made by this process with the
/// group `group`: the group's where the source's group may read it and is that group or everyone
/// may read the source, the others' where they may read the source; the owner's always (the owner
/// is this process's user, who read the source). Throws nothing.
mode_t read_bits_allowed_by(const struct stat& source, gid_t group);

/// `mode` without the read permissions that `allowed_read_bits` (read_bits_allowed_by, or several
/// of them and-ed together) does not give. Throws nothing.
mode_t readable_no_more_than(mode_t mode, mode_t allowed_read_bits);

/// The group a file made now at `path` gets: its directory's when that is set-group-ID, else this
/// process's effective group. Throws nothing.
gid_t group_of_new_file(const std::string& path);

/// Whether `name` is the file name a WholeFileWriter gives the temporary file it writes before
/// renaming it to a file named `target_name` (".<target_name>." and six letters or digits). A
/// writer that was killed leaves such a file, which holds no whole content. The one test of such
/// files, whichever file of the run (report, archive, copy) was written. Throws nothing.
bool is_replacement_temporary(std::string_view name, std::string_view target_name) noexcept;

}  // namespace varnit
