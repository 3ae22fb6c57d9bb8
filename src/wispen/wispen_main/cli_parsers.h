// The run's two parsers and the program's help text: the local parser holds the run's options,
// the main parser the help option, and the main parser's help gathers the usage and help of the
// local parser, the bring-up broker and the orchestrator.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnit/core/value.h"
#include "wispen/support/argv_quoting_parser.h"

namespace wispen::wispen_main {

/// The description template for a program started as `program_path` ("%(prog)s" placeholders):
/// two examples when its base name is exactly "wispen", else the logical test-bed example only.
std::string build_cli_description(std::string_view program_path);

/// A parser named after the program with the run's options (add_parser_arguments).
std::unique_ptr<utils::ArgvQuotingParser> configure_local_parser(bool commandline, bool legacy);

/// The main parser: named after the program, described by CLI_DESCRIPTION (assembled from the
/// program path first when the module's load has not yet done so), formatted by
/// varnit::ExtendableFormatter. In command-line mode it gets the group "Help" with "-help"
/// (legacy) or "--help"; a command line of the program path alone gets that flag appended in
/// the process argument store; and `help_requested` becomes true when an argument before the
/// options end ("--") is exactly "-help" or "--help".
std::unique_ptr<utils::ArgvQuotingParser> configure_parser(bool commandline, bool legacy,
                                                           bool& help_requested);

/// The local parser's usage fragments and help texts; suppresses its usage for good.
std::pair<std::vector<std::string>, std::vector<std::string>> get_local_usage_help(
    utils::ArgvQuotingParser& local_parser);

/// Appends the local parser's usage fragments and help texts to the formatter's lists.
void update_local_help(utils::ArgvQuotingParser& local_parser);

/// Appends the strings of `usage_details()` to the formatter's usages, those of `help_details()`
/// to its helps, then "\n" to the usages (the broker's `cli_usage_details`/`cli_help_details`,
/// read in this order). Throws WrongTypeError when either gives nothing (no living worker);
/// strings appended before stay.
void update_contained_help(const std::function<varnit::Value()>& usage_details,
                           const std::function<varnit::Value()>& help_details);

/// The option string of `parser` for the destination `dest` as the user gave it: the last of its
/// option strings on the process command line before its options end (as "-name value" or
/// "-name=value"), else the
/// parser's first one for `dest`; `dest` itself when the parser has none.
std::string option_name_for(const varnit::ArgumentParser& parser, std::string_view dest);

/// The arguments of the process command line after its first `command_words` words (the program
/// path, and a caller's subcommand) that none of `parsers` takes, in order: an unknown option with
/// the values after it. "-pdb" before the options end, which the run reads from the command line
/// itself, counts as taken. Throws what a parser's error() throws.
std::vector<std::string> unrecognized_arguments(const std::vector<varnit::ArgumentParser*>& parsers,
                                                size_t command_words);

/// `arguments`, words of the process command line in its order, as shown to the user: joined
/// by blanks, each masked as it is within the whole command line (mask_arguments_within).
std::string shown_arguments(const std::vector<std::string>& arguments);

/// Writes the usage of `parser` and `error_line` ("<prog>: error: ...") to standard error and
/// throws varnit::ExitRequest{2}, as an argument parser ends on a command line it does not take.
[[noreturn]] void refuse_command_line(const varnit::ArgumentParser& parser,
                                      const std::string& error_line);

/// refuse_command_line with "<prog>: error: unrecognized arguments: <arguments>".
[[noreturn]] void refuse_unrecognized_arguments(const varnit::ArgumentParser& parser,
                                                const std::vector<std::string>& arguments);

/// Ends help mode: parses the command line with the main parser, whose help option prints the
/// full help, and prints it directly when the command line holds a help form the main parser
/// does not take (--help under the legacy forms, -help under the current ones). Always throws
/// varnit::ExitRequest{0}.
[[noreturn]] void show_help_and_exit(utils::ArgvQuotingParser& main_parser);

}  // namespace wispen::wispen_main
