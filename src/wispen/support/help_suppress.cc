/*
 * Compares only the file name part of argv[0] with "wispen", so the directory it was started from
 * does not matter.
 */
#include "wispen/support/help_suppress.h"

#include <filesystem>

#include "varnit/cli/argparse.h"
#include "varnit/cli/process_argv.h"

namespace wispen::utils {

std::string help_suppress_wispen(const std::string& text) {
  const auto& argv = varnit::process_argv();
  // The empty check must come first, as front() on an empty argv is undefined.
  bool is_wispen = !argv.empty() && std::filesystem::path(argv.front()).filename() == "wispen";
  return is_wispen ? varnit::kSuppress : text;
}

}  // namespace wispen::utils
