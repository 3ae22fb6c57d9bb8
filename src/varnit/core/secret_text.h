// The one rule that decides which parts of a text are secret, for every place that shows a command
// line, an environment or a failure message: what it finds is hidden there alike. It finds
// - the credentials of a URL (varnit::find_url_password);
// - the value of a field whose name says it is a secret: "name=value" (blanks around the "=" or
//   not), "name: value", a JSON "\"name\": value", an XML element "<name>value</name>";
// - the body of a PEM private key block.
// Over-hiding is the lesser harm, but a mask ends where the field ends. Nothing here allocates, so
// that it serves before the program's libraries are initialised.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "varnit/core/url_password.h"

namespace varnit {

/// Whether a name (of a variable, an option, a field) says that its value is a secret: it holds,
/// in any case, TOKEN, SECRET, PASS, PWD, KEY, CRED, AUTH, BEARER, JWT, DSN, HOOK, PRIVATE, COOKIE,
/// SESSION or SIGNATURE, or PAT or SIG as a word of its own (GITHUB_PAT, not PATH); but not when
/// its last word names a setting of the secret rather than the secret (session.timeout,
/// http.auth.preference, token_type, api_key_file).
bool is_secret_name(std::string_view name);

/// Whether `word` is the scheme word of an authorization value ("Bearer", "Basic", "Token", ...),
/// which the secret follows after a blank.
bool is_authorization_scheme(std::string_view word);

/// The value of the first secret field whose separator ("=" or ":") stands at or after `from`.
/// The name is the word right before the separator (blanks before "=" allowed), quoted or not; a
/// bare name before ":" needs a blank or a quote after it unless it begins a line (a header).
/// Blanks after the separator are left out (the value is the word after them). A quoted value
/// (escapes skipped) or one in braces runs to its closing character, included; any other to the
/// next ";", "&", line break or quote, or to a blank before the next field or option; past other
/// blanks only after an authorization scheme word, in a line that the field begins, or where a ";"
/// ends the value further on ("Password=my pass;"). Not found: begin is npos.
TextSpan find_secret_field(std::string_view text, size_t from = 0);

/// The text of the first XML element with a secret name ("<password>SEC</password>") whose start
/// tag begins at or after `from`, up to the next "<". Not found: begin is npos.
TextSpan find_secret_element(std::string_view text, size_t from = 0);

/// The body of the first PEM private key block ("-----BEGIN ... PRIVATE KEY-----") whose begin
/// line stands at or after `from`, up to its end line or to the end of the text. Not found: begin
/// is npos.
TextSpan find_private_key_body(std::string_view text, size_t from = 0);

/// Calls hide(begin, end) for each part [begin, end) of `text` that holds a secret (every finder
/// above), left to right; parts that overlap or touch are joined, empty ones left out.
template <typename Hide>
void for_each_secret(std::string_view text, Hide&& hide) {
  using Finder = TextSpan (*)(std::string_view, size_t);
  constexpr std::array<Finder, 4> kFinders = {find_url_password, find_secret_field,
                                              find_secret_element, find_private_key_body};
  std::array<TextSpan, kFinders.size()> next;
  for (size_t i = 0; i < kFinders.size(); ++i) next[i] = kFinders[i](text, 0);
  TextSpan pending;
  size_t hidden_to = 0;  // what is hidden already is not hidden again
  for (;;) {
    size_t first = kFinders.size();
    for (size_t i = 0; i < kFinders.size(); ++i) {
      if (next[i].found() && (first == kFinders.size() || next[i].begin < next[first].begin)) {
        first = i;
      }
    }
    if (first == kFinders.size()) break;
    TextSpan span = next[first];
    next[first] = kFinders[first](text, std::max(span.end, span.begin + 1));
    span.begin = std::max(span.begin, hidden_to);
    if (span.end <= span.begin) continue;
    // A part found out of order (a URL's credentials begin before an earlier "@") joins the
    // pending one, with what lies between.
    if (pending.found() && span.begin <= pending.end) {
      pending = {std::min(pending.begin, span.begin), std::max(pending.end, span.end)};
      continue;
    }
    if (pending.found()) {
      hide(pending.begin, pending.end);
      hidden_to = pending.end;
    }
    pending = span;
  }
  if (pending.found()) hide(pending.begin, pending.end);
}

/// `text` with every part that holds a secret replaced by "***".
std::string mask_secrets(std::string_view text);

}  // namespace varnit
