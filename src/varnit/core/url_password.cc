#include "varnit/core/url_password.h"

#include <array>

#include "varnit/core/ascii_case.h"

namespace varnit {

namespace {

constexpr std::string_view kWordEnds = " \t\n\r\f\v'\"`<>";
constexpr std::string_view kAuthorityEnds = "/?#";
constexpr std::string_view kPathSlashes = "/\\";
// Schemes whose "user@host" is an address, not credentials.
constexpr std::array<std::string_view, 6> kAddressSchemes = {"mailto", "sip", "sips",
                                                             "xmpp",   "im",  "pres"};

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Whether a scheme ends just before `at`: scheme characters, the first of them a letter, not
// inside a path ("/usr/bin:/opt" holds none).
bool scheme_ends_at(std::string_view text, size_t at) {
  size_t begin = at;
  while (begin > 0 && is_scheme_char(text[begin - 1])) --begin;
  if (begin > 0 && text[begin - 1] == '/') return false;
  while (begin < at && !is_ascii_letter(text[begin])) ++begin;
  return begin < at;
}

// Whether the run of slashes [slashes, after) opens a URL's authority: two slashes or more
// ("//host", "http://host"), or one after a scheme's ":" ("http:/host").
bool opens_authority(std::string_view text, size_t slashes, size_t after) {
  if (after - slashes >= 2) return true;
  return slashes > 0 && text[slashes - 1] == ':' && scheme_ends_at(text, slashes - 1);
}

// Calls found(slashes, after) for each run of slashes [slashes, after) in [begin, end) that opens
// an authority, until it returns false. Looks at nothing past `end`.
template <typename Found>
void for_each_authority_opening(std::string_view text, size_t begin, size_t end, Found&& found) {
  std::string_view within = text.substr(0, end);
  for (size_t slashes = within.find('/', begin); slashes != std::string_view::npos;) {
    size_t after = within.find_first_not_of('/', slashes);
    if (after == std::string_view::npos) after = end;
    if (opens_authority(text, slashes, after) && !found(slashes, after)) return;
    slashes = within.find('/', after);
  }
}

// Where the last authority opened in [begin, end) begins, or std::string_view::npos.
size_t authority_start(std::string_view text, size_t begin, size_t end) {
  size_t start = std::string_view::npos;
  for_each_authority_opening(text, begin, end, [&](size_t, size_t after) {
    start = after;
    return true;
  });
  return start;
}

// Where the URL whose authority begins at `authority` ends at the latest: at the next URL of its
// word ("http://a:1@h1,http://b:2@h2"), else at the word's end.
size_t url_end_at_latest(std::string_view text, size_t authority, size_t word_end) {
  size_t end = word_end;
  for_each_authority_opening(text, authority, word_end, [&](size_t slashes, size_t) {
    end = slashes;
    return false;
  });
  return end;
}

// The last `c` in [begin, end), or npos.
size_t last_in(std::string_view text, char c, size_t begin, size_t end) {
  size_t found = text.substr(0, end).rfind(c);
  return found == std::string_view::npos || found < begin ? std::string_view::npos : found;
}

// The first `c` in [begin, end), or npos.
size_t first_in(std::string_view text, char c, size_t begin, size_t end) {
  return text.substr(0, end).find(c, begin);
}

bool is_host_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%';
}

// Whether `text` is "host" or "host:port" as a URL parser takes it: a name or an address in
// brackets, a port of digits (which may be empty) up to 65535.
bool is_host_and_port(std::string_view text) {
  size_t host_end = 0;
  if (!text.empty() && text.front() == '[') {
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    while (host_end < text.size() && is_host_char(text[host_end])) ++host_end;
    if (host_end == 0) return false;
  }
  std::string_view rest = text.substr(host_end);
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() > 6) return false;
  unsigned port = 0;
  for (char c : rest.substr(1)) {
    if (!is_ascii_digit(c)) return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535;
}

// The secret of the user information [begin, end): what follows its first ":", or all of it when
// that is empty (a token standing as the user).
TextSpan userinfo_secret(std::string_view text, size_t begin, size_t end) {
  size_t colon = first_in(text, ':', begin, end);
  if (colon != std::string_view::npos && colon + 1 < end) return {colon + 1, end};
  return {begin, end};
}

size_t word_begin_before(std::string_view text, size_t at) {
  size_t before = at == 0 ? std::string_view::npos : text.find_last_of(kWordEnds, at - 1);
  return before == std::string_view::npos ? 0 : before + 1;
}

size_t word_end_from(std::string_view text, size_t at) {
  size_t end = text.find_first_of(kWordEnds, at);
  return end == std::string_view::npos ? text.size() : end;
}

bool is_address_scheme(std::string_view scheme) {
  return is_one_of_ascii_folded(scheme, kAddressSchemes);
}

// A URL's authority that a blank or quote cut short before `word_begin` ("http://u:p SEC@h"):
// the credentials from its ":" to `at`.
TextSpan cut_short_password(std::string_view text, size_t word_begin, size_t at) {
  size_t previous_end = word_begin;
  while (previous_end > 0 && kWordEnds.find(text[previous_end - 1]) != std::string_view::npos)
    --previous_end;
  if (previous_end == 0 || previous_end == word_begin) return {};
  size_t authority = authority_start(text, word_begin_before(text, previous_end), previous_end);
  if (authority == std::string_view::npos) return {};
  std::string_view rest = text.substr(authority, previous_end - authority);
  size_t colon = rest.find(':');
  // An authority that parses ("http://host:8080 bob@h") was not cut short.
  if (colon == std::string_view::npos || rest.find_first_of("/?#@") != std::string_view::npos ||
      is_host_and_port(rest))
    return {};
  return {authority + colon + 1, at};
}

// The credentials of a word without an authority before its "@" at `at` ("user:password@host"
// without a scheme or its slashes); `word_begin` begins the word.
TextSpan credentials_without_authority(std::string_view text, size_t word_begin, size_t at) {
  if (TextSpan cut = cut_short_password(text, word_begin, at); cut.found()) return cut;
  size_t colon = first_in(text, ':', word_begin, at);
  if (colon == std::string_view::npos) return {};
  std::string_view before_colon = text.substr(word_begin, colon - word_begin);
  size_t part_begin = word_begin;
  if (before_colon.find_first_of(kPathSlashes) != std::string_view::npos) {
    // A path ("/usr/bin:/opt/a@1"): the user part begins after its last slash.
    part_begin = text.find_last_of(kPathSlashes, at - 1) + 1;
    colon = first_in(text, ':', part_begin, at);
    if (colon == std::string_view::npos) return {};
    before_colon = text.substr(part_begin, colon - part_begin);
  }
  if (is_address_scheme(before_colon) &&
      first_in(text, ':', colon + 1, at) == std::string_view::npos)
    return {};
  return userinfo_secret(text, part_begin, at);
}

}  // namespace

