// The name under which an orchestrator launches its topology: a given name or the program's,
// stamped with the time; in job-runner mode the task's run-information directory and task id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/value.h"

namespace wispen {

/// The name built from the given `topology_name`, the job-runner settings and the time `stamp`:
/// "<name>_<stamp>", or without a name "<program>_<stamp>"; in job-runner mode (`plindo` true)
/// "<name>_<stamp>_<taskid>", or without a name "<last component of runinfo_dir>_<taskid>"
/// (no stamp; the task suffix only with a true `taskid`). Every ":" becomes "_". Throws
/// WrongTypeError in job-runner mode without a name when `runinfo_dir` is not text.
std::string make_topology_name(const varnit::Value& topology_name, const varnit::Value& plindo,
                               const varnit::Value& taskid, const varnit::Value& runinfo_dir,
                               std::string_view program_name, std::string_view stamp);

/// The program name: the first blank-separated word of the first command-line argument, reduced
/// to its last path component ("" for an empty command line).
std::string program_name_of(const std::vector<std::string>& argv);

}  // namespace wispen
