// A small HTTP client for the uploads: one multipart/form-data POST, and the reply it gets.
//
// Certificates and host names are verified for HTTPS, only http and https addresses are used,
// and redirects are not followed (an authorization header must not travel to another address):
// a redirect reply therefore does not count as OK.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

/// The most a reply's body may hold: the services answer with a little JSON.
inline constexpr size_t kMaxReplyBodyBytes = size_t{1} << 20;
/// The most of a reply's body that a message shows (HttpReply::shown_text).
inline constexpr size_t kShownReplyBytes = 1024;
/// The most one request may take in all, however its peer drips the reply.
inline constexpr std::chrono::minutes kRequestDeadline{15};

/// The reply to a request.
struct HttpReply {
  /// The address the request went to.
  std::string url;
  /// The HTTP status (200, 500, ...).
  long status_code = 0;
  /// The status text of the reply's status line ("Internal Server Error"), "" when it had none.
  std::string reason;
  /// The reply body as received.
  std::string body;

  /// Whether the server accepted the request: a status from 200 to 299.
  bool ok() const { return status_code >= 200 && status_code < 300; }
  /// The body as text.
  const std::string& text() const { return body; }
  /// The body as a message shows it: whole up to kShownReplyBytes, else its head and "… (N more
  /// bytes)".
  std::string shown_text() const;
  /// The body decoded as JSON; InvalidValueError when it is not JSON.
  Value json() const;
};

/// One part of a multipart form: a text field, or a file when `filename` is set. Its content is
/// `data`, or, when `content_fd` is an open file, that whole file, read from its start a block at
/// a time each time the request is sent, so that a large content is never held in memory; the
/// caller keeps the file open, and unchanged, while the request is sent.
struct FormPart {
  std::string name = {};
  std::string data = {};
  std::optional<std::string> filename = std::nullopt;
  int content_fd = -1;
};

/// A multipart/form-data POST.
struct HttpPostRequest {
  std::string url;
  /// Extra header lines as name and value; a value may be empty.
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// The form parts, in order.
  std::vector<FormPart> parts = {};
  /// Time-out for connecting and for each wait on the peer.
  std::chrono::milliseconds timeout{10000};
  /// The most the whole request may take, its reply included.
  std::chrono::milliseconds deadline = kRequestDeadline;
  /// The most the reply's body may hold.
  size_t max_reply_bytes = kMaxReplyBodyBytes;
};

/// Sends `request` and returns the reply, whatever its status. Throws InvalidValueError for an
/// address that does not begin with http:// or https://, and for a header name or value or a part
/// name holding a line break; OsError naming the part when the file of a part cannot be read;
/// OsError naming the bound as soon as the reply's body passes `max_reply_bytes`; TimeoutError
/// when the peer stalls past `timeout` or the request passes its `deadline`; ConnectionRefusedError
/// or OsError (with the client's message) when no reply arrives; KeyboardInterrupt when SIGINT
/// arrives meanwhile.
HttpReply http_post_multipart(const HttpPostRequest& request);

}  // namespace varnit
