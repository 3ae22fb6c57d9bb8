// The log-archive uploader: sends a run's results archive to the log-archive service, whose
// address is a setting. An installation without that setting has no uploader.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "varnit/net/http_client.h"

namespace varnit {

/// The environment variable holding the log-archive service's upload address (http or https).
inline constexpr const char* kLogArchiveUrlVariable = "WISPEN_LOG_ARCHIVE_URL";

/// Sends the archive at the given path (or nothing) and returns the service's reply.
using LogArchiveUploader = std::function<HttpReply(const std::optional<std::string>& archive)>;

/// The uploader for the service at `url`: one multipart POST whose part "file" carries the
/// archive under its base name, with `timeout` for connecting and each wait, `deadline` for all of
/// it and the reply's body bound by `max_reply_bytes`. The uploader throws
/// InvalidValueError when given nothing, OsError when the archive cannot be read, and what
/// http_post_multipart throws.
LogArchiveUploader make_log_archive_uploader(
    std::string url, std::chrono::milliseconds timeout = std::chrono::minutes(5),
    std::chrono::milliseconds deadline = kRequestDeadline,
    size_t max_reply_bytes = kMaxReplyBodyBytes);

/// The uploader `upload_via_rest` of this installation: the one for $WISPEN_LOG_ARCHIVE_URL, or
/// std::nullopt when that is unset or empty. Throws nothing.
std::optional<LogArchiveUploader> find_upload_via_rest();

}  // namespace varnit
