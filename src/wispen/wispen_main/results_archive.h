// The run-information directory packed as ZIP: the results archive the run keeps (a file in the
// archive directory) and the upload content of the result service (a temporary file).
#pragma once

#include <optional>
#include <string>

#include "varnit/core/unique_fd.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen::wispen_main {

// Both forms leave out a temporary file of the report writer (".results.yaml.XXXXXX") at the top
// of the directory: it holds part of a report at most.

/// Writes the results archive of `state.runinfo_dir` (deflated; directory entries; regular files,
/// links followed) to <archive_dir>[/<month>]/<time stamp>.zip and returns its path; nothing
/// when the run keeps no run-information directory or has no archive directory, or when writing
/// failed (logged at info level as "Failed to create archive file: <reason> (the run's information
/// is in '<runinfo_dir>')"). Signals that arrive while the archive is written are held until it
/// is (SignalActionsHeld): only an interrupt that ends that wait stops the writing, which leaves
/// no archive and no folder it made, logs the same line and throws the interrupt
/// (KeyboardInterrupt). Throws nothing else.
std::optional<std::string> generate_archive_file(const RunReportState& state);

/// The upload content: `state.runinfo_dir` as a ZIP (stored, regular files only, links followed,
/// no directory entries) in a temporary file without a name, returned open; nothing when the run
/// keeps no run-information directory. The archive is written to disk a block at a time, so its
/// size costs no memory. Throws OsError when a file cannot be examined or read or the temporary
/// file cannot be written, and what the action of a signal recorded meanwhile throws.
std::optional<varnit::UniqueFd> get_results_zipfile_content(const RunReportState& state);

}  // namespace wispen::wispen_main
