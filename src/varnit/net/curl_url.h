// URLs and host names for libcurl clients: libcurl's own URL parser behind an owning object, and
// host names resolved in the calling thread.
//
// This build of libcurl resolves host names on a helper thread, and the main process must start no
// threads; a client pins each host name to addresses resolved here first (PinnedHosts).
#pragma once

#include <curl/curl.h>

#include <string>

namespace varnit {

/// A parsed URL, released with the object.
class CurlUrl {
 public:
  /// Parses `url`, any scheme allowed; InvalidValueError naming the URL when it is malformed.
  explicit CurlUrl(const std::string& url);
  ~CurlUrl();
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  CURLU* get() const { return url_; }
  /// The part `what` (CURLUPART_*), or "" when the URL has none.
  std::string part(CURLUPart what, unsigned flags = 0) const;
  /// Sets the part `what`; null removes it. InvalidValueError when libcurl refuses the value.
  void set_part(CURLUPart what, const char* value);
  /// The whole URL as text.
  std::string str() const { return part(CURLUPART_URL); }
  /// The whole URL with its secrets hidden (varnit::mask_secrets), for messages.
  std::string redacted() const;

 private:
  CURLU* url_ = nullptr;
};

/// Host names resolved in this thread and handed to a libcurl handle, which then starts no
/// resolver thread for them. Must outlive the transfers of that handle.
class PinnedHosts {
 public:
  PinnedHosts() = default;
  ~PinnedHosts();
  PinnedHosts(const PinnedHosts&) = delete;
  PinnedHosts& operator=(const PinnedHosts&) = delete;

  /// Makes `handle` connect to `host`:`port` through the addresses `host` resolves to now. Does
  /// nothing for a numeric address. OsError naming the host when it cannot be resolved.
  void pin(CURL* handle, const std::string& host, long port);

 private:
  curl_slist* entries_ = nullptr;
};

}  // namespace varnit
