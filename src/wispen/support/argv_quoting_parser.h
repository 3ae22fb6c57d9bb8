// The package's option parser and the parse of the process command line that every parser of the
// tool (the run's, the bring-up broker's, the orchestrator's) shares.
#pragma once

#include <string>

#include "varnit/cli/argparse.h"
#include "varnit/core/value.h"

namespace wispen::utils {

/// A malformed command line; the text reads "prog: error: ..." and is shown to the user bare.
class ArgsParseError : public varnit::Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ArgsParseError"; }
};

/// An option parser whose failures are ArgsParseError and which never ends the process itself
/// (its help option throws varnit::ExitRequest{0} after printing the help).
class ArgvQuotingParser : public varnit::ArgumentParser {
 public:
  using ArgumentParser::ArgumentParser;

  /// Throws ArgsParseError("prog: error: message").
  void error(const std::string& message) const override;
};

/// Parses the process command line (varnit::process_argv(), program path skipped) with `parser`
/// and returns a new mapping from destination to value, holding only values that are not
/// nothing. Options the parser does not know are left alone. Throws what the parser's error()
/// throws; the parser's help option prints the help and throws varnit::ExitRequest{0}.
varnit::Map parse_cli_args(varnit::ArgumentParser& parser);

}  // namespace wispen::utils
