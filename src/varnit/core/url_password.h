// The credentials a URL can carry ("scheme://user:password@host/..."), found wherever a URL
// stands in a text, so that command lines, environment reports and failure messages can show the
// URL without them. A URL that parses is read by its parts: its password, or its user when that
// stands alone (a token as the user); an "@" in its path or query is no credential. A URL that does
// not parse still carries credentials ("//u:pw@h", "http:/u:pw@h", "http:\\u:pw@h", "u:pw@h" with
// no scheme, a password holding a "/", a blank or a quote): where they end is not knowable, so the
// finder hides more rather than less. Allocates nothing, so it serves before the program's
// libraries are initialised.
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

/// The first credentials in `text` that end at an "@" past `from` (or at 0 or past, when `from`
/// is 0); never empty. A word (up to a blank, a quote, "<" or ">") holding "//" (or "scheme:/")
/// opens a URL's authority there, up to the first "/", "?" or "#":
/// - an authority "userinfo@host[:port]" with a host and port that parse: the userinfo's part
///   after its first ":" (the password), or the whole userinfo when that part is empty;
/// - an "@" past an authority that parses: none (a path's or a query's "@", bob@example.com);
/// - otherwise the text rule: from the authority to the word's last "@", its password as above.
/// A word without "//": "user:password@" hides what follows the first ":" of the part before the
/// "@" (back to a "/" or "\"), but after an address scheme (mailto:bob@h); an e-mail address
/// ("bob@h") nothing, unless the word before it ends a URL's authority holding a ":" that a blank
/// or quote cut short ("http://u:p SEC@host": "p SEC" is hidden).
TextSpan find_url_password(std::string_view text, size_t from = 0);

/// The credentials find_url_password finds, one after another, in time linear in the text: what
/// it learnt of the word at hand (its bounds, its URLs' authorities) serves its next "@".
class UrlPasswordFinder {
 public:
  explicit UrlPasswordFinder(std::string_view text) : text_(text) {}
  /// As find_url_password(text, from); `from` is never less than at the previous call.
  TextSpan next(size_t from);

 private:
  static constexpr size_t kNone = std::string_view::npos;
  TextSpan credentials_ending_at(size_t at);
  void enter_word(size_t at);
  size_t qualifying_at(size_t authority) const;

  std::string_view text_;
  size_t word_begin_ = kNone;  // the word of the last "@" seen: [word_begin_, word_end_)
  size_t word_end_ = 0;
  size_t last_at_of_word_ = kNone;
  size_t openings_seen_to_ = 0;     // authority openings of the word looked at up to here
  size_t authority_ = kNone;        // where the last of them begins
  size_t known_authority_ = kNone;  // the authority whose one "@" ending credentials is known:
  size_t known_qualifying_at_ = kNone;
};

}  // namespace varnit
