#include "wispen/wispen_main/result_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "varnit/core/error.h"
#include "varnit/core/repr.h"
#include "varnit/core/value.h"
#include "varnit/core/value_text.h"
#include "varnit/log/logging.h"
#include "varnit/net/curl_session.h"
#include "varnit/net/http_client.h"
#include "varnit/process/signals.h"
#include "wispen/wispen_main/results_archive.h"

namespace wispen::wispen_main {

namespace {

// The log viewer link of an OK reply, or nothing when the body is not a JSON object holding a
// link with a value.
std::optional<std::string> log_viewer_link(const varnit::HttpReply& reply) {
  try {
    varnit::Value body = reply.json();
    if (!body.is_map()) return std::nullopt;
    varnit::Value link = body.get("log_viewer_link");
    if (!varnit::truthy(link)) return std::nullopt;
    return varnit::text_form(link);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr const char* kTimeStampField = "time_stamp";

// The request every attempt sends; each attempt sets the time stamp anew (set_time_stamp). The file
// part is read from `content`, which stays open while the request is in use.
varnit::HttpPostRequest make_request(const RunReportState& state, const std::string& header,
                                     const std::optional<varnit::UniqueFd>& content,
                                     const JolterUploadSettings& settings) {
  varnit::HttpPostRequest request;
  request.url = state.result_postback_url.value_or("");
  request.headers.emplace_back("Authorization", header);
  if (state.result_id) request.parts.push_back({"result_id", *state.result_id});
  if (state.related_id) request.parts.push_back({"related_id", *state.related_id});
  request.parts.push_back({kTimeStampField, ""});
  if (content) {
    request.parts.push_back(
        {.name = "archive", .filename = "archive", .content_fd = content->get()});
  }
  request.timeout = settings.timeout;
  request.deadline = settings.deadline;
  request.max_reply_bytes = settings.max_reply_bytes;
  return request;
}

// The current time in UTC as whole seconds since the epoch.
void set_time_stamp(varnit::HttpPostRequest& request) {
  for (varnit::FormPart& part : request.parts) {
    if (part.name == kTimeStampField) part.data = std::to_string(std::time(nullptr));
  }
}

// The text fields of the form, as the debug log shows them.
std::string form_data_text(const varnit::HttpPostRequest& request) {
  varnit::Map data;
  for (const varnit::FormPart& part : request.parts) {
    if (!part.filename) data.set(part.name, part.data);
  }
  return varnit::repr(varnit::Value(std::move(data)));
}

}  // namespace

void upload_results_to_jolter_if_required(RunReportState& state,
                                          const JolterUploadSettings& settings) {
  varnit::Logger& logger = varnit::get_logger(kModuleLoggerName);
  if (!state.archive_name || state.archive_name->empty()) {
    state.archive_name = generate_archive_file(state);
  }
  if (!state.result_postback_token) return;
  // Built only for an upload: it costs the whole run-information directory in disk room and time.
  std::optional<varnit::UniqueFd> content = get_results_zipfile_content(state);

  std::string header = *state.result_postback_token;
  header.erase(std::remove(header.begin(), header.end(), '"'), header.end());
  varnit::refuse_line_breaks("The option -result_postback_token", header);

  std::string result_id = state.result_id ? *state.result_id : "None";
  // The upload content is sent unchanged by every attempt.
  varnit::HttpPostRequest request = make_request(state, header, content, settings);
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    try {
      set_time_stamp(request);
      logger.debug(fmt::format("Attempting upload for Jolter result {} ...", result_id));
      logger.debug(fmt::format("data = {}", form_data_text(request)));
      logger.debug("auth_header = {'Authorization': '***'}");
      varnit::HttpReply reply = varnit::http_post_multipart(request);
      if (reply.ok()) {
        std::optional<std::string> link = log_viewer_link(reply);
        logger.info(fmt::format("Jolter upload succeeded for result {}.{}", result_id,
                                link ? "  Log viewer link : " + *link : ""));
        return;
      }
      logger.warning(fmt::format("Jolter upload attempt {} : non-OK response {} : {}", attempt,
                                 reply.status_code, reply.shown_text()));
    } catch (const std::exception& e) {
      logger.warning(fmt::format("Jolter upload attempt #{} failed : {}.", attempt, e.what()));
    }
    varnit::interruptible_sleep(settings.pause);
  }
  throw varnit::Error("Jolter results upload failed.");
}

}  // namespace wispen::wispen_main
