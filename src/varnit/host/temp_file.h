// A temporary file without a name: it takes room on disk instead of in memory, and it is gone as
// soon as its last descriptor is closed, however the process ends.
#pragma once

#include "varnit/core/unique_fd.h"

namespace varnit {

/// A new, empty file open for reading and writing in the system's temporary area
/// (temporary_area()), with no name left in any directory. Throws OsError naming the directory
/// when none can be made there.
UniqueFd open_anonymous_temporary_file();

}  // namespace varnit
