// What the tests of the run object share: a scope that puts back the process-wide state that
// setting up a run changes, so that each test leaves the process as it found it.
#pragma once

#include <string>
#include <vector>

#include "varnit/cli/extendable_formatter.h"
#include "varnit/cli/process_argv.h"
#include "varnit/process/event_loop.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/test_helpers.h"
#include "wispen/wispen_main/bringup_factory.h"
#include "wispen/wispen_main/module_constants.h"

namespace wispen::wispen_main::testing {

/// Keeps the command line, the log directory default, the main parser's description, the
/// formatter's shared usage and help texts, the broker factory, the warning settings, the root,
/// event-loop and module loggers and the task log, and puts them back when the scope ends.
class ScopedRunState {
 public:
  ScopedRunState() = default;
  ScopedRunState(const ScopedRunState&) = delete;
  ScopedRunState& operator=(const ScopedRunState&) = delete;

 private:
  using Texts = std::vector<std::string>;

  wispen_test::ScopedRestore<Texts> argv_{varnit::process_argv()};
  wispen_test::ScopedRestore<std::string> default_dir_log_{DEFAULT_DIR_LOG};
  wispen_test::ScopedRestore<std::string> cli_description_{CLI_DESCRIPTION};
  wispen_test::ScopedRestore<Texts> usages_{varnit::ExtendableFormatter::usages()};
  wispen_test::ScopedRestore<Texts> helps_{varnit::ExtendableFormatter::helps()};
  wispen_test::ScopedRestore<BringUpFactory> bringup_factory_{bringup_factory()};
  varnit::test_support::ScopedWarningSettings warnings_;
  varnit::test_support::ScopedLoggerState root_{""};
  varnit::test_support::ScopedLoggerState event_loop_{varnit::kEventLoopLogger};
  varnit::test_support::ScopedLoggerState module_{kModuleLoggerName};
  varnit::test_support::ScopedTaskLog tasklog_;
};

}  // namespace wispen::wispen_main::testing
