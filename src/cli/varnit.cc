// Stand-in for the framework's command `varnit`: its `clean` subcommand hands the wispen program
// an argument parser that holds the program's options in their current (double-dash) form.
// No other subcommand is available here.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/program.h"
#include "varnit/cli/process_argv.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "wispen/support/argv_quoting_parser.h"
#include "wispen/wispen_main/cli_options.h"
#include "wispen/wispen_main/wispen_main.h"

namespace {

constexpr int kUsageError = 2;

int clean(const std::vector<std::string>& argv) {
  auto parser = std::make_shared<wispen::utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.prog = "varnit clean", .add_help = false});
  wispen::wispen_main::add_parser_arguments(*parser, true, false);
  for (size_t i = 2; i < argv.size(); ++i) {
    if (argv[i] == "--help" || argv[i] == "-h") {
      parser->print_help();
      return 0;
    }
  }
  varnit::Logger& root = varnit::get_logger("");
  root.add_handler(varnit::managed_handlers.screen);
  root.set_level(varnit::kInfo);
  return wispen::wispen_main::main({.parser = std::shared_ptr<varnit::ArgumentParser>(parser)});
}

}  // namespace

int main(int argc, char** argv) {
  return wispen_cli::run_program(argc, argv, [] {
    const auto& args = varnit::process_argv();
    if (args.size() < 2) {
      std::fputs("usage: varnit clean [options]\n", stderr);
      return kUsageError;
    }
    if (args[1] == "clean") return clean(args);
    std::fprintf(stderr, "varnit: the subcommand '%s' is not available here (only 'clean' is)\n",
                 args[1].c_str());
    return kUsageError;
  });
}
