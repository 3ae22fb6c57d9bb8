#include "varnit/net/file_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "varnit/core/error.h"
#include "varnit/net/ftp_listing.h"

namespace varnit {

namespace fs = std::filesystem;

namespace {

// The length of the scheme that `location` begins with ("ftp" of "ftp://..."), or 0.
size_t scheme_length(std::string_view location) {
  if (location.empty() || !std::isalpha(static_cast<unsigned char>(location[0]))) return 0;
  for (size_t i = 1; i < location.size(); ++i) {
    char c = location[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// `location` with any password of its authority left out, for messages.
std::string without_password(std::string_view location) {
  std::string text(location);
  size_t start = text.find("//");
  if (start == std::string::npos) return text;
  size_t at = text.find('@', start);
  size_t colon = text.find(':', start);
  if (at != std::string::npos && colon < at && text.find_first_of("/?#", start + 2) > at) {
    text.erase(colon, at - colon);
  }
  return text;
}

}  // namespace

LocationParts split_location(std::string_view location) {
  LocationParts parts;
  if (size_t n = scheme_length(location)) {
    parts.scheme = lower(location.substr(0, n));
    location.remove_prefix(n + 1);
  }
  if (location.starts_with("//")) {
    location.remove_prefix(2);
    size_t end = location.find_first_of("/?#");
    parts.has_authority = true;
    parts.authority = location.substr(0, end);
    location = end == std::string_view::npos ? std::string_view() : location.substr(end);
  }
  size_t fragment = location.find('#');
  if (fragment != std::string_view::npos) {
    parts.fragment = location.substr(fragment + 1);
    location = location.substr(0, fragment);
  }
  size_t query = location.find('?');
  if (query != std::string_view::npos) {
    parts.query = location.substr(query + 1);
    location = location.substr(0, query);
  }
  parts.path = location;
  return parts;
}

std::string local_path(std::string_view location) { return split_location(location).path; }

std::string file_url(std::string_view path) {
  return fmt::format("file://{}{}", path.starts_with('/') ? "" : "/", path);
}

std::vector<std::string> list_local_directory(std::string_view directory) {
  // Entries are joined to the absolute directory, so that they still name the same files when
  // handed on as file URLs.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(directory), ec);
  std::vector<std::string> entries;
  if (!ec) {
    for (fs::directory_iterator it(absolute, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back((absolute / it->path().filename()).string());
    }
  }
  if (ec) {
    throw OsError(fmt::format("Cannot list directory '{}': {}", directory, ec.message()));
  }
  return entries;
}

bool FileUtils::is_local(std::string_view location) const {
  LocationParts parts = split_location(location);
  if (parts.scheme.empty()) return true;
  return parts.scheme == "file" &&
         (parts.authority.empty() || lower(parts.authority) == "localhost");
}

std::vector<std::string> FileUtils::dir(std::string_view base_dir,
                                        const Map& transfer_options) const {
  if (is_local(base_dir)) {
    std::vector<std::string> entries = list_local_directory(local_path(base_dir));
    for (std::string& entry : entries) entry = file_url(entry);
    return entries;
  }
  LocationParts parts = split_location(base_dir);
  if (parts.scheme == "ftp") return list_ftp_directory(std::string(base_dir), transfer_options);
  if (parts.scheme == "file") {
    throw InvalidValueError(
        fmt::format("Cannot list '{}': the file URL names host '{}', not this machine",
                    without_password(base_dir), parts.authority));
  }
  throw InvalidValueError(fmt::format(
      "Cannot list '{}': scheme '{}' is not supported (local paths, file and ftp URLs are)",
      without_password(base_dir), parts.scheme));
}

}  // namespace varnit
