// Reading a whole regular file in one piece.
#pragma once

#include <string>

namespace varnit {

/// The whole content of the regular file at `path` (links followed). The file is opened without
/// blocking, so a FIFO or device put in its place cannot hang the caller. Throws OsError naming
/// the path when it cannot be opened or read, or is not a regular file.
std::string read_regular_file(const std::string& path);

}  // namespace varnit
