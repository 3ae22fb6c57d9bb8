// Which parts of a command line hold a token, so that neither the command line the run keeps and
// logs nor the one every local user can read of the process shows one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::wispen_main {

/// An element of the command line that the mask leaves as it is.
inline constexpr size_t kShownWhole = std::string_view::npos;

/// Walks a command line element by element, the program path first, and says where the token
/// value in each element begins. A token option is an element that reads as an option
/// (varnit::looks_like_option) whose name, dashes and underscores left out and case ignored,
/// holds "token" (so also misspelt forms that no parser takes, such as --result_postback_token or
/// -Result-Postback-Token), or is a shortened -result_postback_token or -liveview_callback_token
/// reaching at least to "postback" or "callback". Its value is the part after "=" of
/// "option=value", or else the elements after it up to the next one that reads as an option.
/// Allocates nothing and reads no state that needs initialising: the program runs it before its
/// libraries are initialised.
class TokenValueMask {
 public:
  /// Where the mask begins in `element`, the next element of the command line: 0 for the whole
  /// element, kShownWhole for none of it, else the position after the "=".
  size_t next(std::string_view element);

 private:
  bool program_path_seen_ = false;
  bool masking_ = false;
};

/// `argv` with every token value replaced by "***".
std::vector<std::string> mask_token_values(const std::vector<std::string>& argv);

/// Overwrites in place, with 'x', every character of argv[1..argc) that the mask replaces, so
/// that other users of this machine cannot read the tokens in the process's command line. The
/// lengths, the line's NUL bytes and argv[0] stay; copies made before are not touched. Allocates
/// nothing (see TokenValueMask).
void overwrite_token_values(int argc, char** argv);

}  // namespace wispen::wispen_main
