// The bring-up options among the arguments a run's own parsers leave: a run without a bring-up
// takes them unread, so that one command line serves clean files with and without a bring-up.
#pragma once

#include <string>
#include <vector>

#include "varnit/cli/argparse.h"

namespace wispen::wispen_main {

/// The arguments the run's parsers left, split.
struct BringupOptionWords {
  std::vector<std::string> bringup_options{};  ///< each bring-up option, then its values
  std::vector<std::string> others{};           ///< the rest in order, the options end left out
};

/// The option strings of the broker's and the bring-up base's parsers that are bring-up options
/// to a run with parsers `run_parsers`, in the order the bring-up parsers add them. Left out:
/// the options whose destination one of `run_parsers` fills (-testbed_file, -clean_file and
/// -orchestrator are then the run's own options in the other program's spelling: ignoring one
/// would drop what the user meant for the run) and -help (always a request for the run's help).
std::vector<std::string> bringup_option_names(
    const std::vector<const varnit::ArgumentParser*>& run_parsers);

/// Splits `words`, the arguments the run's parsers left (varnit::ParseResult::extras), into the
/// bring-up options (bringup_option_names), written "-name value" or "-name=value" and taking as
/// many values as in the bring-up parsers, their values not checked; and the others. Nothing
/// after the options end is an option. Throws utils::ArgsParseError ("prog: error: argument
/// -topology_name: expected one argument", prog that of the first run parser) for a bring-up
/// option without the value it takes or a flag given one, as a bring-up run would.
BringupOptionWords split_bringup_options(
    const std::vector<std::string>& words,
    const std::vector<const varnit::ArgumentParser*>& run_parsers);

}  // namespace wispen::wispen_main
