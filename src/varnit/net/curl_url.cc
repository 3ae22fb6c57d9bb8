/*
 * Wraps libcurl's URL parser and resolves host names ahead of a transfer. CurlUrl owns one parsed
 * handle, through which its parts are read and changed. PinnedHosts::pin() strips brackets, passes
 * over numeric addresses, resolves other names with the system resolver and gives the handle a
 * growing list of ready answers. Both classes release their libcurl memory on destruction.
 */
#include "varnit/net/curl_url.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string_view>

#include "varnit/core/error.h"
#include "varnit/core/secret_text.h"
#include "varnit/net/curl_session.h"

namespace varnit {

namespace {

// The host without the brackets of an IPv6 literal.
std::string bare_host(std::string_view host) {
  // "[::1]" becomes "::1", the form getaddrinfo() accepts; other hosts pass unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool is_numeric_address(const std::string& host) {
  addrinfo hints{};
  // With this flag getaddrinfo() only parses the text and never asks a name server, so a host name
  // simply fails here.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// "addr1,addr2" for CURLOPT_RESOLVE: every stream address of `host`, IPv6 ones in brackets.
std::string resolve_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids the same address coming back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    throw OsError(fmt::format("Cannot resolve host '{}': {}", host, gai_strerror(rc)));
  }
  std::string addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // A nonzero result means the address could not be written as text; it is skipped, and only an
    // empty final list is an error.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST)) {
      continue;
    }
    if (!addresses.empty()) addresses += ',';
    addresses += a->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text);
  }
  freeaddrinfo(found);
  if (addresses.empty()) throw OsError(fmt::format("Cannot resolve host '{}'", host));
  return addresses;
}

}  // namespace

CurlUrl::CurlUrl(const std::string& url) {
  init_network_clients();
  url_ = curl_api().url();
  if (!url_) throw OsError("Cannot make a libcurl URL handle");
  if (CURLUcode rc = curl_api().url_set(url_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    curl_api().url_cleanup(url_);
    throw InvalidValueError(
        fmt::format("Malformed URL '{}': {}", mask_secrets(url), curl_api().url_strerror(rc)));
  }
}

CurlUrl::~CurlUrl() { curl_api().url_cleanup(url_); }

std::string CurlUrl::part(CURLUPart what, unsigned flags) const {
  char* text = nullptr;
  // A failed read and an absent part both give "", so callers cannot tell them apart.
  if (curl_api().url_get(url_, what, &text, flags) != CURLUE_OK || !text) return "";
  std::string result(text);
  // The text was allocated by libcurl and must go back through its own free function, after the
  // copy is made.
  curl_api().free(text);
  return result;
}

void CurlUrl::set_part(CURLUPart what, const char* value) {
  if (CURLUcode rc = curl_api().url_set(url_, what, value, 0); rc != CURLUE_OK) {
    throw InvalidValueError(
        fmt::format("Cannot set a part of URL '{}': {}", redacted(), curl_api().url_strerror(rc)));
  }
}

std::string CurlUrl::redacted() const { return mask_secrets(str()); }

PinnedHosts::~PinnedHosts() { curl_api().slist_free_all(entries_); }

void PinnedHosts::pin(CURL* handle, const std::string& host, long port) {
  std::string name = bare_host(host);
  if (name.empty() || is_numeric_address(name)) return;
  std::string entry = fmt::format("{}:{}:{}", name, port, resolve_addresses(name));
  curl_slist* list = curl_api().slist_append(entries_, entry.c_str());
  if (!list) throw OsError("Out of memory while pinning a host address");
  // Stored only after the null check: a failed append leaves the old list intact and still owned.
  // The handle is given the whole list each time, so earlier pins stay in force.
  entries_ = list;
  curl_api().easy_setopt(handle, CURLOPT_RESOLVE, entries_);
}

}  // namespace varnit
