/*
 * Builds the launch name by testing job-runner mode first and a given name second, then cleans the
 * result in one last step that all forms share. The program name is an argument here:
 * make_topology_name does not call program_name_of itself. The two functions share a path helper
 * and keep no state.
 */
#include "wispen/bringup_bases/topology_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "varnit/core/value_text.h"

namespace wispen {

namespace {

// A path without a slash comes back whole; one that ends in a slash gives an empty string.
std::string last_path_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string make_topology_name(const varnit::Value& topology_name, const varnit::Value& plindo,
                               const varnit::Value& taskid, const varnit::Value& runinfo_dir,
                               std::string_view program_name, std::string_view stamp) {
  std::string name;
  if (varnit::truthy(plindo)) {
    std::string task_suffix =
        varnit::truthy(taskid) ? fmt::format("_{}", varnit::text_form(taskid)) : "";
    if (varnit::truthy(topology_name)) {
      name = fmt::format("{}_{}{}", varnit::text_form(topology_name), stamp, task_suffix);
    } else {
      if (!runinfo_dir.is_text()) {
        throw varnit::WrongTypeError(fmt::format(
            "runinfo_dir: a run-information directory is needed in job-runner mode without a "
            "topology name, not {}",
            runinfo_dir.type_name()));
      }
      name = last_path_component(runinfo_dir.as_text()) + task_suffix;
    }
  } else if (varnit::truthy(topology_name)) {
    name = fmt::format("{}_{}", varnit::text_form(topology_name), stamp);
  } else {
    name = fmt::format("{}_{}", program_name, stamp);
  }
  // Runs on the finished name, so colons from the stamp go too: "tb_10:30" becomes "tb_10_30".
  std::replace(name.begin(), name.end(), ':', '_');
  return name;
}

std::string program_name_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  std::istringstream words(argv.front());
  std::string first;
  // Extraction skips leading blanks and stops at the next one, so "/opt/run.py -v" gives "run.py";
  // an all-blank argument leaves the word empty.
  words >> first;
  return last_path_component(first);
}

}  // namespace wispen
