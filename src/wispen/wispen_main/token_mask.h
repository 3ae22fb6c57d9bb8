// Which parts of a command line hold a secret (a token, a URL's password), so that neither the
// command line the run keeps and logs nor the one every local user can read of the process shows
// one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "varnit/core/secret_text.h"

namespace wispen::wispen_main {

/// Walks a command line element by element, the program path first, and says which parts of each
/// element it hides.
///
/// A token option is an element that begins with a dash (a blank in it or not) whose name, dashes
/// and underscores left out and case ignored, holds "token" (so also misspelt forms that no parser
/// takes, such as --result_postback_token or --api-token), or begins with -result_postback_token
/// or -liveview_callback_token shortened to at least "postback" or "callback" (but for the
/// -result_postback_url and -liveview_callback_url it could be shortened from). Hidden are:
/// - in a token option, what follows its "=" (the option shows as typed: --result-postback-tokens=
///   ***); without "=", whatever follows the word "token" but a plural "s" (a ":" right after it
///   stays), or what follows "postback" or "callback" in one whose name runs on past its shortened
///   form (joined to its value: --result-postback-tokTKx);
/// - the element after a token option that ends with its name, whatever it begins with (a token
///   "-TKx" that the parsers refuse still stands in the command line until they do), and the
///   elements after it up to the next one that reads as an option (varnit::looks_like_option);
///   so too the elements after a token option joined to its value without "=";
/// - the element after any other option whose name marks a secret (varnit::is_secret_name:
///   "-db_password pw", "--api-key k") unless it reads as an option, and so the element after an
///   option's "=" that gives nothing or only an authorization scheme word ("--api-key= k",
///   "--result-postback-token=Bearer TK" split by the shell); after a scheme word, one more;
/// - in every element, the secrets of a text (varnit::for_each_secret): a URL's credentials, the
///   value of a field such as "password=".
/// Allocates nothing and reads no state that needs initialising: the program runs it before its
/// libraries are initialised.
class TokenValueMask {
 public:
  /// Calls hide(begin, end) for each part [begin, end) of `element`, the next element of the
  /// command line, that the mask hides, from left to right. An empty token value is an empty part.
  template <typename Hide>
  void hide_parts(std::string_view element, Hide&& hide) {
    size_t value = token_value_start(element);
    varnit::for_each_secret(element.substr(0, value), hide);
    if (value != kNoTokenValue) hide(value, element.size());
  }

 private:
  static constexpr size_t kNoTokenValue = std::string_view::npos;
  enum class Expecting { kNothing, kValue, kMoreValues, kWord };

  // Where the token value in `element` begins, or kNoTokenValue.
  size_t token_value_start(std::string_view element);

  bool program_path_seen_ = false;
  Expecting expecting_ = Expecting::kNothing;
};

/// `argv` with every hidden part replaced by "***".
std::vector<std::string> mask_token_values(const std::vector<std::string>& argv);

/// `arguments`, a part of `argv` in its order (what the parsers left of it), each masked as it is
/// within the whole of `argv`: a secret stays hidden where its option is not among them.
std::vector<std::string> mask_arguments_within(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& arguments);

/// Overwrites in place, with 'x', every character of argv[0..argc) that the mask hides, so that
/// other users of this machine cannot read the secrets in the process's command line. The
/// lengths and the line's NUL bytes stay; copies made before are not touched. Allocates nothing
/// (see TokenValueMask).
void overwrite_token_values(int argc, char** argv);

}  // namespace wispen::wispen_main
