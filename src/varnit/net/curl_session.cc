/*
 * Binds libcurl's functions at run time and runs blocking transfers that can be stopped from
 * inside. perform() clears the per-transfer state and enters libcurl, which keeps calling
 * on_progress() while it works. That callback must not throw through C code, so it records its
 * reason in a flag and returns 1. Once libcurl has returned, perform() turns the flag into an
 * exception, and check() translates the remaining error codes. Option failures reported by set()
 * go through check() too.
 */
#include "varnit/net/curl_session.h"

#include <fmt/format.h>

#include <utility>

#include "varnit/core/error.h"
#include "varnit/core/lazy_library.h"
#include "varnit/core/secret_text.h"
#include "varnit/process/signals.h"
#include "varnit/process/wait.h"

namespace varnit {

namespace {
WaitSite kPeerAnswerWaitSite("a network peer's answer");
}  // namespace

const CurlApi& curl_api() {
  static const CurlApi api = [] {
    // Static, so the library object outlives the function pointers that are copied out of it.
    static LazyLibrary library(WISPEN_CURL_SONAME);
// Expands one name into a designated initialiser: easy_init becomes .easy_init, looked up as
// "curl_easy_init" with the type of the declared function. The list below must keep the member
// order of CurlApi, as C++ requires of designated initialisers.
#define VARNIT_CURL_FUNCTION(name) .name = library.function<decltype(&::curl_##name)>("curl_" #name)
    CurlApi loaded{
        VARNIT_CURL_FUNCTION(global_init),    VARNIT_CURL_FUNCTION(easy_init),
        VARNIT_CURL_FUNCTION(easy_setopt),    VARNIT_CURL_FUNCTION(easy_perform),
        VARNIT_CURL_FUNCTION(easy_getinfo),   VARNIT_CURL_FUNCTION(easy_cleanup),
        VARNIT_CURL_FUNCTION(easy_strerror),  VARNIT_CURL_FUNCTION(easy_escape),
        VARNIT_CURL_FUNCTION(free),           VARNIT_CURL_FUNCTION(slist_append),
        VARNIT_CURL_FUNCTION(slist_free_all), VARNIT_CURL_FUNCTION(mime_init),
        VARNIT_CURL_FUNCTION(mime_addpart),   VARNIT_CURL_FUNCTION(mime_name),
        VARNIT_CURL_FUNCTION(mime_filename),  VARNIT_CURL_FUNCTION(mime_data_cb),
        VARNIT_CURL_FUNCTION(mime_free),      VARNIT_CURL_FUNCTION(url),
        VARNIT_CURL_FUNCTION(url_dup),        VARNIT_CURL_FUNCTION(url_get),
        VARNIT_CURL_FUNCTION(url_set),        VARNIT_CURL_FUNCTION(url_cleanup),
        VARNIT_CURL_FUNCTION(url_strerror),
    };
#undef VARNIT_CURL_FUNCTION
    // Runs inside the initialiser of the static, so concurrent first callers wait for one result.
    // A throw leaves the static uninitialised, and the next call tries again.
    if (CURLcode result = loaded.global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
      throw OsError(
          fmt::format("Cannot initialise the network clients: {}", loaded.easy_strerror(result)));
    }
    return loaded;
  }();
  return api;
}

void init_network_clients() { curl_api(); }

void refuse_line_breaks(std::string_view what, std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw InvalidValueError(fmt::format("{} must not hold a line break or NUL character", what));
  }
}

