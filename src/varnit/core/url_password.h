// The password a URL can carry ("scheme://user:password@host/..."), found wherever a URL stands in
// a text, so that command lines and environment reports can show the URL without it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnit {

/// A part of a text: [begin, end). Empty when begin == end; none found when begin is npos.
struct TextSpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;

  bool found() const { return begin != std::string_view::npos; }
};

/// The password of the first URL at or after `from` in `text` that carries a non-empty one: the
/// part between the first ":" of its user information and the "@" that ends it (the last "@"
/// before the host part ends at "/", "?", "#", a blank or the end of the text). A URL is a
/// scheme (a letter, then letters, digits, "+", "-" or ".") followed by "://". Allocates nothing,
/// so it serves before the program's libraries are initialised.
TextSpan find_url_password(std::string_view text, size_t from = 0);

/// `text` with the password of every URL in it replaced by "***" ("u:***@host").
std::string mask_url_passwords(std::string_view text);

}  // namespace varnit
