// The one rule that decides which parts of a text are secret, for every place that shows a command
// line, an environment or a failure message: what it finds is hidden there alike. It finds
// - the credentials of a URL (varnit::find_url_password);
// - the value of a field whose name says it is a secret: "name=value" (blanks around the "=" or
//   not), "name: value", a JSON "\"name\": value", an XML element "<name>value</name>", an
//   option "--name value" or "-name:value", an authorization "Bearer value";
// - the body of a PEM private key block.
// A value ends where its word ends, unless the text proves a separator inside it; in doubt more is
// hidden: over-hiding is the lesser harm. Each finder reads the text once, so masking takes time
// linear in its length. Nothing here allocates, so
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
/// (escapes and doubled quotes skipped) runs to its closing quote, included, where a word may end
/// after it (a blank, a line break, punctuation that ends a field); one in braces to its closing
/// brace; either to the end of its line when not closed there. Any other runs to
/// the end of its word (a blank or a line break); a character ends it sooner only where the text
/// around the field proves it a separator: "&" after a field that follows "?" or "&" (a URL's
/// query), ";" after a field that follows ";" or before a next "name=" (a connection string), the
/// quote or bracket that closes one opened right before the field, where a word may end. It runs
/// on past blanks only after an authorization scheme word, in a line that the field begins, or
/// where a ";" ends the value further on ("Password=my pass;"). The value of an authorization
/// header runs to the end of its line. "name := value" and "name => value" are fields too. A value
/// that a field's line does not hold (nothing after the separator, or a YAML block indicator "|",
/// ">") is the lines below indented further than the field, up to one that begins a field. Not
/// found: begin is npos.
TextSpan find_secret_field(std::string_view text, size_t from = 0);

/// The value of the first option whose name marks a secret (is_secret_name) and whose dash
/// begins a word at or after `from`, spelt "-name value", "--name value" (the next word, unless it
/// reads as an option, and after an authorization scheme word the one after it too) or
/// "-name:value"; or the word after a "Bearer" that begins a word. The value runs to the end of
/// its word, or of its quotes when quoted. ("--name=value" is a field.) Not found: begin is npos.
TextSpan find_secret_option_value(std::string_view text, size_t from = 0);

/// The text of the first XML element with a secret name ("<password>SEC</password>") whose start
/// tag begins at or after `from`, up to the next "<" (or its whole CDATA section). Not found: begin
/// is npos.
TextSpan find_secret_element(std::string_view text, size_t from = 0);

/// The body of the first PEM private key block ("-----BEGIN ... PRIVATE KEY-----") whose begin
/// line stands at or after `from`, up to its end line or to the end of the text. Not found: begin
/// is npos.
TextSpan find_private_key_body(std::string_view text, size_t from = 0);

/// Calls hide(begin, end) for each part [begin, end) of `text` that holds a secret (every finder
/// above), left to right; parts that overlap or touch are joined, empty ones left out. Takes time
/// linear in the text's length.
template <typename Hide>
void for_each_secret(std::string_view text, Hide&& hide) {
  UrlPasswordFinder url_passwords(text);
  constexpr size_t kFinders = 5;
  // Each finder resumes where its last find ended, so that no part of the text is read again.
  auto find = [&](size_t finder, size_t from) -> TextSpan {
    switch (finder) {
      case 0:
        return url_passwords.next(from);
      case 1:
        return find_secret_field(text, from);
      case 2:
        return find_secret_option_value(text, from);
      case 3:
        return find_secret_element(text, from);
      default:
        return find_private_key_body(text, from);
    }
  };
  std::array<TextSpan, kFinders> next;
  for (size_t i = 0; i < kFinders; ++i) next[i] = find(i, 0);
  TextSpan pending;
  size_t hidden_to = 0;  // what is hidden already is not hidden again
  for (;;) {
    size_t first = kFinders;
    for (size_t i = 0; i < kFinders; ++i) {
      if (next[i].found() && (first == kFinders || next[i].begin < next[first].begin)) {
        first = i;
      }
    }
    if (first == kFinders) break;
    TextSpan span = next[first];
    next[first] = find(first, std::max(span.end, span.begin + 1));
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

/// Whether `text` holds a part that for_each_secret hides.
bool holds_secret(std::string_view text);

/// `text` with every part that holds a secret replaced by "***".
std::string mask_secrets(std::string_view text);

}  // namespace varnit
