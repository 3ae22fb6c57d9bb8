// The result-service upload: the run's results, the result identifiers and a time stamp sent to
// the address given on the command line, authorised by the given token, in a few attempts. It is
// also the run's archive step: the results archive is made first, whether or not an upload
// follows.
#pragma once

#include <chrono>
#include <cstddef>

#include "varnit/net/http_client.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_report_state.h"

namespace wispen::wispen_main {

/// The attempts, pauses, time-out (a wait where nothing moves), deadline (all of one attempt) and
/// reply bound of the upload; the defaults are the service's.
struct JolterUploadSettings {
  int attempts = JOLTER_UPLOAD_MAX_CONSECUTIVE_RETRIES;
  std::chrono::milliseconds pause = std::chrono::seconds(JOLTER_UPLOAD_POST_FAILED_WAIT_SEC);
  std::chrono::milliseconds timeout = std::chrono::seconds(JOLTER_UPLOAD_TIMEOUT_SEC);
  std::chrono::milliseconds deadline = varnit::kRequestDeadline;
  size_t max_reply_bytes = varnit::kMaxReplyBodyBytes;
};

/// Makes the results archive when `state.archive_name` holds none yet (storing its path there),
/// and, when `state.result_postback_token` is set, builds the upload content and POSTs the form
/// fields result_id, related_id and time_stamp and the file part "archive" to
/// `state.result_postback_url` with the token (double quotes removed) as `Authorization` header.
/// Throws InvalidValueError when the token holds a line break, varnit::Error "Jolter results
/// upload failed." when every attempt failed, OsError when the upload content of an upload cannot
/// be built, and KeyboardInterrupt when SIGINT arrives.
void upload_results_to_jolter_if_required(RunReportState& state,
                                          const JolterUploadSettings& settings = {});

}  // namespace wispen::wispen_main
