/*
 * Builds the run's two parsers, gathers help from several sources into one text and reports the
 * arguments no parser takes. Help contributions travel through the shared usage and help lists of
 * ExtendableFormatter: update_local_help and update_contained_help append to them and the main
 * parser prints them, so both have to run before show_help_and_exit. The command line is read from
 * the process argument store, to which configure_parser may append a help flag. Functions that end
 * the program throw varnit::ExitRequest with the exit code.
 */
#include "wispen/wispen_main/cli_parsers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>

#include "varnit/cli/argparse.h"
#include "varnit/cli/extendable_formatter.h"
#include "varnit/cli/process_argv.h"
#include "varnit/log/shown_text.h"
#include "wispen/support/usage_help.h"
#include "wispen/wispen_main/cli_options.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/token_mask.h"

namespace wispen::wispen_main {

namespace {

using varnit::ExtendableFormatter;

// The part after the last separator, so "/usr/bin/wispen" gives "wispen"; a path that ends in a
// separator gives an empty text.
std::string base_name(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

std::string program_path() {
  const auto& argv = varnit::process_argv();
  return argv.empty() ? std::string() : argv.front();
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The parser's own help option is switched off because configure_parser adds one in the form that
// fits the mode, and the local parser is to have none.
std::unique_ptr<utils::ArgvQuotingParser> new_parser() {
  auto parser = std::make_unique<utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.add_help = false});
  parser->prog = base_name(program_path());
  parser->epilog = std::nullopt;
  return parser;
}

}  // namespace

std::string build_cli_description(std::string_view program_path) {
  std::string text =
      "A tool to perform dynamic topology bringup and/or physical device clean.\n\n"
      "%(prog)s command line arguments follow.\n"
      "Non-recognized args will be ignored (passed-through)\n\n"
      "Examples:";
  if (base_name(program_path) == "wispen") {
    text +=
        "\n      %(prog)s -testbed_file=/path/to/testbed.yaml -clean_file=/path/to/clean.yaml"
        "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
        "-clean_file=/path/to/clean.yaml -orchestrator=module.class\n    ";
  } else {
    text +=
        "\n      %(prog)s -logical_testbed_file=/path/to/logical_testbed.yaml "
        "-clean_file=/path/to/clean.yaml\n    ";
  }
  return text + "\n" + std::string(80, '-') + "\n";
}

std::unique_ptr<utils::ArgvQuotingParser> configure_local_parser(bool commandline, bool legacy) {
  auto parser = new_parser();
  add_parser_arguments(*parser, commandline, legacy);
  return parser;
}

std::unique_ptr<utils::ArgvQuotingParser> configure_parser(bool commandline, bool legacy,
                                                           bool& help_requested) {
  if (CLI_DESCRIPTION.empty()) CLI_DESCRIPTION = build_cli_description(program_path());
  auto parser = new_parser();
  parser->formatter_class = std::make_shared<ExtendableFormatter>();
  // The placeholders are filled in a copy; CLI_DESCRIPTION stays a template for the next parser.
  parser->description = replace_all(CLI_DESCRIPTION, "%(prog)s", parser->prog);
  // Leaves before the argument store and `help_requested` are touched.
  if (!commandline) return parser;

  const char* flag = legacy ? "-help" : "--help";
  parser->add_argument_group("Help").add_argument(
      flag, {.action = "help", .help = "show this help message and exit"});
  auto& argv = varnit::process_argv();
  // Has to come before the words are collected: the appended flag is then found by the loop below,
  // and a bare program call counts as a request for help.
  if (argv.size() == 1) argv.emplace_back(flag);
  // The minimum keeps the offset within an empty store; normally it skips the program path.
  const auto words =
      varnit::words_before_options_end(std::span(argv).subspan(std::min<size_t>(1, argv.size())));
  for (const std::string& word : words) {
    // Set but not cleared here, so the caller has to start with false.
    if (word == "-help" || word == "--help") help_requested = true;
  }
  return parser;
}

std::pair<std::vector<std::string>, std::vector<std::string>> get_local_usage_help(
    utils::ArgvQuotingParser& local_parser) {
  return utils::take_usage_and_help(local_parser);
}

void update_local_help(utils::ArgvQuotingParser& local_parser) {
  // Taking the texts suppresses the parser's own usage, so this is meant to be done once for each
  // parser.
  auto [usages, helps] = get_local_usage_help(local_parser);
  auto& all_usages = ExtendableFormatter::usages();
  all_usages.insert(all_usages.end(), usages.begin(), usages.end());
  auto& all_helps = ExtendableFormatter::helps();
  all_helps.insert(all_helps.end(), helps.begin(), helps.end());
}

void update_contained_help(const std::function<varnit::Value()>& usage_details,
                           const std::function<varnit::Value()>& help_details) {
  const varnit::Value usages = usage_details();
  for (const auto& text : usages.as_list()) ExtendableFormatter::usages().push_back(text.as_text());
  const varnit::Value helps = help_details();
  for (const auto& text : helps.as_list()) ExtendableFormatter::helps().push_back(text.as_text());
  ExtendableFormatter::usages().emplace_back("\n");
}

std::string option_name_for(const varnit::ArgumentParser& parser, std::string_view dest) {
  std::vector<std::string> names;
  // Several actions may share a destination, so the names of all of them are gathered in the
  // parser's order.
  for (const auto& action : parser.actions()) {
    if (action->dest == dest) {
      names.insert(names.end(), action->option_strings.begin(), action->option_strings.end());
    }
  }
  if (names.empty()) return std::string(dest);
  const auto& argv = varnit::process_argv();
  const auto words =
      varnit::words_before_options_end(std::span(argv).subspan(std::min<size_t>(1, argv.size())));
  // Walks backwards, so the first hit is the use given last: "-loglevel X --loglevel Y" yields
  // "--loglevel" if the parser holds both.
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    const std::string& token = *word;
    for (const auto& name : names) {
      // The "=" is part of the comparison, so "--loglevel-x" is not mistaken for "--loglevel".
      if (token == name || token.starts_with(name + "=")) return name;
    }
  }
  return names.front();
}

