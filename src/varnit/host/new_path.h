// Names that no other run has taken: a run's own directory and archive are made new, never reused,
// so that two runs whose clocks give one time stamp do not replace each other's files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace varnit {

/// Makes the directory `path` (its parent must exist), or, when something is there already, the
/// first of `path`_2, `path`_3, ... that is free; returns the path made. On another failure, or
/// when no free name is found among a thousand, returns "" and sets `error`. Throws nothing but
/// std::bad_alloc.
std::string make_new_directory(const std::string& path, std::error_code& error);

/// Creates an empty file `stem``extension` that no one else has (O_EXCL), or, when that name is
/// taken, the first free one of `stem`_2`extension`, `stem`_3`extension`, ...; returns its path.
/// The caller then writes it (a whole-file writer renames its content over the empty file) or
/// removes it. Fails as make_new_directory.
std::string claim_new_file(const std::string& stem, std::string_view extension,
                           std::error_code& error);

}  // namespace varnit
