/*
 * Splits a parser's usage at its first "[" into a line feed, padding and the options. For "usage:
 * run [-h]\n" the bracket is at 11, giving "\n", 11 blanks and "[-h]".
 */
#include "wispen/support/usage_help.h"

namespace wispen::utils {

std::vector<std::string> usage_fragments(std::string_view usage_text) {
  size_t bracket = usage_text.find('[');
  if (bracket == std::string_view::npos) return {};
  std::string_view rest = usage_text.substr(bracket);
  // rest begins with "[", so a last non-blank character is always found and end + 1 cannot wrap
  // around.
  size_t end = rest.find_last_not_of(" \t\n\r\f\v");
  return {"\n", std::string(bracket, ' '), std::string(rest.substr(0, end + 1))};
}

std::pair<std::vector<std::string>, std::vector<std::string>> take_usage_and_help(
    varnit::ArgumentParser& parser) {
  // Has to come before the suppression below, which changes the parser for later callers as well.
  std::vector<std::string> usages = usage_fragments(parser.format_usage());
  parser.usage = varnit::kSuppress;
  std::vector<std::string> helps;
  if (std::string help = parser.format_help(); !help.empty()) helps.push_back(std::move(help));
  return {std::move(usages), std::move(helps)};
}

}  // namespace wispen::utils
