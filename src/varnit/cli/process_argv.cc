/*
 * Keeps one function-local vector, built on first use, that readers and the setter share.
 */
#include "varnit/cli/process_argv.h"

namespace varnit {

std::vector<std::string>& process_argv() {
  static std::vector<std::string> argv;
  return argv;
}

void set_process_argv(int argc, const char* const* argv) {
  process_argv().assign(argv, argv + argc);
}

}  // namespace varnit
