// The help formatter whose usage and help can be extended by other parsers' texts.
#pragma once

#include <string>
#include <vector>

#include "varnit/cli/argparse.h"

namespace varnit {

/// A formatter class with two process-wide lists shared by every parser that uses it: the full
/// usage shows the parser's own usage followed by `usages()`, the full help the parser's own help
/// followed by each text of `helps()` as a block of its own.
class ExtendableFormatter : public HelpFormatter {
 public:
  /// The texts appended to the usage, in order; callers append to it.
  static std::vector<std::string>& usages();
  /// The help texts appended to the help, in order; callers append to it.
  static std::vector<std::string>& helps();

  std::vector<std::string> extra_usages() const override { return usages(); }
  std::vector<std::string> extra_helps() const override { return helps(); }
};

}  // namespace varnit
