// Replacing a file whole: the new content is written beside it and renamed over it, so that a
// reader sees the old file or the new one, never a part, and a failed write leaves the old one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace varnit {

/// Replaces the file `path` (relative to the working directory, or absolute) by `content`. A
/// symbolic link is written through: its target is replaced. A new file gets the mode a plain
/// open would give it (0666 less the umask); an existing file keeps its mode. Throws OsError
/// naming the path when the file cannot be written; then nothing is left behind and the previous
/// file is intact.
void replace_file(const std::string& path, std::string_view content);

/// The mode of a file written to replace `path`: the mode of the file there, else the mode a plain
/// open(path, O_CREAT, 0666) would give it (0666 less the umask). Throws nothing.
mode_t replacement_mode(const std::string& path);

/// Whether `name` is the file name replace_file gives the temporary file it writes before renaming
/// it to a file named `target_name` (".<target_name>." and six letters or digits). A writer that
/// was killed leaves such a file, which holds no whole content. Throws nothing.
bool is_replacement_temporary(std::string_view name, std::string_view target_name) noexcept;

/// For tests that must act while a replacement is being written: `hook` is called with the path
/// given to replace_file once half of the new content is in the temporary file, before the rest
/// is written, in the process that writes it; nullptr (the default) calls nothing. Throws nothing.
void set_replace_file_midway_hook_for_testing(void (*hook)(const std::string& path)) noexcept;

}  // namespace varnit
