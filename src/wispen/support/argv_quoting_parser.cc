/*
 * Turns parse failures into exceptions and collects the values found on the process's own command
 * line.
 */
#include "wispen/support/argv_quoting_parser.h"

#include <fmt/format.h>

#include "varnit/cli/process_argv.h"

namespace wispen::utils {

void ArgvQuotingParser::error(const std::string& message) const {
  throw ArgsParseError(fmt::format("{}: error: {}", prog, message));
}

varnit::Map parse_cli_args(varnit::ArgumentParser& parser) {
  const auto& argv = varnit::process_argv();
  std::vector<std::string> args;
  // An empty argv is tested first, since begin() + 1 would step past its end.
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  varnit::ParseResult parsed = parser.parse_known_args(args);
  varnit::Map out;
  for (const auto& entry : parsed.values) {
    if (!entry.value.is_none()) out.set(entry.key, entry.value);
  }
  return out;
}

}  // namespace wispen::utils
