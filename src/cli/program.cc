#include "cli/program.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "cli/early_token_mask.h"
#include "cli/standard_descriptors.h"
#include "varnit/cli/process_argv.h"
#include "varnit/core/error.h"
#include "varnit/core/fork_hooks.h"
#include "varnit/core/out_of_memory.h"
#include "varnit/log/shown_text.h"
#include "varnit/log/traceback.h"
#include "varnit/process/adopted_processes.h"
#include "varnit/process/signals.h"
#include "wispen/cleaner_base/cleaner_base.h"
#include "wispen/loader/loadcore.h"
#include "wispen/topology_signals/topology_signals.h"
#include "wispen/wispen_main/module_constants.h"
#include "wispen/wispen_main/token_mask.h"

namespace wispen_cli {

namespace {

constexpr int kExitAfterInterrupt = 128 + SIGINT;
constexpr int kExitAfterFailure = 1;
// How long adopted processes still running at the end have to end after SIGTERM.
constexpr auto kLeftBehindGrace = std::chrono::seconds(2);

int run_entry(const std::function<int()>& entry) {
  try {
    return entry();
  } catch (const varnit::ExitRequest& request) {
    return request.code;
  } catch (const varnit::KeyboardInterrupt&) {
    std::string signal_text = varnit::message_of(std::current_exception());
    varnit::write_shown(
        stderr, "KeyboardInterrupt" + (signal_text.empty() ? "" : ": " + signal_text) + "\n");
    return kExitAfterInterrupt;
  } catch (...) {
    varnit::release_memory_reserve();  // room to show the failure, should it be the lack of room
    try {
      varnit::write_shown(stderr, varnit::format_exception_text(std::current_exception()));
    } catch (const std::bad_alloc&) {
      std::fputs("the program ran out of memory\n", stderr);
    } catch (...) {
      std::fputs("the program failed with an unknown failure\n", stderr);
    }
    return kExitAfterFailure;
  }
}

}  // namespace

int run_program(int argc, char** argv, const std::function<int()>& entry) {
  // First: every descriptor opened from here on would otherwise take a closed standard one.
  if (!open_closed_standard_descriptors()) {
    std::fputs("cannot open /dev/null for a closed standard input, output or error\n", stderr);
    return kExitAfterFailure;
  }
  int status = run_entry([&] {
    // The stored copy keeps the tokens; the line other users can read lost them at start-up.
    if (const char* const* started_with = start_arguments()) {
      varnit::set_process_argv(argc, started_with);
    } else {
      varnit::set_process_argv(argc, argv);
      wispen::wispen_main::overwrite_token_values(argc, argv);
    }
    varnit::ignore_sigpipe();
    // A write past the file-size limit fails with EFBIG, which the writer reports (the report
    // server says it cannot write the report, keeping the former file), instead of the signal
    // killing whichever process of the run wrote it. Every process forked from here inherits this;
    // programs started from the run get the default back (spawn_process).
    std::signal(SIGXFSZ, SIG_IGN);
    // Room for reporting a failure of running out of memory (see varnit/core/out_of_memory.h).
    varnit::hold_memory_reserve();
    varnit::install_signal_recorder(SIGINT);
    // A cancelled or timed-out CI job, or a closed terminal, ends the run as Control-C does: what
    // is running is settled and ended, and the results reached are written and archived.
    varnit::record_as_interrupt(SIGTERM);
    varnit::record_as_interrupt(SIGHUP);
    // Orphans below this process (a worker's children that outlive it) become its children, so
    // that it can end them.
    try {
      varnit::become_child_subreaper();
    } catch (const varnit::OsError&) {
      // Refused (a sandbox): such orphans go to init, as in any program.
    }
    // The modules the program module builds on load first, as its own load binds them.
    wispen::loader::load_module();
    wispen::load_bases_module();
    // SIGUSR1 opens the debugging console in this process and in every clean worker.
    wispen::topology_signals::load_topology_signals_module();
    wispen::wispen_main::load_wispen_main_module();
    int code = entry();
    varnit::check_signals();  // an interrupt after the run's guarded steps still ends it: 130
    return code;
  });
  // Nothing adopted outlives the run.
  varnit::end_adopted_processes(kLeftBehindGrace);
  try {
    varnit::run_before_fork_hooks();  // flushes every log handler and stdio
  } catch (...) {
    std::fflush(nullptr);
  }
  return status;
}

}  // namespace wispen_cli
