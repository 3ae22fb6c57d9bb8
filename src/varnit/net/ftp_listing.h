// The entry names of a directory on an FTP server, listed through libcurl (NLST only: no file is
// transferred). Options come from a fixed table of allowed names, each mapped onto one libcurl
// option, so a clean file can tune the listing but never reach anything else. Credentials come from
// the URL or from a netrc file (libcurl's standard lookup), never from a clear-text option.
#pragma once

#include <string>
#include <vector>

#include "varnit/core/value.h"

namespace varnit {

/// The names `list_ftp_directory` accepts as transfer options, in the order of its table:
/// "netrc_file" (text: the netrc file to read credentials from), "timeout" and "connect_timeout"
/// (whole seconds), "ftp_use_epsv" (bool).
std::vector<std::string> ftp_transfer_option_names();

/// The entries of the FTP directory `url` ("ftp://host[:port]/dir", a "/" is added to the path when
/// missing) as URLs "<url>/<name>", names percent-encoded, in the server's order; "." and ".."
/// left out. InvalidValueError for a malformed URL, another scheme or an unknown option (naming it
/// and the allowed ones); WrongTypeError for an option value of the wrong kind; OsError naming the
/// URL (without password) when the listing fails, ConnectionRefusedError when the server cannot be
/// reached, TimeoutError when it does not answer in time.
std::vector<std::string> list_ftp_directory(const std::string& url, const Map& transfer_options);

}  // namespace varnit
