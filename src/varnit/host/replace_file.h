// Files written whole or not at all: the new content goes into a temporary file beside the target
// and is renamed over it once complete, so that a reader sees the old file or the new one, never a
// part, and a failed or interrupted write leaves the old one (or none).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "varnit/core/unique_fd.h"

namespace varnit {

/// One file written whole or not at all. The content goes into a temporary file beside `path`
/// (symbolic links followed: their target is replaced) and takes the place of `path` on commit().
/// A writer destroyed before commit(), or whose write failed, removes its temporary file and
/// leaves `path` as it was. A new file gets the mode a plain open would give it (0666 less the
/// umask); an existing file keeps its mode. Every failure is an OsError "Cannot write <path>:
/// <the system's reason>" (such as "File too large" past the file-size limit).
class WholeFileWriter {
 public:
  /// Creates the temporary file, with `mode` in place of the mode above when given. Throws
  /// OsError as above.
  explicit WholeFileWriter(std::string path, std::optional<mode_t> mode = std::nullopt);
  /// Removes the temporary file unless committed. Throws nothing.
  ~WholeFileWriter();
  WholeFileWriter(const WholeFileWriter&) = delete;
  WholeFileWriter& operator=(const WholeFileWriter&) = delete;

  /// Appends `content` to the new file. Throws OsError as above; the writer is then spent.
  void write(std::string_view content);
  /// Makes the content durable and renames it over the target. Throws OsError as above; the
  /// target is then as it was.
  void commit();
  /// The temporary file being written; empty once committed or abandoned. Throws nothing.
  const std::string& temporary_path() const noexcept { return temporary_; }

 private:
  [[noreturn]] void fail(int error);
  void abandon() noexcept;

  std::string path_;       // as given, for messages
  std::string target_;     // the file replaced: `path_` with links followed
  std::string temporary_;  // beside `target_`
  UniqueFd fd_;
};

/// Replaces the file `path` (relative to the working directory, or absolute) by `content`, as a
/// WholeFileWriter does. Throws OsError "Cannot write <path>: <reason>"; then nothing is left
/// behind and the previous file is intact.
void replace_file(const std::string& path, std::string_view content);

/// Copies the file `from` to `to` byte for byte, whole or not at all (as a WholeFileWriter writes
/// `to`), never more readable than `from` (readable_no_more_than). Throws OsError "Cannot read
/// <from>: <reason>" or "Cannot write <to>: <reason>"; then `to` is as it was.
void copy_file_whole(const std::string& from, const std::string& to);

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
/// writer that was killed leaves such a file, which holds no whole content. Throws nothing.
bool is_replacement_temporary(std::string_view name, std::string_view target_name) noexcept;

}  // namespace varnit
