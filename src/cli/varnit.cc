// Stand-in for the framework's command `varnit`: its one subcommand, `clean`, hands the wispen
// program an argument parser that holds the program's options in their current (double-dash)
// form. No other subcommand is available here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/program.h"
#include "varnit/cli/argparse.h"
#include "varnit/cli/process_argv.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/log/shown_text.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/bringup_option_words.h"
#include "wispen/wispen_main/cli_options.h"
#include "wispen/wispen_main/cli_parsers.h"
#include "wispen/wispen_main/wispen_main.h"

namespace {

constexpr int kUsageError = 2;

constexpr const char* kUsage = "usage: varnit [-h] {clean} ...\n";
constexpr const char* kHelp =
    "\n"
    "The stand-in of the framework's command: of its subcommands only clean is here.\n"
    "\n"
    "subcommands:\n"
    "  clean       clean the devices of a test bed (varnit clean --help lists its options)\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n";

// What `varnit clean` does, how it treats arguments none of its options takes, and examples that
// run as typed from a working directory of the user's own, with `files` set to the directory of
// the files they name. The examples stay short of 78 columns, so that the help lays them out
// unbroken.
std::string clean_description(const varnit::ArgumentParser& parser) {
  return fmt::format(
      "Cleans the devices of a test bed. With an orchestrator (--orchestrator, or an entry in the "
      "bringup section of the clean files) it first brings up a dynamic topology and cleans "
      "that.\n"
      "\n"
      "Arguments that no option of varnit clean takes (varnit clean --help lists them) are passed "
      "to the orchestrator, which reads its own options from the same command line. A run "
      "without an orchestrator refuses them (exit code 2) before any device is cleaned, except "
      "the bring-up options, which it ignores: {}. Nothing after \"{}\" is taken as an option.\n"
      "\n"
      "Examples, run from a working directory of your own, not from the directory of the files "
      "they name: a clean file's relative paths (such as image paths) and a cleaner's device "
      "states are read from the working directory, and a bring-up run writes its files there. "
      "With files=/path/to/that/directory (for examples/ of the source tree, copy its devices/ "
      "and images/ into the working directory first):\n"
      "  varnit clean --testbed-file \"$files/testbed.yaml\" \\\n"
      "      --clean-file \"$files/clean.yaml\"\n"
      "  varnit clean --testbed-file \"$files/testbed.yaml\" \\\n"
      "      --clean-file \"$files/clean.yaml\" --clean-devices R1 R2 --no-mail\n"
      "  varnit clean --testbed-file \"$files/testbed.yaml\" \\\n"
      "      --clean-file \"$files/clean.yaml\" \\\n"
      "      -logical_testbed_file \"$files/logical_testbed.yaml\" -interactive False\n"
      "The last one serves clean.yaml with a bringup section and without one.",
      fmt::join(wispen::wispen_main::bringup_option_names({&parser}), ", "), varnit::options_end);
}

void print_help(std::FILE* out) {
  std::fputs(kUsage, out);
  std::fputs(kHelp, out);
}

int clean(const std::vector<std::string>& argv) {
  auto parser = std::make_shared<wispen::utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.prog = "varnit clean", .add_help = false});
  wispen::wispen_main::add_parser_arguments(*parser, true, false);
  // The help of --loglevel shows its example in the single-dash form: that form is taken too.
  parser->add_argument_group("Logging").add_argument(
      "-loglevel", {.dest = "loglevel", .help = varnit::kSuppress});
  parser->description = clean_description(*parser);
  // After "--" nothing is an option, a help option neither.
  for (const std::string& word : varnit::words_before_options_end(
           std::span(argv).subspan(std::min<size_t>(2, argv.size())))) {
    if (word == "--help" || word == "-h") {
      parser->print_help();
      return 0;
    }
  }
  varnit::Logger& root = varnit::get_logger("");
  root.add_handler(varnit::managed_handlers.screen);
  root.set_level(varnit::kInfo);
  return wispen::wispen_main::main({
      .parser = std::shared_ptr<varnit::ArgumentParser>(parser),
      .refuse_unrecognized_arguments_after = 2,  // "varnit clean"
  });
}

}  // namespace

int main(int argc, char** argv) {
  return wispen_cli::run_program(argc, argv, [] {
    auto& args = varnit::process_argv();
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
      print_help(stdout);
      return 0;
    }
    // After "--" nothing is an option: the next word is the subcommand, whatever it looks like.
    const bool after_options_end = args.size() >= 2 && args[1] == varnit::options_end;
    const size_t subcommand = after_options_end ? 2 : 1;
    if (args.size() <= subcommand) {
      print_help(stderr);
      return kUsageError;
    }
    if (args[subcommand] == "clean") {
      if (after_options_end) {
        // "varnit -- clean WORDS": the words stay arguments, after the options end of clean.
        args.erase(args.begin() + 1);
        args.insert(args.begin() + 2, std::string(varnit::options_end));
      }
      return clean(args);
    }
    std::fputs(kUsage, stderr);
    // Options before the subcommand are options the command does not take, not a subcommand.
    std::vector<std::string> options;
    for (size_t i = subcommand;
         !after_options_end && i < args.size() && args[i] != varnit::options_end &&
         varnit::looks_like_option(args[i]);
         ++i) {
      options.push_back(args[i]);
    }
    if (!options.empty()) {
      varnit::write_shown(stderr, "varnit: error: unrecognized arguments: " +
                                      wispen::wispen_main::shown_arguments(options) + "\n");
      return kUsageError;
    }
    varnit::write_shown(stderr, "varnit: error: the subcommand '" +
                                    wispen::wispen_main::shown_arguments({args[subcommand]}) +
                                    "' is not available here (only 'clean' is)\n");
    return kUsageError;
  });
}