std::vector<std::string> unrecognized_arguments(const std::vector<varnit::ArgumentParser*>& parsers,
                                                size_t command_words) {
  const auto& argv = varnit::process_argv();
  std::vector<std::string> left(argv.begin() + std::min(command_words, argv.size()), argv.end());
  // Each parser sees only what the ones before it left over, so a word remains at the end only if
  // none took it.
  for (varnit::ArgumentParser* parser : parsers) left = parser->parse_known_args(left).extras;
  // Only where it can be an option: after "--" it is an argument like any other.
  const auto options_end = std::find(left.begin(), left.end(), varnit::options_end);
  // Closes the gaps in front of "--" and leaves the rest in place: "-pdb a -- -pdb" becomes "a --
  // -pdb".
  left.erase(std::remove(left.begin(), options_end, "-pdb"), options_end);
  return left;
}

std::string shown_arguments(const std::vector<std::string>& arguments) {
  // A token given with a mistyped option is a token all the same: it is shown masked, and so is
  // a word left over from a secret the parsers took in part ("-result_postback_token=Bearer TK").
  return fmt::format("{}",
                     fmt::join(mask_arguments_within(varnit::process_argv(), arguments), " "));
}

void refuse_command_line(const varnit::ArgumentParser& parser, const std::string& error_line) {
  // Brings out pending standard output before the usage and the error line are written to the
  // other stream.
  std::fflush(stdout);
  parser.print_usage(stderr);
  varnit::write_shown(stderr, error_line + "\n");
  throw varnit::ExitRequest{2};
}

void refuse_unrecognized_arguments(const varnit::ArgumentParser& parser,
                                   const std::vector<std::string>& arguments) {
  refuse_command_line(parser, fmt::format("{}: error: unrecognized arguments: {}", parser.prog,
                                          shown_arguments(arguments)));
}

void show_help_and_exit(utils::ArgvQuotingParser& main_parser) {
  // When the main parser knows the help form given, its help option prints and throws here, so the
  // lines below run only for the other form and the help is not printed twice.
  utils::parse_cli_args(main_parser);
  main_parser.print_help();
  throw varnit::ExitRequest{0};
}

}  // namespace wispen::wispen_main
