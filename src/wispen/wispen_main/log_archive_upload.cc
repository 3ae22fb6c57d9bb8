/*
 * Turns one upload attempt into log lines and a return value: an archive path is settled first,
 * then the uploader is called, and the reply's body is read only when its status is OK.
 */
#include "wispen/wispen_main/log_archive_upload.h"

#include <fmt/format.h>

#include "varnit/core/secret_text.h"
#include "varnit/core/value.h"
#include "varnit/core/value_text.h"
#include "varnit/log/logging.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/results_archive.h"

namespace wispen::wispen_main {

std::optional<varnit::HttpReply> upload_results_to_lirra(
    RunReportState& state, const varnit::LogArchiveUploader& upload_via_rest) {
  varnit::Logger& logger = varnit::get_logger(kModuleLoggerName);
  if (!state.archive_name || state.archive_name->empty()) {
    state.archive_name = generate_archive_file(state);
  }
  std::optional<varnit::HttpReply> reply;
  try {
    // Only what the uploader throws becomes a warning. Making the archive and reading the link
    // stand outside this try, so their exceptions reach the caller.
    reply = upload_via_rest(state.archive_name);
  } catch (const std::exception& e) {
    logger.warning(fmt::format("Lirra log archive upload attempt failed: {}", e.what()));
    return std::nullopt;
  }
  // The catch has returned, so the reply holds a value from here on.
  if (reply->ok()) {
    logger.info(fmt::format("Log archive successfully uploaded to: {}",
                            varnit::text_form(reply->json()["log_viewer_link"])));
  } else {
    logger.error(fmt::format("Could not upload to {} - got the following response:",
                             varnit::mask_secrets(reply->url)));
    logger.error(fmt::format("{} - {}", reply->status_code, reply->reason));
  }
  return reply;
}

}  // namespace wispen::wispen_main
