// What the network clients (HTTP, SMTP) share on top of libcurl: the one process-wide
// initialisation, an owned handle, transfers that give way to a recorded interrupt, and failures
// turned into the runtime's failure kinds.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnit {

/// The libcurl functions the network clients call.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_data_cb) mime_data_cb;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
};

/// libcurl's functions. libcurl and its TLS stack are not mapped at start (every fork of the
/// process would copy them): the first call loads them and initialises libcurl for the whole
/// process, once. Throws OsError when libcurl cannot be loaded or initialised.
const CurlApi& curl_api();

/// Frees a libcurl string list (request headers, mail recipients) held by a std::unique_ptr.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};

/// Loads and initialises libcurl (curl_api()); call it before forking a process that will use the
/// network clients, so that the child inherits the initialised library. Throws as curl_api().
void init_network_clients();

/// Throws InvalidValueError naming `what` when `value` holds a carriage return, a line feed or a
/// NUL character, any of which would let it start a header or command line of its own.
void refuse_line_breaks(std::string_view what, std::string_view value);

/// One libcurl transfer handle, cleaned up by its owner.
class CurlHandle {
 public:
  /// A fresh handle with the settings every transfer of this process keeps: no signals from
  /// libcurl, certificate and host verification on, no redirects followed, `timeout` for connecting
  /// and for each wait on the peer (std::nullopt: wait as long as the peer takes). Throws OsError
  /// when libcurl cannot make one.
  explicit CurlHandle(std::optional<std::chrono::milliseconds> timeout);
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get() const { return handle_; }
  /// Sets an option; throws OsError naming the option's purpose `what` when libcurl refuses it.
  template <typename T>
  void set(CURLoption option, T value, std::string_view what) {
    check(curl_api().easy_setopt(handle_, option, value), what);
  }

  /// From now on only a recorded interrupt (varnit::is_interrupt_signal) stops a transfer; other
  /// signals stay recorded for the next safe point, so that one whose action does not end the
  /// wait leaves the transfer alone.
  void stop_only_on_interrupt() { only_interrupts_stop_ = true; }

  /// From now on a transfer ends (TimeoutError) once it has taken `total` in all, however its peer
  /// keeps it going: the time-out of the constructor only bounds a wait where nothing moves.
  void limit_total(std::chrono::milliseconds total) { total_ = total; }

  /// While a transfer runs, calls `notice(n)` each time another `every` has passed since it
  /// started (n = 1, 2, ...), about once a second at the finest. The notice runs inside libcurl:
  /// what it throws is dropped. An empty `notice` ends the notices.
  void notice_waits(std::chrono::milliseconds every, std::function<void(int)> notice);

  /// Runs the transfer. A signal recorded meanwhile stops it and its action runs (SIGINT throws
  /// KeyboardInterrupt); once the run's interrupts no longer allow waiting (see wait.h), it stops
  /// and throws KeyboardInterrupt. Throws ConnectionRefusedError when the peer refuses the
  /// connection, ConnectionResetError when it resets it, ConnectionClosedError when it closes it
  /// before the reply is complete, TimeoutError when the time-out passes, OsError for every other
  /// failure, TimeoutError as well past the limit of limit_total(), each with libcurl's message and
  /// `what`, the password of any address in them masked (callers log them).
  void perform(std::string_view what);

 private:
  void check(CURLcode code, std::string_view what) const;
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow);

  CURL* handle_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};
  // The idle watchdog: a transfer that moves no byte for `timeout_` is stopped.
  std::optional<std::chrono::milliseconds> timeout_;
  bool only_interrupts_stop_ = false;  // false: any recorded signal stops a transfer
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t bytes_moved_ = 0;
  bool timed_out_ = false;
  // The deadline of each transfer, from its start.
  std::optional<std::chrono::milliseconds> total_;
  bool past_total_ = false;
  bool interrupted_ = false;
  // The run's interrupts no longer allow the transfer to wait (wait_outlasted_interrupts).
  bool given_up_ = false;
  std::chrono::steady_clock::time_point wait_began_;  // on the wait clock
  std::chrono::milliseconds notice_every_{0};
  std::function<void(int)> notice_;
  std::chrono::steady_clock::time_point started_;
  int notices_given_ = 0;
};

}  // namespace varnit
