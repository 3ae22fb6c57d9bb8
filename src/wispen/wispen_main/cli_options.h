// The option vocabulary of a run: every option of the program, in its legacy form
// (-testbed_file) or its current form (--testbed-file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varnit/argparse.h"

namespace wispen::wispen_main {

/// The action of the token options: one or more values stored as one text, joined by blanks;
/// a later use replaces an earlier one.
class JoinNargsAction : public varnit::Action {
 public:
  using Action::Action;
  void operator()(varnit::ArgumentParser& parser, varnit::Map& result, const varnit::Value& values,
                  const std::optional<std::string>& option_string) override;
};

/// Adds the run's option groups to `parser`: "Testbed" and "Clean" when `commandline`, then
/// "Logging", "Notification options", "Bringup Orchestrator selection", "Debugging", "Jolter
/// Integration" and "Liveview"; single-dash forms when `legacy`, else double-dash forms. With
/// both flags set it logs the process command line, token values masked. Throws what the parser
/// throws for an option it already holds; options added before stay.
void add_parser_arguments(varnit::ArgumentParser& parser, bool commandline, bool legacy);

/// An element of the command line that the mask leaves as it is.
inline constexpr size_t kShownWhole = std::string::npos;

/// Where the mask of token values begins in each element of the command line `argv` (0: the
/// whole element, kShownWhole: none of it; the program path, first, is always shown). A token value
/// is a value of a token option
/// (-result_postback_token, -liveview_callback_token, either form) or of a shortened form of one
/// that no option of the run has, reaching at least to "postback" or "callback"
/// (-result_postback_tok): the elements after the option up to the next one that reads as an
/// option (varnit::looks_like_option), and the part after "=" of "option=value".
std::vector<size_t> token_value_starts(const std::vector<std::string>& argv);

/// `argv` with every token value replaced by "***".
std::vector<std::string> mask_token_values(const std::vector<std::string>& argv);

/// Overwrites in place, with 'x', every character of argv[1..argc) that the mask replaces, so
/// that other users of this machine cannot read the tokens in the process's command line. The
/// lengths, the line's NUL bytes and argv[0] stay; copies made before are not touched.
void overwrite_token_values(int argc, char** argv);

}  // namespace wispen::wispen_main
