#include "varnit/net/ftp_listing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string_view>

#include "varnit/core/error.h"
#include "varnit/net/curl_session.h"
#include "varnit/net/curl_url.h"

namespace varnit {

namespace {

enum class OptionKind { kText, kSeconds, kBool };

struct TransferOption {
  const char* name;
  CURLoption option;
  OptionKind kind;
};

// The only transfer options a clean file may give; each maps onto one libcurl option.
constexpr TransferOption kTransferOptions[] = {
    {"netrc_file", CURLOPT_NETRC_FILE, OptionKind::kText},
    {"timeout", CURLOPT_TIMEOUT, OptionKind::kSeconds},
    {"connect_timeout", CURLOPT_CONNECTTIMEOUT, OptionKind::kSeconds},
    {"ftp_use_epsv", CURLOPT_FTP_USE_EPSV, OptionKind::kBool},
};

const TransferOption& find_option(const std::string& name) {
  for (const TransferOption& option : kTransferOptions) {
    if (name == option.name) return option;
  }
  throw InvalidValueError(fmt::format("Unknown transfer option '{}' (allowed: {})", name,
                                      fmt::join(ftp_transfer_option_names(), ", ")));
}

// How long a listing may go without a byte moving, unless a transfer option bounds it.
constexpr std::chrono::seconds kListingIdleTimeout{60};

void apply_option(CurlHandle& curl, const TransferOption& option, const Value& value) {
  auto wrong_kind = [&](const char* expected) {
    return WrongTypeError(fmt::format("Transfer option '{}' must be {}, got {}", option.name,
                                      expected, value.type_name()));
  };
  std::string what = fmt::format("transfer option '{}'", option.name);
  switch (option.kind) {
    case OptionKind::kText:
      if (!value.is_text()) throw wrong_kind("text");
      curl.set(option.option, value.as_text().c_str(), what);
      break;
    case OptionKind::kSeconds:
      if (!value.is_int() || value.as_int() < 0) throw wrong_kind("a whole number of seconds");
      curl.set(option.option, static_cast<long>(value.as_int()), what);
      break;
    case OptionKind::kBool:
      if (!value.is_bool()) throw wrong_kind("true or false");
      curl.set(option.option, value.as_bool() ? 1L : 0L, what);
      break;
  }
}

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The names of an NLST reply, one a line; "." and ".." left out.
std::vector<std::string> reply_names(std::string_view reply) {
  std::vector<std::string> names;
  while (!reply.empty()) {
    size_t end = reply.find('\n');
    std::string_view line = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line == "." || line == "..") continue;
    names.emplace_back(line);
  }
  return names;
}

}  // namespace

std::vector<std::string> ftp_transfer_option_names() {
  std::vector<std::string> names;
  for (const TransferOption& option : kTransferOptions) names.emplace_back(option.name);
  return names;
}

std::vector<std::string> list_ftp_directory(const std::string& url, const Map& transfer_options) {
  CurlUrl parsed(url);
  std::string scheme = parsed.part(CURLUPART_SCHEME);
  if (scheme != "ftp") {
    throw InvalidValueError(
        fmt::format("Cannot list '{}': scheme '{}' is not ftp", parsed.redacted(), scheme));
  }
  // Entries are composed on this URL, so it ends at the directory.
  parsed.set_part(CURLUPART_QUERY, nullptr);
  parsed.set_part(CURLUPART_FRAGMENT, nullptr);
  std::string path = parsed.part(CURLUPART_PATH);
  if (path.empty() || path.back() != '/') parsed.set_part(CURLUPART_PATH, (path + "/").c_str());

  CurlHandle curl(kListingIdleTimeout);
  for (const Map::Entry& entry : transfer_options) {
    apply_option(curl, find_option(entry.key), entry.value);
  }
  PinnedHosts pinned;
  pinned.pin(curl.get(), parsed.part(CURLUPART_HOST),
             std::stol(parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)));
  std::string reply;
  curl.set(CURLOPT_CURLU, parsed.get(), "URL");
  curl.set(CURLOPT_PROTOCOLS_STR, "ftp", "protocols");
  curl.set(CURLOPT_DIRLISTONLY, 1L, "names only");
  curl.set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL), "netrc");
  curl.set(CURLOPT_WRITEFUNCTION, collect, "reply");
  curl.set(CURLOPT_WRITEDATA, &reply, "reply");
  curl.perform(fmt::format("Cannot list directory '{}'", parsed.redacted()));

  std::string base = parsed.str();
  std::vector<std::string> entries;
  for (const std::string& name : reply_names(reply)) {
    char* escaped = curl_api().easy_escape(curl.get(), name.c_str(), static_cast<int>(name.size()));
    if (!escaped) throw OsError("Out of memory while listing " + parsed.redacted());
    entries.push_back(base + escaped);
    curl_api().free(escaped);
  }
  return entries;
}

}  // namespace varnit
