// The log-archive upload: the run's results archive sent to the log-archive service through the
// installation's uploader, its outcome logged, the service's reply returned for the summary mail.
#pragma once

#include <optional>

#include "varnit/net/http_client.h"
#include "varnit/net/log_archive_uploader.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen::wispen_main {

/// Makes the results archive when `state.archive_name` holds none yet (storing its path there,
/// nothing included), hands `state.archive_name` to `upload_via_rest` and returns its reply;
/// nothing when the uploader failed (logged as a warning). Throws what reading the link of an OK
/// reply throws (InvalidValueError for a body that is not JSON, MissingKeyError without
/// `log_viewer_link`, WrongTypeError for a body that is not an object), and KeyboardInterrupt.
std::optional<varnit::HttpReply> upload_results_to_lirra(
    RunReportState& state, const varnit::LogArchiveUploader& upload_via_rest);

}  // namespace wispen::wispen_main
