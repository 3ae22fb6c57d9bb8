/*
 * Holds both shared text lists as function-local statics, built empty on first use, returned by
 * reference.
 */
#include "varnit/cli/extendable_formatter.h"

namespace varnit {

std::vector<std::string>& ExtendableFormatter::usages() {
  static std::vector<std::string> texts;
  return texts;
}

std::vector<std::string>& ExtendableFormatter::helps() {
  static std::vector<std::string> texts;
  return texts;
}

}  // namespace varnit