// libcurl receives pointers to error_text_ and to this object, so the handle must stay at one
// address. The progress callback is called only while CURLOPT_NOPROGRESS is 0, and without it
// neither signals nor the watchdogs could stop a transfer.
CurlHandle::CurlHandle(std::optional<std::chrono::milliseconds> timeout) : timeout_(timeout) {
  init_network_clients();
  handle_ = curl_api().easy_init();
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

CurlHandle::~CurlHandle() { curl_api().easy_cleanup(handle_); }

// Returning 1 makes libcurl abort the transfer, 0 lets it go on. Each stop sets its own flag
// first, because libcurl's abort code alone would not tell perform() which exception to throw.
int CurlHandle::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t,
                            curl_off_t ulnow) {
  auto* handle = static_cast<CurlHandle*>(self);
  // libcurl blocks on the peer between these calls: this is where a transfer waits, and so where
  // the run's interrupts end it as they end every other wait.
  kPeerAnswerWaitSite.mark_reached();
  if (handle->only_interrupts_stop_ ? interrupt_pending() : signals_pending()) {
    handle->interrupted_ = true;
    return 1;
  }
  if (wait_outlasted_interrupts(handle->wait_began_)) {
    handle->given_up_ = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // The threshold grows with the count: with 10 s between notices, the first is due at 10 s and
  // the second at 20 s. A call that comes late gives one notice, and later calls catch up one at a
  // time. The count rises before the notice runs, so one that throws is not repeated.
  if (handle->notice_ &&
      now - handle->started_ >= handle->notice_every_ * (handle->notices_given_ + 1)) {
    try {
      handle->notice_(++handle->notices_given_);
    } catch (...) {
      // Nothing may leave through libcurl; a notice is no reason to end the transfer.
    }
  }
  // Bytes in both directions count as activity. With a 60 s time-out and the last byte seen at 10
  // s, the first call at or after 70 s stops the transfer.
  if (dlnow + ulnow != handle->bytes_moved_) {
    handle->bytes_moved_ = dlnow + ulnow;
    handle->last_activity_ = now;
  } else if (handle->timeout_ && now - handle->last_activity_ >= *handle->timeout_) {
    handle->timed_out_ = true;
    return 1;
  }
  // However the peer keeps it going (a byte now and then), a transfer has an end.
  if (handle->total_ && now - handle->started_ >= *handle->total_) {
    handle->past_total_ = true;
    return 1;
  }
  return 0;
}

void CurlHandle::notice_waits(std::chrono::milliseconds every, std::function<void(int)> notice) {
  notice_every_ = every;
  notice_ = std::move(notice);
}

// Resets what an earlier transfer left behind, so one handle can run several in turn; the
// time-out, total limit and notice settings stay.
void CurlHandle::perform(std::string_view what) {
  error_text_[0] = '\0';
  last_activity_ = started_ = std::chrono::steady_clock::now();
  notices_given_ = 0;
  bytes_moved_ = 0;
  // Taken from the wait clock, which wait_outlasted_interrupts() measures against, and not from
  // the steady clock read above.
  wait_began_ = wait_clock().now();
  timed_out_ = interrupted_ = past_total_ = given_up_ = false;
  CURLcode code = curl_api().easy_perform(handle_);
  if (code == CURLE_OK) return;
  // The user interrupted twice and this transfer had its grace: as every given-up wait does.
  if (given_up_) throw KeyboardInterrupt{};
  // The signal's action runs here, outside libcurl's frames, where it may throw. If it returns
  // normally the transfer has still been cut short, so OsError follows.
  if (interrupted_) {
    check_signals();  // the signal's action decides; SIGINT throws KeyboardInterrupt
    throw OsError(fmt::format("{}: interrupted by a signal", mask_secrets(what)));
  }
  if (past_total_) {
    throw TimeoutError(
        fmt::format("{}: not done within {} ms in all (the most one transfer may take)",
                    mask_secrets(what), total_->count()));
  }
  if (timed_out_) {
    throw TimeoutError(
        fmt::format("{}: no answer within {} ms", mask_secrets(what), timeout_->count()));
  }
  check(code, what);
}

// Prefers the detailed text libcurl wrote to the error buffer and falls back on its generic
// message for the code. Masking covers the joined text, since both the purpose and the detail may
// carry an address.
void CurlHandle::check(CURLcode code, std::string_view what) const {
  if (code == CURLE_OK) return;
  std::string detail = error_text_[0] != '\0' ? error_text_ : curl_api().easy_strerror(code);
  std::string text = mask_secrets(fmt::format("{}: {}", what, detail));
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      throw ConnectionRefusedError(text);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      throw ConnectionResetError(text);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      throw ConnectionClosedError(text);
    // Reached through libcurl's own limits, such as the connect time-out; the idle and total
    // limits of on_progress() are reported by perform() before it gets here.
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError(text);
    default:
      throw OsError(text);
  }
}

}  // namespace varnit
