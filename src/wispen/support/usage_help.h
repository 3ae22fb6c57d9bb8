// How a parser's usage and help join the program's full help text: the run, the bring-up broker
// and the orchestrator each hand theirs over in this form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnit/cli/argparse.h"

namespace wispen::utils {

/// The usage fragments of a usage text: "\n", as many blanks as the text has characters before
/// its first "[", and the text from that "[" on without trailing white space; none when the text
/// holds no "[".
std::vector<std::string> usage_fragments(std::string_view usage_text);

/// The parser's usage fragments, then suppresses its usage for good and returns its help text
/// (now without a usage section) as the second list, empty when the help is empty.
std::pair<std::vector<std::string>, std::vector<std::string>> take_usage_and_help(
    varnit::ArgumentParser& parser);

}  // namespace wispen::utils
