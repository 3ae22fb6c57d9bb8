// The secrets a text can carry where its reader cannot tell them from the rest: the credentials
// of a URL, and the value of a "name=value" field whose name says it is a secret (a connection
// string's "Password=", a query's "token="). One rule for every place that shows a command line,
// an environment or a failure message: what it finds is hidden there alike. Over-hiding is the
// lesser harm; nothing here allocates, so that it serves before the program's libraries are
// initialised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "varnit/core/url_password.h"

namespace varnit {

/// Whether a name (of a variable, an option, a field) says that its value is a secret: it holds,
/// in any case, TOKEN, SECRET, PASS, PWD, KEY, CRED, AUTH, BEARER, JWT, DSN, HOOK, PRIVATE, COOKIE
/// or SESSION, or PAT as a word of its own (between non-letters: GITHUB_PAT, not PATH).
bool is_secret_name(std::string_view name);

/// The value of the first field at or after `from` whose name is a secret name: a "=" with the
/// name right before it (back to a blank or one of ;&?,=:/'"`{}()<>[]). The value runs to the
/// next ";", "&", line break or quote, or to the end of the text; a value that opens with "{" or
/// a quote runs to the one that closes it, included. Not found: begin is npos.
TextSpan find_secret_field(std::string_view text, size_t from = 0);

/// Calls hide(begin, end) for each part [begin, end) of `text` that holds a secret (a URL's
/// credentials, find_url_password, or a secret field's value, find_secret_field), left to right;
/// parts that overlap or touch are joined, empty ones left out.
template <typename Hide>
void for_each_secret(std::string_view text, Hide&& hide) {
  TextSpan url = find_url_password(text);
  TextSpan field = find_secret_field(text);
  TextSpan pending;
  while (url.found() || field.found()) {
    bool url_first = url.found() && (!field.found() || url.begin <= field.begin);
    TextSpan& next = url_first ? url : field;
    if (pending.found() && next.begin <= pending.end) {
      pending.end = std::max(pending.end, next.end);
    } else if (next.begin < next.end) {
      if (pending.found()) hide(pending.begin, pending.end);
      pending = next;
    }
    next = url_first ? find_url_password(text, next.end) : find_secret_field(text, next.end);
  }
  if (pending.found()) hide(pending.begin, pending.end);
}

/// `text` with every part that holds a secret replaced by "***".
std::string mask_secrets(std::string_view text);

}  // namespace varnit
