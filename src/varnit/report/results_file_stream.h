// The report file written as it is made: a report of many large results is never held twice (as a
// document and as its text) in the report server, whose memory holds the report already. The text
// goes into a temporary file beside the report file, which takes the former file's place only once
// it is complete.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varnit {

/// Appends text to the file being written; throws OsError "Cannot write <path>: <reason>".
using StreamedWrite = std::function<void(std::string_view text)>;

/// Replaces the file `path` by what `writer` writes through the StreamedWrite it is given. The
/// new file gets the former file's mode (else 0666 less the umask). Throws OsError "Cannot write
/// <path>: <reason>" when the file cannot be written, and whatever `writer` throws; then no
/// temporary file is left and the former file (or none) is as it was.
void replace_file_streamed(const std::string& path,
                           const std::function<void(const StreamedWrite& write)>& writer);

}  // namespace varnit
