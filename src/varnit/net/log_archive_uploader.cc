#include "varnit/net/log_archive_uploader.h"

#include <cstdlib>
#include <filesystem>

#include "varnit/core/error.h"
#include "varnit/host/file_content.h"

namespace varnit {

LogArchiveUploader make_log_archive_uploader(std::string url, std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds deadline,
                                             size_t max_reply_bytes) {
  return [url = std::move(url), timeout, deadline,
          max_reply_bytes](const std::optional<std::string>& archive) {
    if (!archive || archive->empty()) {
      throw InvalidValueError("No results archive to upload");
    }
    HttpPostRequest request;
    request.url = url;
    request.timeout = timeout;
    request.deadline = deadline;
    request.max_reply_bytes = max_reply_bytes;
    request.parts.push_back({.name = "file",
                             .data = read_regular_file(*archive),
                             .filename = std::filesystem::path(*archive).filename().string()});
    return http_post_multipart(request);
  };
}

std::optional<LogArchiveUploader> find_upload_via_rest() {
  const char* url = std::getenv(kLogArchiveUrlVariable);
  if (url == nullptr || *url == '\0') return std::nullopt;
  return make_log_archive_uploader(url);
}

}  // namespace varnit
