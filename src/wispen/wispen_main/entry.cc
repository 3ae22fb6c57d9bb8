// The program's entry: builds the run object in caller mode or console mode and runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>

#include "varnit/cli/argparse.h"
#include "varnit/cli/process_argv.h"
#include "varnit/core/out_of_memory.h"
#include "varnit/log/logging.h"
#include "varnit/log/managed_handlers.h"
#include "varnit/log/warnings.h"
#include "varnit/process/signals.h"
#include "wispen/wispen_main/failure_report.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/run_wait_policy.h"
#include "wispen/wispen_main/wispen_main.h"

namespace wispen::wispen_main {

namespace {

/// How long the deprecated console mode waits before it starts.
constexpr std::chrono::seconds kConsoleModeWait(10);

// Whether the user turned mail off on the command line, in either form.
bool no_mail_requested() {
  const auto& argv = varnit::process_argv();
  const auto words =
      varnit::words_before_options_end(std::span(argv).subspan(argv.empty() ? 0 : 1));
  return std::any_of(words.begin(), words.end(), [](const std::string& arg) {
    return arg == "-no_mail" || arg == "--no-mail";
  });
}

}  // namespace

int main(const MainArgs& args) {
  // The run's waits answer the user by the run's policy, from the first wait of its set-up on.
  apply_run_wait_policy();
  std::unique_ptr<WispenMain> runner;
  try {
    varnit::while_doing("preparing the run", [&] {
      if (args.parser) {
        runner = std::make_unique<WispenMain>(WispenMainArgs{
            .loglevel = varnit::get_logger("").level(),
            .commandline = true,
            .parser = *args.parser,
            .refuse_unrecognized_arguments_after = args.refuse_unrecognized_arguments_after,
        });
      } else {
        varnit::enable_warnings_to_log();
        varnit::enable_deprecation_warnings("wispen$");
        varnit::get_logger("").add_handler(varnit::managed_handlers.screen);
        varnit::get_logger(kModuleLoggerName)
            .warning(
                "DeprecationWarning: This command has been deprecated. Please use varnit clean "
                "instead.");
        // Said before the pause, so that a user does not take the silent wait for a hang.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Waiting %lld seconds before the run starts (varnit clean starts at once).\n",
                     static_cast<long long>(kConsoleModeWait.count()));
        std::fflush(stderr);
        varnit::interruptible_sleep(kConsoleModeWait);
        runner = std::make_unique<WispenMain>(WispenMainArgs{.commandline = true});
      }
    });
  } catch (const std::exception&) {
    // The user's -no_mail holds here too, though no run object took it over.
    process_exception(std::current_exception(), !no_mail_requested());
    throw varnit::ExitRequest{1};
  }
  return runner->run(args.kwargs);
}

}  // namespace wispen::wispen_main
