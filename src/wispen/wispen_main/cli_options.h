// The option vocabulary of a run: every option of the program, in its legacy form
// (-testbed_file) or its current form (--testbed-file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varnit/cli/argparse.h"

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

}  // namespace wispen::wispen_main
