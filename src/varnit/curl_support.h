// What every libcurl client of the runtime shares: one global initialisation, an owned easy handle,
// and host resolution done in the calling thread.
//
// libcurl must be initialised before the first fork and before any handle is made; the program
// calls curl_global_setup() at start-up and every client calls it again (it runs once). This build
// of libcurl resolves host names on a helper thread, and the main process must start no threads, so
// a client pins each host name to addresses resolved here first (pin_host_resolution).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace varnit {

/// Initialises libcurl once per process; later calls do nothing. OsError when libcurl fails to.
void curl_global_setup();

/// An easy handle with the lists that its options point into, released together.
class CurlEasy {
 public:
  /// A fresh handle with signals off (libcurl must not install handlers of its own). OsError when
  /// libcurl cannot make one.
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }

  /// Makes libcurl connect to `host`:`port` through addresses resolved now, in this thread, so
  /// that it starts no resolver thread. Does nothing for a numeric address. OsError naming the
  /// host when it cannot be resolved.
  void pin_host_resolution(const std::string& host, long port);

 private:
  CURL* handle_ = nullptr;
  curl_slist* resolve_ = nullptr;
};

/// A parsed URL (libcurl's own parser), released with the object.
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
  /// The whole URL without its password, for messages.
  std::string redacted() const;

 private:
  CURLU* url_ = nullptr;
};

}  // namespace varnit
