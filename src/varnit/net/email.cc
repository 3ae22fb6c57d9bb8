/*
 * Builds a plain-text mail and uploads it to an SMTP relay through libcurl. send() first lets
 * wire_text() validate the addresses and subject and compose the message, so bad input fails
 * before a connection is opened. The finished text stays in a local string while libcurl pulls it
 * piece by piece through UploadSource. MailRelay supplies the address and the two time limits,
 * read from the environment or left at their defaults.
 */
#include "varnit/net/email.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>

#include "varnit/core/error.h"
#include "varnit/core/secret_text.h"
#include "varnit/log/shown_text.h"
#include "varnit/net/curl_session.h"

namespace varnit {

namespace {

// One plain address: local part, '@', domain; nothing that could open a header, a second address
// or an SMTP parameter.
void check_address(std::string_view what, const std::string& address) {
  size_t at = address.find('@');
  // Requires exactly one '@' with text on both sides: "a@b" passes, "@b", "a@" and "a@b@c" do not.
  bool valid = at != std::string::npos && at > 0 && at + 1 < address.size() &&
               address.find('@', at + 1) == std::string::npos;
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and be refused
  // as control characters. Here they are accepted.
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7F ||
        std::string_view("<>()[],;:\\\"").find(c) != std::string_view::npos) {
      valid = false;
    }
  }
  if (!valid) {
    throw InvalidValueError(
        fmt::format("The {} address '{}' is not a plain mail address", what, address));
  }
}

// Every line ended by CR LF, whatever ended it before.
std::string with_crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Adds a CR only where the LF lacks one: "a\nb" becomes "a\r\nb\r\n", while "a\r\n" stays as
    // it is. Empty text becomes a single "\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// The current time as a mail Date header writes it, in UTC, with English names.
std::string mail_date() {
  // Indexed by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January, so the order is
  // fixed. Time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000". Fixed tables keep the names independent
  // of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Joins time, process id, a per-process counter and a random number, so two mails sent within one
// second still differ. The sender must already have passed check_address(): without an '@',
// substr() would throw.
std::string message_id(const std::string& from_email) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return fmt::format("<{}.{}.{}.{:08x}{}>", ::time(nullptr), ::getpid(), counter++, random(),
                     from_email.substr(from_email.find('@')));
}

// A cursor over the message, advanced by each read. Returning 0 once nothing is left tells libcurl
// that the upload is complete. It only views the text, which must outlive the transfer.
struct UploadSource {
  std::string_view rest;
  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto* source = static_cast<UploadSource*>(self);
    size_t n = std::min(size * count, source->rest.size());
    source->rest.copy(buffer, n);
    source->rest.remove_prefix(n);
    return n;
  }
};

}  // namespace

MailRelay MailRelay::from_environment() {
  MailRelay relay;
  const char* value = std::getenv(kMailRelayVariable);
  // A variable set to nothing counts as unset and leaves the default relay.
  if (value == nullptr || *value == '\0') return relay;
  std::string_view text(value);
  bool clean = text.find_first_of(" \t\r\n") == std::string_view::npos;
  if (text.find("://") != std::string_view::npos) {
    if (!clean || !(text.starts_with("smtp://") || text.starts_with("smtps://"))) {
      throw InvalidValueError(
          fmt::format("{}='{}': expected host, host:port, or an smtp:// or smtps:// address",
                      kMailRelayVariable, mask_secrets(text)));
    }
    relay.url = text;
    return relay;
  }
  if (!clean || text.find('/') != std::string_view::npos) {
    throw InvalidValueError(
        fmt::format("{}='{}': expected host, host:port, or an smtp:// or smtps:// address",
                    kMailRelayVariable, mask_secrets(text)));
  }
  relay.url = "smtp://" + std::string(text);
  return relay;
}

EmailMsg::EmailMsg(std::string from_email, std::string to_email, std::string subject,
                   std::string body)
    : from_email_(std::move(from_email)),
      to_email_(std::move(to_email)),
      subject_(std::move(subject)),
      body_(std::move(body)) {}

std::string EmailMsg::wire_text() const {
  // These checks come first because the values go into header lines unchanged, and message_id()
  // relies on the '@' in the sender.
  check_address("sender", from_email_);
  check_address("recipient", to_email_);
  refuse_line_breaks("The mail subject", subject_);
  // One line of a header: masked and escaped as the body is.
  std::string shown_subject;
  append_shown(shown_subject, subject_, {}, /*one_line=*/true);
  std::string headers = fmt::format(
      "Date: {}\r\nFrom: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
      mail_date(), from_email_, to_email_, shown_subject, message_id(from_email_));
  // The mail leaves the program as its log does: no secret, no control character but its lines'.
  std::string body;
  append_shown(body, body_, {});
  // Only the body needs its line ends converted; the headers already carry CR LF and end with the
  // empty line that separates the two.
  return headers + with_crlf_lines(body);
}

void EmailMsg::send(const MailRelay& relay) const {
  std::string text = wire_text();
  CurlHandle curl(relay.timeout);
  curl.limit_total(relay.deadline);
  std::string what = fmt::format("Mail to {} through {}", to_email_, relay.url);
  curl.set(CURLOPT_URL, relay.url.c_str(), what);
  // Limits the handle to the two mail protocols, whatever scheme a MailRelay filled in by a caller
  // names.
  curl.set(CURLOPT_PROTOCOLS_STR, "smtp,smtps", "allowed protocols");
  std::string from = "<" + from_email_ + ">";
  curl.set(CURLOPT_MAIL_FROM, from.c_str(), what);
  std::string to = "<" + to_email_ + ">";
  // libcurl keeps the pointer to this list without copying it, so the owner must live until
  // perform() returns.
  std::unique_ptr<curl_slist, CurlSlistDeleter> recipients(
      curl_api().slist_append(nullptr, to.c_str()));
  if (!recipients) throw OsError("Cannot build the mail recipients");
  curl.set(CURLOPT_MAIL_RCPT, recipients.get(), what);
  UploadSource source{text};
  curl.set(CURLOPT_READFUNCTION, &UploadSource::read, what);
  curl.set(CURLOPT_READDATA, &source, what);
  // Upload mode makes libcurl send a message, taking its text from the read function set above.
  curl.set(CURLOPT_UPLOAD, 1L, what);
  curl.perform(what);
}

}  // namespace varnit