void UrlPasswordFinder::enter_word(size_t at) {
  word_begin_ = word_begin_before(text_, at);
  word_end_ = word_end_from(text_, at);
  last_at_of_word_ = last_in(text_, '@', word_begin_, word_end_);
  openings_seen_to_ = word_begin_;
  authority_ = kNone;
  known_authority_ = kNone;
}

// The one "@" of the word that can end the credentials of the URL whose authority begins at
// `authority`: the authority's last "@" when its host and port parse (any other "@" is in the
// path or the query, bob@example.com, or in the user information itself); else, by the text rule,
// the URL's last "@".
size_t UrlPasswordFinder::qualifying_at(size_t authority) const {
  size_t authority_end = text_.substr(0, word_end_).find_first_of(kAuthorityEnds, authority);
  if (authority_end == std::string_view::npos) authority_end = word_end_;
  std::string_view whole = text_.substr(authority, authority_end - authority);
  size_t last_at = whole.rfind('@');
  if (is_host_and_port(last_at == std::string_view::npos ? whole : whole.substr(last_at + 1))) {
    return last_at == std::string_view::npos ? kNone : authority + last_at;
  }
  return last_in(text_, '@', authority, url_end_at_latest(text_, authority, word_end_));
}

TextSpan UrlPasswordFinder::credentials_ending_at(size_t at) {
  if (word_begin_ == kNone || at < word_begin_ || at >= word_end_) enter_word(at);
  // The authority openings of the word before `at`, each looked at once.
  for_each_authority_opening(text_, openings_seen_to_, at, [&](size_t, size_t after) {
    authority_ = after;
    return true;
  });
  openings_seen_to_ = at;
  if (authority_ != kNone) {
    if (known_authority_ != authority_) {
      known_authority_ = authority_;
      known_qualifying_at_ = qualifying_at(authority_);
    }
    if (at != known_qualifying_at_) return {};
    return userinfo_secret(text_, authority_, at);
  }
  // No authority: "user:password@host" without a scheme or its slashes. Its password may hold
  // "@" and "/", so only the word's last "@" ends it.
  if (at != last_at_of_word_) return {};
  return credentials_without_authority(text_, word_begin_, at);
}

TextSpan UrlPasswordFinder::next(size_t from) {
  for (size_t at = text_.find('@', from); at != std::string_view::npos;
       at = text_.find('@', at + 1)) {
    if (at == 0) continue;
    TextSpan found = credentials_ending_at(at);
    if (found.found() && found.begin < found.end && found.end > from) return found;
  }
  return {};
}

TextSpan find_url_password(std::string_view text, size_t from) {
  return UrlPasswordFinder(text).next(from);
}

}  // namespace varnit
