// The credentials a URL can carry ("scheme://user:password@host/..."), found wherever a URL
// stands in a text, so that command lines, environment reports and failure messages can show the
// URL without them. URLs that are not well formed carry them too ("//u:pw@h", "http:/u:pw@h",
// a password holding a "/"), and so does a user part that is a token on its own
// ("https://TOKEN@host"): where a URL's credentials end is not always knowable, so the finder
// hides more rather than less.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnit {

/// A part of a text: [begin, end). Empty when begin == end; none found when begin is npos.
struct TextSpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;

  bool found() const { return begin != std::string_view::npos; }
};

/// The credentials of the first URL at or after `from` in `text` that carries any. A URL's
/// authority begins after two or more slashes, or after one that follows a scheme and its ":"
/// ("http:/"); its user information runs to the last "@" before the end of the word (a blank, a
/// quote, "<", ">" or the end of the text). Found is the part after the user information's first
/// ":" (its password), or the whole user information when it has no ":" before its first "@" or
/// an empty password (a token as the user). Allocates nothing, so it serves before the program's
/// libraries are initialised.
TextSpan find_url_password(std::string_view text, size_t from = 0);

}  // namespace varnit
