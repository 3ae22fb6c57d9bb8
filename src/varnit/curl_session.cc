/*
 * Sets up libcurl once per process and runs transfers whose failures surface as exceptions.
 * perform() resets the per-transfer state and starts the transfer; on_progress() watches it for
 * signals and silence and leaves a flag when it aborts. perform() reads those flags first, and
 * check() maps the remaining curl codes.
 */
#include "varnit/curl_session.h"

#include <fmt/format.h>

#include <mutex>

#include "varnit/error.h"
#include "varnit/signals.h"

namespace varnit {

void init_network_clients() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // The result is kept and tested outside the call, so each later caller gets the same error
  // without a second initialisation.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw OsError(
        fmt::format("Cannot initialise the network clients: {}", curl_easy_strerror(result)));
  }
}

void refuse_line_breaks(std::string_view what, std::string_view value) {
  // The explicit length 3 keeps the NUL in the searched set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw InvalidValueError(fmt::format("{} must not hold a line break or NUL character", what));
  }
}

// libcurl is given the addresses of error_text_ and of this object, so the object must stay in
// place while the handle is used.
CurlHandle::CurlHandle(std::optional<std::chrono::milliseconds> timeout) : timeout_(timeout) {
  init_network_clients();
  handle_ = curl_easy_init();
  if (handle_ == nullptr) throw OsError("Cannot make a network transfer handle");
  set(CURLOPT_ERRORBUFFER, error_text_, "error buffer");
  set(CURLOPT_NOSIGNAL, 1L, "no signals");
  set(CURLOPT_SSL_VERIFYPEER, 1L, "certificate verification");
  set(CURLOPT_SSL_VERIFYHOST, 2L, "host verification");
  set(CURLOPT_FOLLOWLOCATION, 0L, "redirects");
  if (timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout->count()), "connect time-out");
  }
  set(CURLOPT_NOPROGRESS, 0L, "progress");
  set(CURLOPT_XFERINFOFUNCTION, &CurlHandle::on_progress, "progress");
  set(CURLOPT_XFERINFODATA, this, "progress");
}

CurlHandle::~CurlHandle() { curl_easy_cleanup(handle_); }

// Returning 1 makes curl abort the transfer. The time-out limits silence, not total time: with
// 5000 ms, a minute-long transfer passes as long as bytes keep moving in either direction.
int CurlHandle::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t,
                            curl_off_t ulnow) {
  auto* handle = static_cast<CurlHandle*>(self);
  if (handle->stopping_signal_ != 0 ? signal_recorded(handle->stopping_signal_)
                                    : signals_pending()) {
    handle->interrupted_ = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != handle->bytes_moved_) {
    handle->bytes_moved_ = dlnow + ulnow;
    handle->last_activity_ = now;
  } else if (handle->timeout_ && now - handle->last_activity_ >= *handle->timeout_) {
    handle->timed_out_ = true;
    return 1;
  }
  return 0;
}

void CurlHandle::perform(std::string_view what) {
  // Cleared so that check() cannot report text left from an earlier transfer.
  error_text_[0] = '\0';
  last_activity_ = std::chrono::steady_clock::now();
  bytes_moved_ = 0;
  timed_out_ = interrupted_ = false;
  CURLcode code = curl_easy_perform(handle_);
  if (code == CURLE_OK) return;
  if (interrupted_) {
    check_signals();  // the signal's action decides; SIGINT throws KeyboardInterrupt
    throw OsError(fmt::format("{}: interrupted by a signal", what));
  }
  // The flag is set only when timeout_ holds a value, so reading it here is valid.
  if (timed_out_) {
    throw TimeoutError(fmt::format("{}: no answer within {} ms", what, timeout_->count()));
  }
  check(code, what);
}

void CurlHandle::check(CURLcode code, std::string_view what) const {
  if (code == CURLE_OK) return;
  // Prefers curl's specific message and falls back to the general text for the code.
  std::string detail = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(code);
  std::string text = fmt::format("{}: {}", what, detail);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      throw ConnectionRefusedError(text);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      throw ConnectionResetError(text);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      throw ConnectionClosedError(text);
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError(text);
    default:
      throw OsError(text);
  }
}

}  // namespace varnit
