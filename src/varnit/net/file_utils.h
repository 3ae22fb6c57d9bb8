// File utilities for image locations: telling local locations from remote ones and listing the
// entries of a directory, local or on a remote server.
//
// A location is a plain path (relative to the working directory, or absolute) or a URL. It is a URL
// when it begins with a scheme ("file:", "ftp:", ...). Local locations are plain paths and file
// URLs of this machine (no host, or "localhost"). Remote directories are listed over FTP; any other
// scheme is refused with an error naming it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

class Testbed;

/// A location read as a URL: "scheme://authority/path?query#fragment". A plain path has no scheme
/// and no authority; the scheme is lower-cased.
struct LocationParts {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::string query;
  std::string fragment;
};

/// Splits `location` into its parts. Throws nothing.
LocationParts split_location(std::string_view location);

/// The path that a local location names: its path component (a plain path names itself, a file
/// URL its path); query and fragment are dropped. Throws nothing.
std::string local_path(std::string_view location);

/// The file URL of `path`: "file://" and the path, with a "/" put in front of a path that does not
/// begin with one. Throws nothing.
std::string file_url(std::string_view path);

/// The entries of the local directory `directory` (relative to the working directory, or
/// absolute), each joined to the directory made absolute, in the order the host lists them; names
/// beginning with a dot included, "." and ".." not. OsError naming the directory when it cannot be
/// listed.
std::vector<std::string> list_local_directory(std::string_view directory);

class FileUtils {
 public:
  struct Args {
    /// The test bed of the run, or null; kept for the remote listings of this object.
    std::shared_ptr<const Testbed> testbed;
  };

  explicit FileUtils(Args args = {}) : testbed_(std::move(args.testbed)) {}

  /// Whether `location` lies on this machine: a plain path, or a file URL without a host or with
  /// the host "localhost". Throws nothing.
  bool is_local(std::string_view location) const;

  /// The entries of the directory `base_dir` as locations, in the order listed: file URLs for a
  /// local directory (a relative one is taken from the working directory), "<base_dir>/<name>"
  /// URLs for an FTP directory. `transfer_options` are the allowed options of the remote listing
  /// (see ftp_listing.h). InvalidValueError naming the scheme when it is neither local nor "ftp",
  /// or naming an unknown option; WrongTypeError for an option of the wrong kind; OsError (or
  /// ConnectionRefusedError, TimeoutError) naming the directory when it cannot be listed.
  std::vector<std::string> dir(std::string_view base_dir, const Map& transfer_options = {}) const;

  /// The test bed given at construction, or null.
  const std::shared_ptr<const Testbed>& testbed() const { return testbed_; }

 private:
  std::shared_ptr<const Testbed> testbed_;
};

}  // namespace varnit
